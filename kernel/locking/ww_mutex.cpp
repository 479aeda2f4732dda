/*
 * Wound/wait mutexes: the acquire-context rules on top of the mutex slow
 * path. Waiters with a context queue in stamp order (oldest first);
 * waiters without one keep their place. A younger context backs off
 * with -EDEADLK: under wait-die when it would wait for an older one,
 * under wound-wait when an older one has wounded it.
 */
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include "mutex_internal.h"

namespace {

/* a is younger than b: stamps compare modulo wrap-around. */
inline bool ctx_younger(const struct ww_acquire_ctx *a, const struct ww_acquire_ctx *b)
{
	return static_cast<long>(a->stamp - b->stamp) > 0;
}

/*
 * Wait-die: a younger waiter that holds something must die; wake it so
 * that it sees it in its kill test.
 */
bool ww_mutex_die(struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	if (waiter->ww_ctx->acquired && ctx_younger(waiter->ww_ctx, ww_ctx)) {
		wake_up_process(waiter->task);
		return true;
	}
	return false;
}

/*
 * Wound-wait: hold_ctx holds the lock and is younger than ww_ctx, which
 * holds something and needs it: mark the holder, and wake it in case it
 * is waiting elsewhere, so that it backs off.
 */
bool ww_mutex_wound(struct mutex *lock, struct ww_acquire_ctx *hold_ctx, struct ww_acquire_ctx *ww_ctx)
{
	struct task_struct *owner = __mutex_owner(lock);

	if (!hold_ctx || !owner)
		return false;
	if (ww_ctx->acquired > 0 && ctx_younger(hold_ctx, ww_ctx)) {
		hold_ctx->wounded = 1;
		if (owner != current)
			wake_up_process(owner);
		return true;
	}
	return false;
}

} // namespace

int ww_mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	struct list_head *pos = &lock->wait_list;
	struct mutex_waiter *cur;
	bool is_wait_die = ww_ctx->is_wait_die;

	waiter->ww_ctx = ww_ctx;
	// From the tail: stop at the first older context, we go after it.
	list_for_each_entry_reverse(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ctx_younger(ww_ctx, cur->ww_ctx)) {
			// An older context waits: a wait-die context holding
			// something dies without waiting.
			if (is_wait_die && ww_ctx->acquired)
				return -EDEADLK;
			break;
		}
		pos = &cur->list;
		if (is_wait_die)
			ww_mutex_die(cur, ww_ctx);
	}
	mutex_add_waiter(lock, waiter, pos);

	if (!is_wait_die) {
		// Orders our queueing (the waiters flag) against the holder
		// recording its context: one of us sees the other.
		smp_mb();
		ww_mutex_wound(lock, READ_ONCE(ww_of(lock)->ctx), ww_ctx);
	}
	return 0;
}

int ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	// Holding nothing, nobody can wait for us: waiting is safe.
	if (ww_ctx->acquired == 0)
		return 0;
	if (!ww_ctx->is_wait_die)
		return ww_ctx->wounded ? -EDEADLK : 0;

	struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww_of(lock)->ctx);
	if (hold_ctx && ctx_younger(ww_ctx, hold_ctx))
		return -EDEADLK;
	// A context queued ahead of us is older (the list is in stamp order).
	struct mutex_waiter *cur = waiter;
	list_for_each_entry_continue_reverse(cur, &lock->wait_list, list) {
		if (cur->ww_ctx)
			return -EDEADLK;
	}
	return 0;
}

void ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct mutex_waiter *cur;

	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ww_ctx->is_wait_die) {
			ww_mutex_die(cur, ww_ctx);
			return;
		}
		if (ww_mutex_wound(lock, ww_ctx, cur->ww_ctx))
			return;
	}
}

void ww_mutex_lock_acquired(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	ww_ctx->acquired++;
	WRITE_ONCE(lock->ctx, ww_ctx);
}

void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	ww_mutex_lock_acquired(lock, ww_ctx);
	// Orders ctx against a waiter that sets the waiters flag and then
	// reads ctx: either it sees ours, or we see its flag.
	smp_mb();
	if (likely(!(atomic_long_read(&lock->base.owner) & MUTEX_FLAG_WAITERS)))
		return;
	raw_spin_lock(&lock->base.wait_lock);
	ww_mutex_check_waiters(&lock->base, ww_ctx);
	raw_spin_unlock(&lock->base.wait_lock);
}

bool ww_mutex_spin_allowed(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter)
{
	// Holding something against a holder with a context: the deadlock
	// rules need wait_lock, so stop and queue.
	if (ww_ctx->acquired > 0 && READ_ONCE(ww_of(lock)->ctx))
		return false;
	if (!waiter && (atomic_long_read(&lock->owner) & MUTEX_FLAG_WAITERS))
		return false;
	if (waiter && !mutex_waiter_is_first(lock, waiter))
		return false;
	return true;
}

extern "C" {

int __sched __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return mutex_lock_common(&lock->base, TSTATE_UNINTERRUPTIBLE, ctx);
}

int __sched __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	return mutex_lock_common(&lock->base, TSTATE_INTERRUPTIBLE, ctx);
}

int __sched ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	_cond_resched();
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __ww_mutex_lock_slowpath(lock, ctx);
}

int __sched ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	_cond_resched();
	if (__mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (mutex_trylock_or_owner(&lock->base, false))
		return 0;
	ww_mutex_set_context_fastpath(lock, ctx);
	return 1;
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
	struct ww_acquire_ctx *ctx = lock->ctx;
	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		WRITE_ONCE(lock->ctx, nullptr);
	}
	mutex_unlock(&lock->base);
}

}
