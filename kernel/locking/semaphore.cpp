/*
 * Counting semaphores. A sleeper queues a waiter on its own stack; `up`
 * with sleepers present does not raise the count but hands the unit to
 * the first of them, so a task that comes later cannot take it first and
 * the sleepers are served in arrival order.
 */
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/semaphore.h>
#include "wait_state.h"

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;  // set by `up` when it handed a unit over
};

/* Sleeps with sem->lock dropped; interrupts are masked on entry and on return. */
int __down_common(struct semaphore *sem, unsigned int state, long timeout) __must_hold(sem->lock)
{
	struct semaphore_waiter waiter;

	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, current)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&waiter.list);
			return -ETIME;
		}
		__set_current_state(lock_wait_state(state));
		raw_spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->lock);
		// `up` unlinked us and left the count as it was: the unit is ours.
		if (waiter.up)
			return 0;
	}
}

int __down_state(struct semaphore *sem, unsigned int state, long timeout)
{
	unsigned long flags;
	int ret = 0;

	_cond_resched();
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = __down_common(sem, state, timeout);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

/* The unit goes back to the count, or straight to the longest waiting sleeper. */
void __up(struct semaphore *sem) __must_hold(sem->lock)
{
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		auto *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_up_process(waiter->task);
	}
}

} // namespace

extern "C" {

/*
 * Holding a semaphore is holding a unit of its count, which the analysis
 * cannot see in the count: down() and up() are the acquire and the
 * release their declarations state, like the spinlock primitives.
 */
void down(struct semaphore *sem) __lock_primitive
{
	__down_state(sem, TSTATE_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem)
{
	return __down_state(sem, TSTATE_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem)
{
	return __down_state(sem, TSTATE_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long timeout)
{
	return __down_state(sem, TSTATE_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

void up(struct semaphore *sem) __lock_primitive
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	__up(sem);
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}

}
