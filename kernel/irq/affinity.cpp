/*
 * Where a line is delivered: setting and forcing its CPU affinity, the
 * choice made at start-up, driver hints, managed affinity descriptors
 * and the checks of who may change it.
 */
#include "internals.h"

#include <asm/bitops.h>
#include <tovek/bug.h>
#include <tovek/kref.h>
#include <tovek/errno.h>
#include <tovek/printk.h>
#include <tovek/sched/isolation.h>
#include <tovek/topology.h>
#include <tovek/workqueue.h>

static bool __irq_can_set_affinity(struct irq_desc *desc)
{
	return desc && irqd_can_balance(&desc->irq_data) && desc->irq_data.chip &&
	       desc->irq_data.chip->irq_set_affinity;
}

static void irq_validate_effective_affinity(struct irq_data *data)
{
	const struct cpumask *m = irq_data_get_effective_affinity_mask(data);
	if (!cpumask_empty(m))
		return;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n",
			data->chip->name, data->irq);
	}
}

/* A thread follows its line's affinity before it next runs. */
static void irq_set_thread_affinity(struct irq_desc *desc) __must_hold(desc->lock)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->thread)
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
		if (action->secondary && action->secondary->thread)
			set_bit(IRQTF_AFFINITY, &action->secondary->thread_flags);
	}
}

extern "C" {
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = irq_data_get_irq_chip(data);
	int ret;

	raw_spin_assert_held(&desc->lock);
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	if (irqd_affinity_is_managed(data)) {
		// Keep managed lines off isolated CPUs while a housekeeping CPU
		// of the mask is online to take them.
		static DEFINE_RAW_SPINLOCK(tmp_mask_lock);
		static struct cpumask tmp_mask;
		const struct cpumask *hk_mask = housekeeping_cpumask(HK_FLAG_MANAGED_IRQ);

		raw_spin_lock(&tmp_mask_lock);
		cpumask_and(&tmp_mask, mask, hk_mask);
		const struct cpumask *prog_mask =
			cpumask_intersects(&tmp_mask, cpu_online_mask) ? &tmp_mask : mask;
		ret = chip->irq_set_affinity(data, prog_mask, force);
		raw_spin_unlock(&tmp_mask_lock);
	} else {
		ret = chip->irq_set_affinity(data, mask, force);
	}

	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		irq_validate_effective_affinity(data);
		irq_set_thread_affinity(desc);
		ret = 0;
		break;
	default:
		break;
	}
	return ret;
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_chip *chip = irq_data_get_irq_chip(data);
	struct irq_desc *desc = irq_data_to_desc(data);

	raw_spin_assert_held(&desc->lock);
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	// There is no deferred migration: the change is made at once, and a
	// pending mark set by someone else stays as it is.
	int ret = irq_do_set_affinity(data, mask, force);

	if (desc->affinity_notify) {
		// The work holds a reference; a queued one already does.
		kref_get(&desc->affinity_notify->kref);
		if (!schedule_work(&desc->affinity_notify->work))
			kref_put(&desc->affinity_notify->kref, desc->affinity_notify->release);
	}
	irqd_set_state(desc, IRQD_AFFINITY_SET);
	return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(irq_desc_get_irq_data(desc), mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}

int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, true);
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	desc->affinity_hint = m;
	irq_put_desc_unlock(desc, flags);
	// The hint is advice: a chip that cannot follow it still records it.
	if (m)
		__irq_set_affinity(irq, m, false);
	return 0;
}

static void irq_affinity_notify_work(struct work_struct *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	cpumask_var_t cpumask;

	if (desc && alloc_cpumask_var(&cpumask, GFP_KERNEL)) {
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		cpumask_copy(cpumask, desc->irq_common_data.affinity);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, cpumask);
		free_cpumask_var(cpumask);
	}
	kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_is_nmi(desc))
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify_work);
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irq_affinity_notify *old = desc->affinity_notify;
	desc->affinity_notify = notify;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	if (old) {
		// A queued notification held a reference of its own.
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}

int irq_setup_affinity(struct irq_desc *desc)
{
	static DEFINE_RAW_SPINLOCK(mask_lock);
	static struct cpumask mask;
	const struct cpumask *set = irq_default_affinity;
	int node = static_cast<int>(irq_data_get_node(&desc->irq_data));

	if (!__irq_can_set_affinity(desc))
		return 0;

	raw_spin_lock(&mask_lock);
	// A chosen or managed affinity survives start-up while it can be served.
	if (irqd_affinity_is_managed(&desc->irq_data) ||
	    irqd_affinity_was_set(&desc->irq_data)) {
		if (cpumask_intersects(desc->irq_common_data.affinity, cpu_online_mask))
			set = desc->irq_common_data.affinity;
		else
			irqd_clear_state(desc, IRQD_AFFINITY_SET);
	}
	cpumask_and(&mask, cpu_online_mask, set);
	if (node != NUMA_NO_NODE) {
		const struct cpumask *nodemask = cpumask_of_node(node);
		if (cpumask_intersects(&mask, nodemask))
			cpumask_and(&mask, &mask, nodemask);
	}
	int ret = irq_do_set_affinity(&desc->irq_data, &mask, false);
	raw_spin_unlock(&mask_lock);
	return ret;
}

int irq_select_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_setup_affinity(desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);

	int ret = 0;
	struct irq_data *d = &desc->irq_data;
	// A started line's routing is in use; a managed one is owned for life.
	if (irqd_is_started(d) || irqd_affinity_is_managed(d)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	{
		bool activated = irqd_is_activated(d);
		if (activated)
			irq_domain_deactivate_irq(d);
		if (affinity->is_managed)
			irqd_set_state(desc, IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN);
		cpumask_copy(desc->irq_common_data.affinity, &affinity->mask);
		if (activated)
			irq_domain_activate_irq(d, false);
	}
out_unlock:
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

int irq_can_set_affinity(unsigned int irq)
{
	return __irq_can_set_affinity(irq_to_desc(irq));
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}
}
