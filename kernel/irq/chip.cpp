/*
 * Configuring a line (chip, data, flow handler, settings) and the steps
 * that start, stop, enable, disable, mask and unmask it at its chip.
 */
#include "internals.h"

#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/printk.h>

extern "C" {
int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	int ret = __irq_set_trigger(desc, type);
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	desc->irq_common_data.handler_data = data;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq_base + irq_offset, &flags,
						  IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	desc->irq_common_data.msi_desc = entry;
	// PENDING(msi): the MSI descriptor's first interrupt number (MSI domains)
	// becomes irq_base when the offset is 0.
	irq_put_desc_unlock(desc, flags);
	return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	desc->irq_data.chip_data = data;
	irq_put_desc_unlock(desc, flags);
	return 0;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip : nullptr;
}

void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_data : nullptr;
}

void *irq_get_handler_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->common->handler_data : nullptr;
}

u32 irq_get_trigger_type(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? irqd_get_trigger_type(d) : IRQ_TYPE_NONE;
}
}

static void irq_state_clr_disabled(struct irq_desc *desc)
{
	irqd_clear_state(desc, IRQD_IRQ_DISABLED);
}

static void irq_state_clr_masked(struct irq_desc *desc)
{
	irqd_clear_state(desc, IRQD_IRQ_MASKED);
}

static void irq_state_clr_started(struct irq_desc *desc)
{
	irqd_clear_state(desc, IRQD_IRQ_STARTED);
}

static void irq_state_set_started(struct irq_desc *desc)
{
	irqd_set_state(desc, IRQD_IRQ_STARTED);
}

static int __irq_startup(struct irq_desc *desc) __must_hold(desc->lock)
{
	struct irq_data *d = desc_data(desc);
	int ret = 0;

	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->irq_startup) {
		ret = static_cast<int>(d->chip->irq_startup(d));
		irq_state_clr_disabled(desc);
		irq_state_clr_masked(desc);
	} else {
		irq_enable(desc);
	}
	irq_state_set_started(desc);
	return ret;
}

static void __irq_disable(struct irq_desc *desc, bool mask) __must_hold(desc->lock)
{
	if (irqd_irq_disabled(desc_data(desc))) {
		if (mask)
			mask_irq(desc);
	} else {
		irqd_set_state(desc, IRQD_IRQ_DISABLED);
		if (desc->irq_data.chip->irq_disable) {
			desc->irq_data.chip->irq_disable(&desc->irq_data);
			irqd_set_state(desc, IRQD_IRQ_MASKED);
		} else if (mask) {
			mask_irq(desc);
		}
	}
}

