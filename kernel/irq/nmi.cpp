/*
 * Lines delivered as pseudo-NMIs: requesting and freeing them, and the
 * per-CPU set-up of NMI delivery at the controller. An NMI line has one
 * action, no thread, and is never shared.
 */
#include "internals.h"

#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/irqchip/arm-gic-v3.h>
#include <tovek/printk.h>
#include <tovek/slab.h>


/* Only a root-level chip that needs no bus lock can run handlers as NMIs. */
static bool irq_supports_nmi(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	if (d->parent_data)
		return false;
	if (d->chip->irq_bus_lock || d->chip->irq_bus_sync_unlock)
		return false;
	return d->chip->flags & IRQCHIP_SUPPORTS_NMI;
}

static int irq_nmi_setup(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	// The chip table has no NMI slots: the GIC driver delivers NMIs for its own chips.
	if (d->chip->flags & IRQCHIP_GIC)
		return gic_irq_nmi_setup(d);
	return -EINVAL;
}

static void irq_nmi_teardown(struct irq_desc *desc)
{
	struct irq_data *d = irq_desc_get_irq_data(desc);
	if (d->chip->flags & IRQCHIP_GIC)
		gic_irq_nmi_teardown(d);
}

/* Takes the line back to unrequested. */
static const char *__cleanup_nmi(struct irq_desc *desc) __must_hold(desc->lock)
{
	const char *devname = nullptr;

	desc->istate &= ~IRQS_NMI;
	if (!WARN_ON(desc->action == nullptr)) {
		irq_pm_remove_action(desc, desc->action);
		devname = desc->action->name;
		unregister_handler_proc(desc->irq_data.irq, desc->action);
		kfree(desc->action);
		desc->action = nullptr;
	}
	irq_settings_clear(desc, IRQ_DISABLE_UNLAZY);
	irq_shutdown_and_deactivate(desc);
	irq_release_resources(desc);
	irq_chip_pm_put(&desc->irq_data);
	return devname;
}

/*
 * Installs the one action of an NMI line and marks the line an NMI. A
 * plain NMI line switches its delivery now, and a chip that refuses undoes
 * the whole request; each CPU switches its own copy of a per-CPU NMI line
 * later, in prepare_percpu_nmi.
 */
static int request_nmi_action(unsigned int irq, struct irq_desc *desc, irq_handler_t handler,
			      unsigned long flags, const char *name, void *dev_id)
{
	int retval = irq_request_action(irq, desc, handler, nullptr,
					flags | IRQR_NO_THREAD | IRQR_NOBALANCING, name, dev_id);
	if (retval)
		return retval;

	raw_spin_lock_irqsave_guard g(&desc->lock);
	desc->istate |= IRQS_NMI;
	if (!irq_settings_is_per_cpu_devid(desc) && irq_nmi_setup(desc)) {
		// The action is installed: undo the whole request, which also
		// drops the power reference and frees the action.
		__cleanup_nmi(desc);
		return -EINVAL;
	}
	return 0;
}

extern "C" {
int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags,
		const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	// An NMI is taken with everything masked: it can be neither shared,
	// polled, moved between CPUs nor suspended conditionally.
	if (irqflags & (IRQR_SHARED | IRQR_COND_SUSPEND | IRQR_IRQPOLL))
		return -EINVAL;
	if (!(irqflags & IRQR_PERCPU))
		return -EINVAL;
	if (!handler)
		return -EINVAL;

	struct irq_desc *desc = irq_to_desc(irq);
	// The line must stay off until its delivery is switched to NMI.
	if (!desc || (irq_settings_can_autoenable(desc) && !(irqflags & IRQR_NO_AUTOEN)) ||
	    !irq_settings_can_request(desc) || WARN_ON(irq_settings_is_per_cpu_devid(desc)) ||
	    !irq_supports_nmi(desc))
		return -EINVAL;

	return request_nmi_action(irq, desc, handler, irqflags, name, dev_id);
}

const char *free_nmi(unsigned int irq, void *dev_id)
{
	(void)dev_id; // an NMI line has exactly one action
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(!irq_is_nmi(desc)))
		return nullptr;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;

	// NMI delivery must be off before it is torn down. Only the owner,
	// which is freeing the line now, disables and enables it.
	if (WARN_ON(racy_read(desc->depth) == 0))
		disable_nmi_nosync(irq);

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	irq_nmi_teardown(desc);
	const char *devname = __cleanup_nmi(desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return devname;
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name,
		       void *dev_id)
{
	if (!handler)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc) ||
	    irq_settings_can_autoenable(desc) || !irq_supports_nmi(desc))
		return -EINVAL;
	if (irq_is_nmi(desc))
		return -EINVAL;

	return request_nmi_action(irq, desc, handler, IRQR_PERCPU | IRQR_NO_SUSPEND, name, dev_id);
}

int prepare_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);

	int ret;
	if (WARN(!irq_is_nmi(desc), KERN_ERR "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n",
		 irq)) {
		ret = -EINVAL;
	} else {
		ret = irq_nmi_setup(desc);
		if (ret)
			pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
	}
	irq_put_desc_unlock(desc, flags);
	return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);
	if (!WARN_ON(!irq_is_nmi(desc)))
		irq_nmi_teardown(desc);
	irq_put_desc_unlock(desc, flags);
}

void enable_percpu_nmi(unsigned int irq, unsigned int type)
{
	enable_percpu_irq(irq, type);
}

void disable_percpu_nmi(unsigned int irq)
{
	disable_percpu_irq(irq);
}

void free_percpu_nmi(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	if (WARN_ON(!irq_is_nmi(desc)))
		return;
	kfree(__free_percpu_irq(irq, dev_id));
}
}
