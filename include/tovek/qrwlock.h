/*
 * The uncontended queued reader-writer lock operations, inline in every
 * caller. A reader that meets a writer bit, and a writer that meets
 * anything, go out of line.
 */
#pragma once

#include <tovek/qspinlock.h>

extern "C" {
void queued_read_lock_slowpath(struct qrwlock *lock);
void queued_write_lock_slowpath(struct qrwlock *lock);
}

static __always_inline void qrw_read_take(struct qrwlock *lock)
{
	u32 cnts = static_cast<u32>(atomic_add_return_acquire(_QR_BIAS, &lock->cnts));

	if (likely(!(cnts & _QW_WMASK)))
		return;
	// The bias stays added; the slow path settles it.
	queued_read_lock_slowpath(lock);
}

static __always_inline void qrw_read_drop(struct qrwlock *lock)
{
	atomic_sub_return_release(_QR_BIAS, &lock->cnts);
}

/* Takes the lock only while the count word is 0 (no reader, no writer holding or waiting); never waits. */
static __always_inline bool qrw_write_try_take(struct qrwlock *lock)
{
	int cnts = atomic_read(&lock->cnts);

	if (unlikely(cnts))
		return false;
	return likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));
}

static __always_inline void qrw_write_take(struct qrwlock *lock)
{
	int cnts = 0;

	if (likely(atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED)))
		return;
	queued_write_lock_slowpath(lock);
}

static __always_inline void qrw_write_drop(struct qrwlock *lock)
{
	smp_store_release(&lock->wlocked, 0);
}
