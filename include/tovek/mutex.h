/*
 * Mutexes: sleeping locks with one owner. The owner word holds the
 * owning task's pointer with three flags in its low bits, so taking a
 * free mutex and releasing one nobody waits for are one compare-and-swap
 * each, inline here; everything else is in kernel/locking/mutex.cpp.
 * Every lock operation is a voluntary rescheduling point, even when the
 * mutex is free. Not for interrupt context.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/list.h>
#include <tovek/mutex_types.h>
#include <tovek/sched.h>

struct ww_acquire_ctx;
struct lock_class_key;

/* Lives on the sleeping task's stack while it waits. */
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

enum mutex_trylock_recursive_enum {
	MUTEX_TRYLOCK_FAILED = 0,
	MUTEX_TRYLOCK_SUCCESS = 1,
	MUTEX_TRYLOCK_RECURSIVE = 2,
};

extern "C" {
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void __mutex_lock_slowpath(struct mutex *lock);
int __mutex_lock_interruptible_slowpath(struct mutex *lock);
int __mutex_lock_killable_slowpath(struct mutex *lock);
void __mutex_unlock_slowpath(struct mutex *lock);
int mutex_trylock(struct mutex *lock) __cond_acquires(true, lock);
enum mutex_trylock_recursive_enum mutex_trylock_recursive(struct mutex *lock);
void mutex_lock_io(struct mutex *lock) __acquires(lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) __cond_acquires(true, lock);
}

#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

static __always_inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return reinterpret_cast<struct task_struct *>(atomic_long_read(&lock->owner) & ~static_cast<long>(MUTEX_FLAGS));
}

static inline bool mutex_is_locked(struct mutex *lock)
{
	return __mutex_owner(lock) != nullptr;
}

/* The uncontended paths: free to the caller, and the caller with no flag back to free. */
static __always_inline bool __mutex_trylock_fast(struct mutex *lock)
{
	long zero = 0;
	return atomic_long_try_cmpxchg_acquire(&lock->owner, &zero, reinterpret_cast<long>(current));
}

static __always_inline bool __mutex_unlock_fast(struct mutex *lock)
{
	long curr = reinterpret_cast<long>(current);
	return atomic_long_try_cmpxchg_release(&lock->owner, &curr, 0);
}

static __always_inline void mutex_lock(struct mutex *lock) __acquires(lock) __lock_primitive
{
	_cond_resched();
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

/* 0 when held, -EINTR when a signal arrived while waiting. */
[[nodiscard]] static __always_inline int mutex_lock_interruptible(struct mutex *lock) __cond_acquires(0, lock)
	__lock_primitive
{
	_cond_resched();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

/* 0 when held, -EINTR when the task was killed while waiting. */
[[nodiscard]] static __always_inline int mutex_lock_killable(struct mutex *lock) __cond_acquires(0, lock)
	__lock_primitive
{
	_cond_resched();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

static __always_inline void mutex_unlock(struct mutex *lock) __releases(lock) __lock_primitive
{
	if (!__mutex_unlock_fast(lock))
		__mutex_unlock_slowpath(lock);
}
