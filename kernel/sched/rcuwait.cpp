/*
 * Waking an rcuwait's waiter.
 */
#include <tovek/rcuwait.h>

extern "C" int rcuwait_wake_up(struct rcuwait *w)
{
	// Orders the caller's condition store before the read of the waiter:
	// pairs with the waiter's state store before its test.
	smp_mb();
	rcu_read_lock();
	struct task_struct *task = rcu_dereference(w->task);
	int woken = task ? wake_up_process(task) : 0;
	rcu_read_unlock();
	return woken;
}
