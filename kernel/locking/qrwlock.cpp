/*
 * The contended paths of the queued reader-writer lock. Contending
 * readers and writers are served in the FIFO order of the embedded
 * spinlock; a reader in interrupt context only waits for an active
 * writer, never for a waiting one.
 */
#include <tovek/preempt.h>
#include <tovek/qrwlock.h>

static_assert((NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK) == 0xffff00);

extern "C" void queued_read_lock_slowpath(struct qrwlock *lock)
{
	// An interrupt may have come in on top of the task a waiting writer
	// queued behind: making it wait too would deadlock.
	if (unlikely(in_interrupt())) {
		smp_cond_load_acquire(&lock->wlocked, !VAL);
		return;
	}

	atomic_sub(_QR_BIAS, &lock->cnts);
	qspin_take(&lock->wait_lock);
	atomic_add(_QR_BIAS, &lock->cnts);
	smp_cond_load_acquire(&lock->wlocked, !VAL);
	// Let the readers queued behind us in too.
	qspin_drop(&lock->wait_lock);
}

extern "C" void queued_write_lock_slowpath(struct qrwlock *lock)
{
	int cnts;

	qspin_take(&lock->wait_lock);

	if (qrw_write_try_take(lock))
		goto unlock;

	// From here on new readers fail their fast path and queue behind us.
	atomic_or(_QW_WAITING, &lock->cnts);
	do {
		cnts = smp_cond_load_relaxed(&lock->cnts.counter,
					     static_cast<u32>(VAL) == _QW_WAITING);
	} while (!atomic_try_cmpxchg_acquire(&lock->cnts, &cnts, _QW_LOCKED));
unlock:
	qspin_drop(&lock->wait_lock);
}
