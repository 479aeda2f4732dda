/*
 * Completions: complete counts one event and wakes one waiter; each wait
 * consumes one event, sleeping until there is one. complete_all sets the
 * count to UINT_MAX, which no wait consumes.
 */
#include <tovek/completion.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>

#define COMPLETE_ALL 0xffffffffu

extern "C" {

void complete(struct completion *x)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done != COMPLETE_ALL)
		x->done++;
	swake_up_locked(&x->wait);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	x->done = COMPLETE_ALL;
	swake_up_all_locked(&x->wait);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
}

} // extern "C"

static long __sched do_wait_for_common(struct completion *x, long (*action)(long), long timeout,
				       unsigned int state) __must_hold(x->wait.lock)
{
	if (!x->done) {
		struct swait_queue wait;
		init_swait_queue(&wait);
		do {
			if (signal_pending_state(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			// The lock release orders the state before the waker's check.
			__set_current_state(state);
			raw_spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			raw_spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != COMPLETE_ALL)
		x->done--;
	// An event that came as the time ran out is still a success.
	return timeout ?: 1;
}

static long __sched wait_for_common(struct completion *x, long timeout, unsigned int state,
				    long (*action)(long))
{
	_cond_resched();
	raw_spin_lock_irq(&x->wait.lock);
	timeout = do_wait_for_common(x, action, timeout, state);
	raw_spin_unlock_irq(&x->wait.lock);
	return timeout;
}

static long to_long_timeout(unsigned long timeout)
{
	return timeout > static_cast<unsigned long>(MAX_SCHEDULE_TIMEOUT) ? MAX_SCHEDULE_TIMEOUT
									   : static_cast<long>(timeout);
}

extern "C" {

void __sched wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TSTATE_UNINTERRUPTIBLE, schedule_timeout);
}

unsigned long __sched wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(
		wait_for_common(x, to_long_timeout(timeout), TSTATE_UNINTERRUPTIBLE, schedule_timeout));
}

int __sched wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TSTATE_INTERRUPTIBLE, schedule_timeout);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long __sched wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, to_long_timeout(timeout), TSTATE_INTERRUPTIBLE, schedule_timeout);
}

int __sched wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TSTATE_KILLABLE, schedule_timeout);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long __sched wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, to_long_timeout(timeout), TSTATE_KILLABLE, schedule_timeout);
}

void __sched wait_for_completion_io(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TSTATE_UNINTERRUPTIBLE, io_schedule_timeout);
}

unsigned long __sched wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return static_cast<unsigned long>(
		wait_for_common(x, to_long_timeout(timeout), TSTATE_UNINTERRUPTIBLE, io_schedule_timeout));
}

bool try_wait_for_completion(struct completion *x)
{
	// The common "not yet" costs no lock.
	if (!racy_read(x->done))
		return false;
	unsigned long flags;
	bool ret = true;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	if (!x->done)
		ret = false;
	else if (x->done != COMPLETE_ALL)
		x->done--;
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(struct completion *x)
{
	// Once non-zero it stays so until a wait consumes it: "not yet" needs no lock.
	if (!racy_read(x->done))
		return false;
	// A complete still running on another CPU has left the lock: x may be freed.
	unsigned long flags;
	raw_spin_lock_irqsave(&x->wait.lock, flags);
	raw_spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}

} // extern "C"
