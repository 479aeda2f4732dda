/*
 * Flow handlers: for each electrical kind of line (level, edge, fast
 * EOI, per-CPU, NMI) the sequence of acknowledge, mask, end-of-interrupt
 * and unmask around the line's actions.
 */
#include "internals.h"

#include <tovek/printk.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>

/*
 * May this CPU run the actions? Not when another CPU runs them already,
 * unless the poller does and hands the line back, and not when the event
 * is a wake-up during suspend.
 */
static bool irq_may_run(struct irq_desc *desc) __must_hold(desc->lock)
{
	unsigned int mask = IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED;

	if (!(irqd_state(desc) & mask))
		return true;
	if (irq_pm_check_wakeup(desc))
		return false;
	if (desc->istate & IRQS_POLL_INPROGRESS)
		return irq_wait_for_poll(desc);
	return false;
}

static bool irq_cannot_handle(struct irq_desc *desc) __must_hold(desc->lock)
{
	return !desc->action || irqd_irq_disabled(&desc->irq_data);
}

/*
 * The opening the flows share: the replay and waiting marks go, and a
 * line that is off or has no action keeps the interrupt pending for later.
 */
static bool irq_ready_to_handle(struct irq_desc *desc) __must_hold(desc->lock)
{
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (irq_cannot_handle(desc)) {
		desc->istate |= IRQS_PENDING;
		return false;
	}
	return true;
}

static void cond_unmask_irq(struct irq_desc *desc) __must_hold(desc->lock)
{
	// A oneshot thread still running keeps the line masked until it is done.
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
	    !desc->threads_oneshot)
		unmask_irq(desc);
}

static void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
	__must_hold(desc->lock)
{
	if (!(desc->istate & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data) &&
	    !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

/* Counting for the per-CPU and NMI flows: no tot_count. */
static void kstat_incr_percpu(struct irq_desc *desc)
{
	__kstat_incr_irqs_this_cpu(desc);
}

extern "C" {
void handle_level_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	mask_ack_irq(desc);
	if (!irq_may_run(desc))
		goto out;
	if (!irq_ready_to_handle(desc))
		goto out;
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	cond_unmask_irq(desc);
out:
	raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	if (!irq_ready_to_handle(desc)) {
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	if (desc->istate & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	raw_spin_unlock(&desc->lock);
	return;
out:
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_may_run(desc) || irq_cannot_handle(desc)) {
		// Remember the edge: the CPU running the actions replays it.
		desc->istate |= IRQS_PENDING;
		mask_ack_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);

	do {
		if (!desc->action) {
			mask_irq(desc);
			goto out;
		}
		// An edge arrived while the actions ran and was masked: unmask
		// before replaying it so that the next one is seen.
		if ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data) &&
		    irqd_irq_masked(&desc->irq_data))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((desc->istate & IRQS_PENDING) && !irqd_irq_disabled(&desc->irq_data));
out:
	raw_spin_unlock(&desc->lock);
}

void handle_simple_irq(struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	if (!irq_ready_to_handle(desc))
		goto out;
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
out:
	raw_spin_unlock(&desc->lock);
}

void handle_untracked_irq(struct irq_desc *desc)
{
	unsigned int flags = 0;

	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	if (!irq_ready_to_handle(desc))
		goto out;
	desc->istate &= ~IRQS_PENDING;
	irqd_set_state(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	__handle_irq_event_percpu(desc, &flags);
	raw_spin_lock(&desc->lock);
	irqd_clear_state(desc, IRQD_IRQ_INPROGRESS);
out:
	raw_spin_unlock(&desc->lock);
}

void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	irqreturn_t ret = IRQ_NONE;
	unsigned long flags;

	if (!desc)
		return;
	// PENDING(lockdep): might_sleep's sleep-in-atomic check (lock
	// debugging). This build reschedules only at explicit points, so there
	// is no voluntary reschedule to offer here.
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (!irq_ready_to_handle(desc)) {
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	irqd_set_state(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	// IRQD_IRQ_INPROGRESS keeps the chain in place without the lock.
	for (struct irqaction *action = racy_read(desc->action); action; action = action->next)
		if (action->thread_fn)
			ret = static_cast<irqreturn_t>(ret | action->thread_fn(static_cast<int>(irq),
										action->dev_id));
	if (!noirqdebug)
		note_interrupt(desc, ret);

	raw_spin_lock_irqsave(&desc->lock, flags);
	irqd_clear_state(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;

	kstat_incr_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

/*
 * The per-CPU and NMI flows take no lock: the action is installed before
 * the line is enabled and goes only once it is disabled.
 */
void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = racy_read(desc->action);
	unsigned int irq = desc->irq_data.irq;

	kstat_incr_percpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action) {
		// PENDING(trace): the irq_handler_entry and irq_handler_exit trace events.
		action->handler(static_cast<int>(irq), this_cpu_ptr(action->percpu_dev_id));
	} else {
		unsigned int cpu = smp_processor_id();
		bool enabled = desc->percpu_enabled && cpumask_test_cpu(static_cast<int>(cpu),
									 desc->percpu_enabled);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		static bool reported;
		if (!reported) {
			reported = true;
			pr_err("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "",
			       irq, cpu);
		}
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = racy_read(desc->action);

	kstat_incr_percpu(desc);
	if (action)
		action->handler(static_cast<int>(desc->irq_data.irq), action->dev_id);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = racy_read(desc->action);

	kstat_incr_percpu(desc);
	if (action)
		action->handler(static_cast<int>(desc->irq_data.irq),
				this_cpu_ptr(action->percpu_dev_id));
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}
}
