/*
 * Interrupts of a CPU that goes down: each one aimed at it moves to CPUs
 * that stay, or, when managed and none of its own CPUs stays, shuts down
 * until one comes back.
 */
#include <tovek/cpumask.h>
#include <tovek/irq.h>
#include <tovek/irqdesc.h>
#include <tovek/printk.h>
#include <tovek/smp.h>
#include "internals.h"

/* Whether the interrupt targets this dying CPU, or only CPUs already offline. */
static bool irq_needs_fixup(struct irq_data *d)
{
	const struct cpumask *m = irq_data_get_effective_affinity_mask(d);
	unsigned int cpu = smp_processor_id();

	if (cpumask_empty(m))
		m = irq_data_get_affinity_mask(d);
	if (cpumask_any_but(m, cpu) < nr_cpu_ids && cpumask_any_and(m, cpu_online_mask) >= nr_cpu_ids) {
		pr_warn("Eff. affinity %*pbl of IRQ %u contains only offline CPUs after offlining CPU %u\n",
			static_cast<int>(nr_cpu_ids), cpumask_bits(m), d->irq, cpu);
		return true;
	}
	return cpumask_test_cpu(static_cast<int>(cpu), m);
}

/* True when the interrupt lost the affinity it was given. */
static bool migrate_one_irq(struct irq_desc *desc) __must_hold(desc->lock)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	struct irq_chip *chip = irq_data_get_irq_chip(d);

	if (!chip || !chip->irq_set_affinity) {
		pr_debug("IRQ %u: Unable to migrate away\n", d->irq);
		return false;
	}
	if (irqd_is_per_cpu(d) || !irqd_is_started(d) || !irq_needs_fixup(d))
		return false;

	const struct cpumask *affinity = irq_data_get_affinity_mask(d);
	bool brokeaff = false;
	if (cpumask_any_and(affinity, cpu_online_mask) >= nr_cpu_ids) {
		// A managed interrupt waits, shut down, for one of its own CPUs.
		if (irqd_affinity_is_managed(d)) {
			irqd_set(d, IRQD_MANAGED_SHUTDOWN);
			irq_shutdown_and_deactivate(desc);
			return false;
		}
		affinity = cpu_online_mask;
		brokeaff = true;
	}
	// Not forced: the chip leaves the offline CPUs out of the target.
	int err = irq_do_set_affinity(d, affinity, false);
	if (err) {
		pr_warn_ratelimited("IRQ%u: set affinity failed(%d).\n", d->irq, err);
		brokeaff = false;
	}
	return brokeaff;
}

extern "C" void irq_migrate_all_off_this_cpu(void)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < static_cast<unsigned int>(nr_irqs);
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		raw_spin_lock(&desc->lock);
		bool affinity_broken = migrate_one_irq(desc);
		raw_spin_unlock(&desc->lock);
		if (affinity_broken)
			pr_warn_ratelimited("IRQ %u: no longer affine to CPU%u\n", irq, smp_processor_id());
	}
}
