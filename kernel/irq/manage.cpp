/*
 * Managing a line for drivers: installing and removing handlers with the
 * sharing and oneshot rules, nested disabling and enabling, waiting for
 * running handlers, wake-up sources and setting the trigger type.
 */
#include "internals.h"

#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/mutex.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/slab.h>

extern "C" {
/*
 * PENDING(irq-thread): the "threadirqs" option (forced interrupt threads).
 * Forcing threads would turn every handler into a threaded one, which
 * cannot be installed until handler threads exist; without the option
 * handlers keep running in hard
 * interrupt context, which is what they are written for.
 */
bool force_irqthreads;

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;

	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", desc->irq_data.irq,
			 chip ? (chip->name ? chip->name : "unknown") : "unknown");
		return 0; // the chip has no notion of trigger types
	}
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->irq_data, static_cast<unsigned int>(flags));
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		// Marks the trigger as chosen, so later sharers are held to it.
		irqd_set_trigger_type(&desc->irq_data, static_cast<u32>(flags));
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY: {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		irq_settings_set_trigger_mask(desc, type);
		irqd_clear_state(desc, IRQD_LEVEL);
		irq_settings_clear(desc, IRQ_LEVEL);
		if (type & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, IRQ_LEVEL);
			irqd_set_state(desc, IRQD_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags,
		       desc->irq_data.irq, reinterpret_cast<void *>(chip->irq_set_type));
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
	bool inprogress;
	do {
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
		// The chip may still be delivering it although no handler runs here.
		if (!inprogress && sync_chip) {
			bool active = false;
			if (!__irq_get_irqchip_state(&desc->irq_data, IRQCHIP_STATE_ACTIVE, &active))
				inprogress = active;
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	__synchronize_hardirq(desc, false);
	return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	__synchronize_hardirq(desc, true);
	// PENDING(irq-thread): waiting on wait_for_threads for running
	// handler threads; requests that need a thread are refused, so no
	// line has one yet.
	WARN_ON_ONCE(atomic_read(&desc->threads_active));
}

void irq_release_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;
	if (c->irq_release_resources)
		c->irq_release_resources(&desc->irq_data);
}
}

static int irq_request_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;
	return c->irq_request_resources ? c->irq_request_resources(&desc->irq_data) : 0;
}

static irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
	(void)dev_id;
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

static irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
	(void)dev_id;
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

/* With forced threading the hard handler moves into a thread of its own. */
static int irq_setup_forced_threading(struct irqaction *act)
{
	if (!force_irqthreads)
		return 0;
	if (act->flags & (IRQR_NO_THREAD | IRQR_PERCPU | IRQR_ONESHOT))
		return 0;
	if (act->handler == irq_default_primary_handler)
		return 0;

	act->flags |= IRQR_ONESHOT;
	// A thread function of its own goes to a second thread.
	if (act->handler && act->thread_fn) {
		act->secondary = static_cast<struct irqaction *>(kzalloc(sizeof(*act), GFP_KERNEL));
		if (!act->secondary)
			return -ENOMEM;
		act->secondary->handler = irq_forced_secondary_handler;
		act->secondary->thread_fn = act->thread_fn;
		act->secondary->dev_id = act->dev_id;
		act->secondary->irq = act->irq;
		act->secondary->name = act->name;
	}
	set_bit(IRQTF_FORCED_THREAD, &act->thread_flags);
	act->thread_fn = act->handler;
	act->handler = irq_default_primary_handler;
	return 0;
}

static unsigned long lowest_clear_bit(unsigned long word)
{
	return __builtin_ctzl(~word);
}

int setup_irq_with_pm(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0)
		return retval;
	retval = __setup_irq(irq, desc, act);
	if (retval)
		irq_chip_pm_put(&desc->irq_data);
	return retval;
}

