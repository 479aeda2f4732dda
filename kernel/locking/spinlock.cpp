/*
 * The lock functions that are not inline, kept together in the lock text
 * so that a program counter inside them can be attributed to the caller.
 */
#include <tovek/spinlock.h>

#define __lockfunc __section(".spinlock.text") noinline

extern "C" __lockfunc int _raw_read_trylock(rwlock_t *rw)
{
	struct qrwlock *lock = &rw->raw_lock;
	u32 cnts = static_cast<u32>(atomic_read(&lock->cnts));

	if (likely(!(cnts & _QW_WMASK))) {
		cnts = static_cast<u32>(atomic_add_return_acquire(_QR_BIAS, &lock->cnts));
		if (likely(!(cnts & _QW_WMASK)))
			return 1;
		atomic_sub(_QR_BIAS, &lock->cnts);
	}
	return 0;
}

extern "C" __lockfunc int _raw_write_trylock(rwlock_t *rw)
{
	return qrw_write_try_take(&rw->raw_lock);
}

extern "C" int in_lock_functions(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
	       addr < reinterpret_cast<unsigned long>(__lock_text_end);
}
