/*
 * Mutex slow paths. A contended locker spins while the owner runs on
 * another CPU (one spinner at a time, through the spin queue), then
 * sleeps on a FIFO list. A first waiter that loses the lock to a spinner
 * after waking sets the hand-off flag; the next unlock then leaves its
 * own task in the owner word until it writes the waiter's there, so no
 * spinner or trylock can take the mutex in between.
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/sched/wake_q.h>
#include <asm/processor.h>
#include <tovek/spinlock.h>
#include "mutex_internal.h"
#include "wait_state.h"

namespace {

inline struct task_struct *task_of(unsigned long owner)
{
	return reinterpret_cast<struct task_struct *>(owner & ~MUTEX_FLAGS);
}

/*
 * A spinner reads the owner's on_cpu without a reference: it does not
 * sleep while it spins, and a task's record is freed only a grace period
 * after its end, so an owner that ended meanwhile is still there.
 */
inline bool owner_on_cpu(struct task_struct *owner)
{
	return READ_ONCE(owner->on_cpu) != 0;
}

bool mutex_can_spin_on_owner(struct mutex *lock)
{
	if (need_resched())
		return false;
	struct task_struct *owner = __mutex_owner(lock);
	return !owner || owner_on_cpu(owner);
}

/* Spins while owner holds the lock; false when spinning should stop. */
bool mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner, struct ww_acquire_ctx *ww_ctx,
			 struct mutex_waiter *waiter)
{
	while (__mutex_owner(lock) == owner) {
		if (!owner_on_cpu(owner) || need_resched())
			return false;
		if (ww_ctx && !ww_mutex_spin_allowed(lock, ww_ctx, waiter))
			return false;
		cpu_relax();
	}
	return true;
}

/*
 * Spins for the lock while its owner runs. A waiter (already queued and
 * first) spins without the spin queue. True when the lock was taken.
 */
bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock) || !osq_lock(&lock->osq))
			goto fail;
	}
	for (;;) {
		struct task_struct *owner = mutex_trylock_or_owner(lock, false);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter)) {
			if (!waiter)
				osq_unlock(&lock->osq);
			goto fail;
		}
		cpu_relax();
	}
	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail:
	// We stopped because the CPU is wanted: give it away now.
	if (need_resched()) {
		__set_current_state(TSTATE_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

/* A hand-off passes the lock to task (or frees it when nobody is left). */
void mutex_handoff(struct mutex *lock, struct task_struct *task) __must_hold(lock->wait_lock)
{
	long owner = atomic_long_read(&lock->owner);
	for (;;) {
		unsigned long next = (static_cast<unsigned long>(owner) & MUTEX_FLAG_WAITERS) |
				     reinterpret_cast<unsigned long>(task);
		if (task)
			next |= MUTEX_FLAG_PICKUP;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner, static_cast<long>(next)))
			return;
	}
}

} // namespace

struct task_struct *mutex_trylock_or_owner(struct mutex *lock, bool handoff)
{
	unsigned long curr = reinterpret_cast<unsigned long>(current);
	long owner = atomic_long_read(&lock->owner);

	for (;;) {
		unsigned long flags = static_cast<unsigned long>(owner) & MUTEX_FLAGS;
		unsigned long task = static_cast<unsigned long>(owner) & ~MUTEX_FLAGS;

		if (task) {
			if (flags & MUTEX_FLAG_PICKUP) {
				if (task != curr)
					break;
				flags &= ~MUTEX_FLAG_PICKUP; // the hand-over was for us
			} else if (handoff) {
				if (flags & MUTEX_FLAG_HANDOFF)
					break;
				flags |= MUTEX_FLAG_HANDOFF; // ask for it, still failing
			} else {
				break;
			}
		} else {
			task = curr;
		}
		if (atomic_long_try_cmpxchg_acquire(&lock->owner, &owner, static_cast<long>(task | flags))) {
			if (task == curr)
				return nullptr;
			break;
		}
	}
	return task_of(static_cast<unsigned long>(owner));
}

void mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *pos)
{
	list_add_tail(&waiter->list, pos);
	if (mutex_waiter_is_first(lock, waiter))
		atomic_long_or(MUTEX_FLAG_WAITERS, &lock->owner);
}

void mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		atomic_long_andnot(MUTEX_FLAGS, &lock->owner);
}

int mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ww_ctx)
{
	struct ww_mutex *ww = ww_ctx ? ww_of(lock) : nullptr;
	struct mutex_waiter waiter;
	unsigned int sleep_state = lock_wait_state(state);
	int ret;

	if (ww_ctx) {
		if (READ_ONCE(ww->ctx) == ww_ctx)
			return -EALREADY;
		// A context that holds nothing starts afresh.
		if (ww_ctx->acquired == 0)
			ww_ctx->wounded = 0;
	}

	if (!mutex_trylock_or_owner(lock, false) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
		if (ww_ctx)
			ww_mutex_set_context_fastpath(ww, ww_ctx);
		return 0;
	}

	raw_spin_lock(&lock->wait_lock);
	if (!mutex_trylock_or_owner(lock, false)) {
		if (ww_ctx) {
			ww_mutex_check_waiters(lock, ww_ctx);
			ww_mutex_lock_acquired(ww, ww_ctx);
		}
		raw_spin_unlock(&lock->wait_lock);
		return 0;
	}

	waiter.task = current;
	waiter.ww_ctx = nullptr;
	if (!ww_ctx) {
		mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = ww_mutex_add_waiter(lock, &waiter, ww_ctx);
		if (ret) {
			raw_spin_unlock(&lock->wait_lock);
			return ret;
		}
	}

	set_current_state(sleep_state);
	for (;;) {
		// Under wait_lock, so a hand-over addressed to us is taken
		// before a signal can make us leave.
		if (!mutex_trylock_or_owner(lock, false))
			goto acquired;
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}
		if (ww_ctx) {
			ret = ww_mutex_check_kill(lock, &waiter, ww_ctx);
			if (ret)
				goto err;
		}
		raw_spin_unlock(&lock->wait_lock);
		schedule_preempt_disabled();

		bool first = mutex_waiter_is_first(lock, &waiter);
		set_current_state(sleep_state);
		// A first waiter that fails here has asked for the hand-off.
		if (!mutex_trylock_or_owner(lock, first))
			break;
		if (first && mutex_optimistic_spin(lock, ww_ctx, &waiter))
			break;
		raw_spin_lock(&lock->wait_lock);
	}
	raw_spin_lock(&lock->wait_lock);
acquired:
	__set_current_state(TSTATE_RUNNING);
	if (ww_ctx) {
		// A wound-wait holder that was not first jumped the queue:
		// the contexts it passed must learn of it.
		if (!ww_ctx->is_wait_die && !mutex_waiter_is_first(lock, &waiter))
			ww_mutex_check_waiters(lock, ww_ctx);
	}
	mutex_remove_waiter(lock, &waiter);
	if (ww_ctx)
		ww_mutex_lock_acquired(ww, ww_ctx);
	raw_spin_unlock(&lock->wait_lock);
	return 0;

err:
	__set_current_state(TSTATE_RUNNING);
	mutex_remove_waiter(lock, &waiter);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

extern "C" {

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
	(void)name; // no lock validator in this build
	(void)key;
	atomic_long_set(&lock->owner, 0);
	raw_spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

void __sched __mutex_lock_slowpath(struct mutex *lock)
{
	mutex_lock_common(lock, TSTATE_UNINTERRUPTIBLE, nullptr);
}

int __sched __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
	return mutex_lock_common(lock, TSTATE_INTERRUPTIBLE, nullptr);
}

int __sched __mutex_lock_killable_slowpath(struct mutex *lock)
{
	return mutex_lock_common(lock, TSTATE_KILLABLE, nullptr);
}

void __sched __mutex_unlock_slowpath(struct mutex *lock)
{
	DEFINE_WAKE_Q(wake_q);
	struct task_struct *next = nullptr;
	long owner = atomic_long_read(&lock->owner);

	// Release unless a waiter asked for the lock to be handed over.
	for (;;) {
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (atomic_long_try_cmpxchg_release(&lock->owner, &owner,
						    static_cast<long>(static_cast<unsigned long>(owner) & MUTEX_FLAGS))) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	raw_spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		next = list_first_entry(&lock->wait_list, struct mutex_waiter, list)->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & MUTEX_FLAG_HANDOFF)
		mutex_handoff(lock, next);
	raw_spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
}

int mutex_trylock(struct mutex *lock)
{
	return mutex_trylock_or_owner(lock, false) == nullptr;
}

enum mutex_trylock_recursive_enum mutex_trylock_recursive(struct mutex *lock)
{
	if (__mutex_owner(lock) == current)
		return MUTEX_TRYLOCK_RECURSIVE;
	return mutex_trylock(lock) ? MUTEX_TRYLOCK_SUCCESS : MUTEX_TRYLOCK_FAILED;
}

void __sched mutex_lock_io(struct mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	// Not the last reference: drop it without the mutex.
	int old = atomic_read(cnt);
	while (old != 1) {
		if (atomic_try_cmpxchg(cnt, &old, old - 1))
			return 0;
	}
	mutex_lock(lock);
	if (atomic_dec_return(cnt) == 0)
		return 1;
	mutex_unlock(lock);
	return 0;
}

}
