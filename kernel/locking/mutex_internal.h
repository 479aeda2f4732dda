/*
 * What the mutex and ww_mutex files share: the trylock core, optimistic
 * spinning and the common slow path, and the acquire-context rules the
 * slow path asks of the ww_mutex file.
 */
#pragma once

#include <tovek/mutex.h>
#include <tovek/ww_mutex.h>

/* Null when the caller now holds the lock, else the owner it saw. */
struct task_struct *mutex_trylock_or_owner(struct mutex *lock, bool handoff);
/* Sleeps in state until held; ww_ctx null for a plain mutex. 0 or a negative error. */
int mutex_lock_common(struct mutex *lock, unsigned int state, struct ww_acquire_ctx *ww_ctx);

static inline struct ww_mutex *ww_of(struct mutex *lock)
{
	return container_of(lock, struct ww_mutex, base);
}

/*
 * Also asked without wait_lock, by a woken waiter choosing whether to ask
 * for the hand-off or spin: a stale answer costs it one more round, and
 * the unlock that hands over reads the list under wait_lock.
 */
static inline bool mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, struct mutex_waiter, list) == waiter;
}

/* Puts waiter before pos (the list head: at the tail); the first one sets the waiters flag. */
void mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *pos)
	__must_hold(lock->wait_lock);
/* Takes waiter off; an empty list clears every flag. */
void mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter) __must_hold(lock->wait_lock);

/* The ww_mutex rules; all but the spin test need wait_lock. */
/* Queues waiter in stamp order; -EDEADLK (not queued) when a wait-die context must die now. */
int ww_mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
	__must_hold(lock->wait_lock);
/* -EDEADLK when the waiting context must back off. */
int ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
	__must_hold(lock->wait_lock);
/* Tells waiting contexts that ww_ctx now holds the lock (die or wound). */
void ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx) __must_hold(lock->wait_lock);
void ww_mutex_lock_acquired(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx);
/* Acquired without wait_lock: record it, then check the waiters if there are any. */
void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ww_ctx);
/* May a ww spinner keep spinning on this owner? */
bool ww_mutex_spin_allowed(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter);