int irq_request_action(unsigned int irq, struct irq_desc *desc, irq_handler_t handler,
		       irq_handler_t thread_fn, unsigned long flags, const char *name,
		       void *dev_id)
{
	auto *action = static_cast<struct irqaction *>(kzalloc(sizeof(struct irqaction), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = static_cast<unsigned int>(flags);
	action->name = name;
	if (irq_settings_is_per_cpu_devid(desc))
		action->percpu_dev_id = dev_id;
	else
		action->dev_id = dev_id;

	int retval = setup_irq_with_pm(irq, desc, action);
	if (retval) {
		kfree(action->secondary);
		kfree(action);
	}
	return retval;
}

extern "C" {
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	// PENDING(module): a reference on the descriptor's owner module (module
	// loader); every descriptor belongs to the kernel image for now.
	act->irq = irq;

	if (!(act->flags & IRQR_TRIGGER_MASK))
		act->flags |= irqd_get_trigger_type(&desc->irq_data);

	bool nested = irq_settings_test(desc, IRQ_NESTED_THREAD);
	if (nested) {
		if (!act->thread_fn)
			return -EINVAL;
		act->handler = irq_nested_primary_handler;
	} else if (!irq_settings_test(desc, IRQ_NOTHREAD)) {
		int ret = irq_setup_forced_threading(act);
		if (ret)
			return ret;
	}

	/*
	 * PENDING(irq-thread): the "irq/%d-%s" handler threads (made with
	 * kthreads; their thread function and wake-up protocol are not
	 * built). An action that needs one is refused below, once the
	 * line's sharing and oneshot rules have been checked, so a caller
	 * sees the same errors it will see when threads exist and never an
	 * action whose thread function would not run.
	 */
	bool needs_thread = !nested && act->thread_fn;

	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		act->flags &= ~IRQR_ONESHOT;

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);

	int ret;
	if (!irq_desc_first_action(desc)) {
		ret = irq_request_resources(desc);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
			       act->name, irq, desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	{
		struct irqaction **old_ptr = &desc->action;
		struct irqaction *old = *old_ptr;
		unsigned long thread_mask = 0;
		bool shared = false;

		if (old) {
			if (desc->istate & IRQS_NMI) {
				pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n",
				       act->name, irq, desc->irq_data.chip->name);
				ret = -EINVAL;
				goto out_unlock;
			}

			unsigned int oldtype;
			if (irqd_trigger_type_was_set(&desc->irq_data)) {
				oldtype = irqd_get_trigger_type(&desc->irq_data);
			} else {
				oldtype = act->flags & IRQR_TRIGGER_MASK;
				irqd_set_trigger_type(&desc->irq_data, oldtype);
			}

			if (!(old->flags & act->flags & IRQR_SHARED) ||
			    oldtype != (act->flags & IRQR_TRIGGER_MASK) ||
			    ((old->flags ^ act->flags) & (IRQR_ONESHOT | IRQR_PERCPU))) {
				if (!(act->flags & IRQR_PROBE_SHARED)) {
					pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n",
					       irq, act->flags, act->name, old->flags, old->name);
					dump_stack();
				}
				ret = -EBUSY;
				goto out_unlock;
			}

			do {
				thread_mask |= old->thread_mask;
				old_ptr = &old->next;
				old = *old_ptr;
			} while (old);
			shared = true;
		}

		if (act->flags & IRQR_ONESHOT) {
			// One bit per oneshot action in threads_oneshot.
			if (thread_mask == ~0UL) {
				ret = -EBUSY;
				goto out_unlock;
			}
			act->thread_mask = 1UL << lowest_clear_bit(thread_mask);
		} else if (act->handler == irq_default_primary_handler &&
			   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
			// Without oneshot a level line would fire again as soon as
			// the hard handler returns, before the thread silenced it.
			pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n",
			       irq);
			ret = -EINVAL;
			goto out_unlock;
		}

		if (needs_thread) {
			ret = -ENOSYS;
			goto out_unlock;
		}

		if (!shared) {
			if (act->flags & IRQR_TRIGGER_MASK) {
				ret = __irq_set_trigger(desc, act->flags & IRQR_TRIGGER_MASK);
				if (ret)
					goto out_unlock;
			}
			ret = irq_activate(desc);
			if (ret)
				goto out_unlock;

			desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT |
					  IRQS_WAITING);
			irqd_clear_state(desc, IRQD_IRQ_INPROGRESS);
			if (act->flags & IRQR_PERCPU) {
				irqd_set_state(desc, IRQD_PER_CPU);
				irq_settings_set(desc, IRQ_PER_CPU);
			}
			if (act->flags & IRQR_ONESHOT)
				desc->istate |= IRQS_ONESHOT;
			if (act->flags & IRQR_NOBALANCING) {
				irq_settings_set(desc, IRQ_NO_BALANCING);
				irqd_set_state(desc, IRQD_NO_BALANCING);
			}
			if (!(act->flags & IRQR_NO_AUTOEN) && irq_settings_can_autoenable(desc)) {
				irq_startup(desc, true, false);
			} else {
				// A shared line cannot stay off: other sharers expect it on.
				WARN_ON_ONCE(act->flags & IRQR_SHARED);
				desc->depth = 1;
			}
		} else if (act->flags & IRQR_TRIGGER_MASK) {
			unsigned int nmsk = act->flags & IRQR_TRIGGER_MASK;
			unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);
			if (nmsk != omsk)
				pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk,
					nmsk);
		}

		*old_ptr = act;
		irq_pm_install_action(desc, act);
		desc->irq_count = 0;
		desc->irqs_unhandled = 0;

		// A new sharer may be the one that answers: give the line another try.
		if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
			desc->istate &= ~IRQS_SPURIOUS_DISABLED;
			__enable_irq(desc);
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);

	// PENDING(irq-thread): waking the new handler thread and waiting for IRQTF_READY.
	register_irq_proc(irq, desc);
	act->dir = nullptr;
	register_handler_proc(irq, act);
	return 0;

