/*
 * Per-CPU interrupts with per-CPU device identifiers: one action serves
 * every CPU, each CPU enables and disables the line for itself, and the
 * action goes only once no CPU has the line enabled.
 */
#include "internals.h"

#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/slab.h>

extern "C" {
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			 const char *devname, void *dev_id)
{
	// Without a handler the line's flow would call through a null pointer.
	if (!dev_id || !handler)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	// Only the per-CPU timers may ask for anything, and only this set.
	if (flags && flags != IRQR_TIMER_SET)
		return -EINVAL;

	return irq_request_action(irq, desc, handler, nullptr, flags | IRQR_PERCPU | IRQR_NO_SUSPEND,
				  devname, dev_id);
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	return setup_irq_with_pm(irq, desc, act);
}

struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irqaction *action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		goto bad;
	}
	// Another CPU could take it any moment and run a freed action.
	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq,
		     cpumask_first(desc->percpu_enabled));
		goto bad;
	}
	desc->action = nullptr;
	desc->istate &= ~IRQS_NMI;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	unregister_handler_proc(irq, action);
	irq_chip_pm_put(&desc->irq_data);
	return action;

bad:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return nullptr;
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);

	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE) {
		int ret = __irq_set_trigger(desc, type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			goto out;
		}
	}
	irq_percpu_enable(desc, cpu);
out:
	irq_put_desc_unlock(desc, flags);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);
	irq_percpu_disable(desc, cpu);
	irq_put_desc_unlock(desc, flags);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return false;
	raw_spin_assert_held(&desc->lock);
	bool is_enabled = cpumask_test_cpu(static_cast<int>(cpu), desc->percpu_enabled);
	irq_put_desc_unlock(desc, flags);
	return is_enabled;
}
}
