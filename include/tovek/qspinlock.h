/*
 * The uncontended queued-spinlock operations, inline in every caller: one
 * compare-and-swap to lock, one store-release to unlock. Contention goes
 * out of line to queued_spin_lock_slowpath.
 */
#pragma once

#include <tovek/spinlock_types.h>

extern "C" void queued_spin_lock_slowpath(struct qspinlock *lock, u32 val);

static __always_inline int qspin_is_locked(struct qspinlock *lock)
{
	return atomic_read(&lock->val) != 0;
}

static __always_inline bool qspin_try_take(struct qspinlock *lock)
{
	int val = atomic_read(&lock->val);

	if (unlikely(val))
		return false;
	return likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL));
}

static __always_inline void qspin_take(struct qspinlock *lock)
{
	int val = 0;

	if (likely(atomic_try_cmpxchg_acquire(&lock->val, &val, _Q_LOCKED_VAL)))
		return;
	queued_spin_lock_slowpath(lock, static_cast<u32>(val));
}

static __always_inline void qspin_drop(struct qspinlock *lock)
{
	smp_store_release(&lock->locked, 0);
}
