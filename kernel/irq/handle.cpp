/*
 * Running the actions of an interrupt: the chain walk every flow handler
 * shares, the wake-up of handler threads, and the report for interrupts
 * that have no flow handler.
 */
#include "internals.h"

#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <tovek/jiffies.h>
#include <tovek/printk.h>
#include <tovek/ratelimit.h>

static void print_settings(struct irq_desc *desc)
{
	static constexpr struct {
		const char *name;
		bool internal; /* in the internal state rather than the settings */
		unsigned int bit;
	} bits[] = {
		{ "IRQ_LEVEL", false, IRQ_LEVEL },
		{ "IRQ_PER_CPU", false, IRQ_PER_CPU },
		{ "IRQ_NOPROBE", false, IRQ_NOPROBE },
		{ "IRQ_NOREQUEST", false, IRQ_NOREQUEST },
		{ "IRQ_NOTHREAD", false, IRQ_NOTHREAD },
		{ "IRQ_NOAUTOEN", false, IRQ_NOAUTOEN },
		{ "IRQS_AUTODETECT", true, IRQS_AUTODETECT },
		{ "IRQS_REPLAY", true, IRQS_REPLAY },
		{ "IRQS_WAITING", true, IRQS_WAITING },
		{ "IRQS_PENDING", true, IRQS_PENDING },
	};
	for (const auto &b : bits) {
		unsigned int word = b.internal ? racy_read(desc->istate) : racy_read(desc->status_use_accessors);
		if (word & b.bit)
			printk(KERN_EMERG "%14s set\n", b.name);
	}
}

extern "C" {
bool noirqdebug;

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);

	if (!__ratelimit(&ratelimit))
		return;
	printk(KERN_EMERG "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc,
	       racy_read(desc->depth), racy_read(desc->irq_count), racy_read(desc->irqs_unhandled));
	printk(KERN_EMERG "->handle_irq():  %p, %pS\n", reinterpret_cast<void *>(desc->handle_irq),
	       reinterpret_cast<void *>(desc->handle_irq));
	printk(KERN_EMERG "->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	struct irqaction *action = racy_read(desc->action);
	printk(KERN_EMERG "->action(): %p\n", action);
	if (action)
		printk(KERN_EMERG "->action->handler(): %p, %pS\n",
		       reinterpret_cast<void *>(action->handler),
		       reinterpret_cast<void *>(action->handler));
	print_settings(desc);
}

void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);

	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(desc);
	irq_err_count++;
}

irqreturn_t no_action(int cpl, void *dev_id)
{
	(void)cpl;
	(void)dev_id;
	return IRQ_NONE;
}

irqreturn_t irq_default_primary_handler(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	return IRQ_WAKE_THREAD;
}

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
	(void)dev_id;
	WARN_ONCE(true, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

/* Occupies a line with a chained flow handler so that no driver requests it. */
struct irqaction chained_action = {
	.handler = bad_chained_irq,
};

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
	__no_lock_check("the hard handler sets threads_oneshot bits without the lock, as the body explains")
{
	// PENDING(irq-thread): threaded handlers (kernel threads and the
	// scheduler exist; the handler threads do not). No
	// action has a thread yet, so there is nothing to wake; a thread that
	// does not exist is treated like one that is exiting.
	if (!action->thread)
		return;
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	// Only this CPU runs the hard handler of the line (IRQD_IRQ_INPROGRESS),
	// and the threads clear their bits under the descriptor lock.
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
}

irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags)
{
	irqreturn_t retval = IRQ_NONE;
	unsigned int irq = desc->irq_data.irq;

	// Without the lock: the chain changes only under it, and whoever
	// removes an action waits for IRQD_IRQ_INPROGRESS (or, on a per-CPU
	// line, for every CPU to disable it) before freeing it.
	for (struct irqaction *action = racy_read(desc->action); action; action = action->next) {
		// PENDING(trace): the irq_handler_entry and irq_handler_exit trace events.
		irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);

		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
			      reinterpret_cast<void *>(action->handler)))
			local_irq_disable();

		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_fn) {
				if (!test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
						irq, action->name);
			} else {
				__irq_wake_thread(desc, action);
				res = IRQ_HANDLED;
			}
		}
		if (res == IRQ_HANDLED)
			*flags |= action->flags;
		retval = static_cast<irqreturn_t>(retval | res);
	}
	return retval;
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	unsigned int flags = 0;
	irqreturn_t retval = __handle_irq_event_percpu(desc, &flags);

	// PENDING(random): add_interrupt_randomness (the entropy pool).
	if (!noirqdebug)
		note_interrupt(desc, retval);
	return retval;
}

irqreturn_t handle_irq_event(struct irq_desc *desc)
{
	desc->istate &= ~IRQS_PENDING;
	irqd_set_state(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	irqreturn_t ret = handle_irq_event_percpu(desc);

	raw_spin_lock(&desc->lock);
	irqd_clear_state(desc, IRQD_IRQ_INPROGRESS);
	return ret;
}
}