extern "C" {
int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = desc_data(desc);
	int ret = 0;

	desc->depth = 0;
	if (irqd_is_started(d)) {
		irq_enable(desc);
	} else if (!irqd_affinity_is_managed(d)) {
		ret = __irq_startup(desc);
		irq_setup_affinity(desc);
	} else {
		irqd_clear_state(desc, IRQD_MANAGED_SHUTDOWN);
		const struct cpumask *aff = irq_data_get_affinity_mask(d);
		if (!cpumask_intersects(aff, cpu_online_mask)) {
			WARN_ON_ONCE(force);
			irqd_set_state(desc, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		if (WARN_ON(irq_domain_activate_irq(d, false))) {
			irqd_set_state(desc, IRQD_MANAGED_SHUTDOWN);
			return 0;
		}
		irq_do_set_affinity(d, aff, false);
		ret = __irq_startup(desc);
	}
	if (resend)
		check_irq_resend(desc, false);
	return ret;
}

int irq_activate(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	if (!irqd_affinity_is_managed(d))
		return irq_domain_activate_irq(d, false);
	return 0;
}

int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

void irq_shutdown(struct irq_desc *desc)
{
	if (!irqd_is_started(desc_data(desc)))
		return;
	desc->depth = 1;
	if (desc->irq_data.chip->irq_shutdown) {
		desc->irq_data.chip->irq_shutdown(&desc->irq_data);
		irqd_set_state(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	irq_state_clr_started(desc);
}

void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
	irq_shutdown(desc);
	irq_domain_deactivate_irq(&desc->irq_data);
}

void irq_enable(struct irq_desc *desc)
{
	if (!irqd_irq_disabled(desc_data(desc))) {
		unmask_irq(desc);
		return;
	}
	irq_state_clr_disabled(desc);
	if (desc->irq_data.chip->irq_enable) {
		desc->irq_data.chip->irq_enable(&desc->irq_data);
		irq_state_clr_masked(desc);
	} else {
		unmask_irq(desc);
	}
}

/*
 * Disabling is lazy unless the line asks otherwise: the line stays
 * unmasked and the flow handler masks it only if it fires, remembering
 * the event in IRQS_PENDING.
 */
void irq_disable(struct irq_desc *desc)
{
	__irq_disable(desc, irq_settings_test(desc, IRQ_DISABLE_UNLAZY));
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	if (desc->irq_data.chip->irq_enable)
		desc->irq_data.chip->irq_enable(&desc->irq_data);
	else
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	if (desc->irq_data.chip->irq_disable)
		desc->irq_data.chip->irq_disable(&desc->irq_data);
	else
		desc->irq_data.chip->irq_mask(&desc->irq_data);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		irqd_set_state(desc, IRQD_IRQ_MASKED);
	} else {
		mask_irq(desc);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}

void mask_irq(struct irq_desc *desc)
{
	if (irqd_irq_masked(desc_data(desc)))
		return;
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		irqd_set_state(desc, IRQD_IRQ_MASKED);
	}
}

void unmask_irq(struct irq_desc *desc)
{
	if (!irqd_irq_masked(desc_data(desc)))
		return;
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		irq_state_clr_masked(desc);
	}
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);

	// A line enabled by request must not be switched to "no auto-enable".
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	irq_settings_clear(desc, static_cast<unsigned int>(clr & IRQF_MODIFY_MASK));
	irq_settings_set(desc, static_cast<unsigned int>(set & IRQF_MODIFY_MASK));

	unsigned int trigger = irqd_get_trigger_type(&desc->irq_data);
	irqd_clear_state(desc, IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL |
				       IRQD_MOVE_PCNTXT);
	if (irq_settings_test(desc, IRQ_NO_BALANCING))
		irqd_set_state(desc, IRQD_NO_BALANCING);
	if (irq_settings_test(desc, IRQ_PER_CPU))
		irqd_set_state(desc, IRQD_PER_CPU);
	if (irq_settings_test(desc, IRQ_MOVE_PCNTXT))
		irqd_set_state(desc, IRQD_MOVE_PCNTXT);
	if (irq_settings_test(desc, IRQ_LEVEL))
		irqd_set_state(desc, IRQD_LEVEL);
	unsigned int tmp = irq_settings_get_trigger_mask(desc);
	if (tmp != IRQ_TYPE_NONE)
		trigger = tmp;
	irqd_set_state(desc, trigger);

	irq_put_desc_unlock(desc, flags);
}
}

static void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
				 const char *name) __must_hold(desc->lock)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		struct irq_data *d = &desc->irq_data;
		// In a hierarchy the outermost levels may have no chip of their
		// own yet; the flow needs a real chip somewhere below.
		while (d && d->chip == &no_irq_chip) {
			if (WARN_ON(is_chained))
				return;
			d = d->parent_data;
		}
		if (WARN_ON(!d || d->chip == &no_irq_chip))
			return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irqd_set_state(desc, IRQD_IRQ_DISABLED);
		if (is_chained)
			desc->action = nullptr;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		// Setting the type may have swapped the handler (edge versus level
		// flows of one chip); a chained line keeps the one asked for.
		if (type != IRQ_TYPE_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		irq_settings_set(desc, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
		desc->action = &chained_action;
		irq_activate_and_startup(desc, true);
	}
}

extern "C" {
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
		       const char *name)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);
	__irq_do_set_handler(desc, handle, is_chained, name);
	irq_put_desc_busunlock(desc, flags);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);
	desc->irq_common_data.handler_data = data;
	__irq_do_set_handler(desc, handle, 1, nullptr);
	irq_put_desc_busunlock(desc, flags);
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

static void irq_cpu_walk(bool online)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < static_cast<unsigned int>(nr_irqs);
	     irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (!desc)
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		struct irq_chip *chip = desc->irq_data.chip;
		void (*op)(struct irq_data *) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
		if (op && (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) ||
			   !irqd_irq_disabled(&desc->irq_data)))
			op(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
}

void irq_cpu_online(void)
{
	irq_cpu_walk(true);
}

void irq_cpu_offline(void)
{
	irq_cpu_walk(false);
}
}
