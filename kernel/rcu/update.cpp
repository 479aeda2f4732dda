/*
 * Grace periods and callbacks for now.
 * PENDING: the RCU tree (grace-period tracking per CPU, callback lists
 * run from softirq). Until it exists a grace period is a moment when no
 * reader is inside a read-side section anywhere: callbacks wait on one
 * list for such a moment, and run in the context that finds it.
 */
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>
#include <asm/barrier.h>
#include <asm/processor.h>

extern "C" {
atomic_t rcu_interim_readers;
}

namespace {

struct callback_head *pending_head;
struct callback_head **pending_tail = &pending_head;
DEFINE_RAW_SPINLOCK(pending_lock);

bool no_readers(void)
{
	smp_mb();
	return atomic_read(&rcu_interim_readers) == 0;
}

/* Runs what was queued, if no reader is inside; callbacks may queue more. */
void run_pending(void)
{
	while (no_readers()) {
		unsigned long flags;
		raw_spin_lock_irqsave(&pending_lock, flags);
		struct callback_head *list = pending_head;
		pending_head = nullptr;
		pending_tail = &pending_head;
		raw_spin_unlock_irqrestore(&pending_lock, flags);
		if (!list)
			return;
		while (list) {
			struct callback_head *next = list->next;
			list->func(list);
			list = next;
		}
	}
}

} // namespace

extern "C" void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head))
{
	head->func = func;
	head->next = nullptr;
	unsigned long flags;
	raw_spin_lock_irqsave(&pending_lock, flags);
	*pending_tail = head;
	pending_tail = &head->next;
	raw_spin_unlock_irqrestore(&pending_lock, flags);
	run_pending();
}

extern "C" void synchronize_rcu(void)
{
	while (!no_readers())
		cpu_relax();
}

extern "C" void rcu_barrier(void)
{
	for (;;) {
		synchronize_rcu();
		run_pending();
		unsigned long flags;
		raw_spin_lock_irqsave(&pending_lock, flags);
		bool empty = !pending_head;
		raw_spin_unlock_irqrestore(&pending_lock, flags);
		if (empty)
			return;
	}
}