out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (!irq_desc_first_action(desc))
		irq_release_resources(desc);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	mutex_unlock(&desc->request_mutex);
	// The second action of forced threading is ours, also for a caller-owned action.
	kfree(act->secondary);
	act->secondary = nullptr;
	return ret;
}
}

static struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id)
{
	unsigned int irq = desc->irq_data.irq;
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);

	struct irqaction **action_ptr = &desc->action;
	struct irqaction *action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}

	*action_ptr = action->next;
	irq_pm_remove_action(desc, action);
	if (!desc->action) {
		irq_settings_clear(desc, IRQ_DISABLE_UNLAZY);
		irq_shutdown(desc);
	}
	// The hint belongs to the driver that goes now.
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);

	unregister_handler_proc(irq, action);

	// The action may still run on another CPU, or be in flight at the chip.
	__synchronize_hardirq(desc, true);

	// A sharer's handler must cope with a call its device did not cause.
	if (action->flags & IRQR_SHARED) {
		unsigned long irqflags = arch_local_irq_save();
		action->handler(static_cast<int>(irq), dev_id);
		arch_local_irq_restore(irqflags);
	}

	// PENDING(irq-thread): stopping the action's handler thread and its
	// secondary's; requests that need one are refused, so neither exists.

	if (!irq_desc_first_action(desc)) {
		chip_bus_lock(desc);
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		irq_release_resources(desc);
		chip_bus_sync_unlock(desc);
	}

	mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	kfree(action->secondary);
	action->secondary = nullptr;
	return action;
}

extern "C" {
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;

	// A sharer is found again on free only by its cookie, and a line that
	// others share cannot be kept off for one of them.
	if (((irqflags & IRQR_SHARED) && !dev_id) ||
	    ((irqflags & IRQR_SHARED) && (irqflags & IRQR_NO_AUTOEN)) ||
	    (!(irqflags & IRQR_SHARED) && (irqflags & IRQR_COND_SUSPEND)) ||
	    ((irqflags & IRQR_NO_SUSPEND) && (irqflags & IRQR_COND_SUSPEND)))
		return -EINVAL;

	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (!irq_settings_can_request(desc) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;

	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	return irq_request_action(irq, desc, handler, thread_fn, irqflags, devname, dev_id);
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_test(desc, IRQ_NESTED_THREAD)) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQC_IS_NESTED;
	}
	int ret = request_irq(irq, handler, flags, name, dev_id);
	return ret ? ret : IRQC_IS_HARDIRQ;
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	return setup_irq_with_pm(irq, desc, act);
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		__free_irq(desc, act->dev_id);
}

const char *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	{
		// The notifier belongs to the driver that goes now.
		raw_spin_lock_irqsave_guard g(&desc->lock);
		if (WARN_ON(desc->affinity_notify))
			desc->affinity_notify = nullptr;
	}

	struct irqaction *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	const char *devname = action->name;
	kfree(action);
	return devname;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return 0;
	raw_spin_assert_held(&desc->lock);
	int canrequest = 0;
	if (irq_settings_can_request(desc)) {
		if (!desc->action || (irqflags & desc->action->flags & IRQR_SHARED))
			canrequest = 1;
	}
	irq_put_desc_unlock(desc, flags);
	return canrequest;
}

void __disable_irq(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	__disable_irq(desc);
	irq_put_desc_busunlock(desc, flags);
	return 0;
}

void disable_irq_nosync(unsigned int irq)
{
	__disable_irq_nosync(irq);
}

void disable_irq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void disable_nmi_nosync(unsigned int irq)
{
	disable_irq_nosync(irq);
}

void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
		break;
	case 1:
		// A suspended line is enabled again by resume, not by a driver.
		if (desc->istate & IRQS_SUSPENDED)
			goto err_out;
		irq_settings_set(desc, IRQ_NOPROBE);
		// Forced: this also starts a line requested without auto-enable.
		irq_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	raw_spin_assert_held(&desc->lock);
	if (!WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
		__enable_irq(desc);
	irq_put_desc_busunlock(desc, flags);
}

void enable_nmi(unsigned int irq)
{
	enable_irq(irq);
}
}

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

extern "C" {
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);

	int ret = 0;
	if (irq_is_nmi(desc)) {
		// An NMI cannot wake the system: it is not delivered while suspended.
		ret = -EINVAL;
	} else if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set_state(desc, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = set_irq_wake_real(desc, on);
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear_state(desc, IRQD_WAKEUP_STATE);
	}
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

int irq_set_parent(int irq, int parent_irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(static_cast<unsigned int>(irq), &flags, 0);
	if (!desc)
		return -EINVAL;
	raw_spin_assert_held(&desc->lock);
	desc->parent_irq = parent_irq;
	irq_put_desc_unlock(desc, flags);
	return 0;
}
}
