/*
 * A function that only takes and drops a spinlock: the boot tests
 * disassemble it to check that the uncontended paths stay one atomic
 * instruction each, inline, with the contended path out of line.
 */
#include <tovek/spinlock.h>

extern "C" noinline __used void spinlock_fastpath_probe(raw_spinlock_t *lock)
{
	raw_spin_lock(lock);
	raw_spin_unlock(lock);
}
