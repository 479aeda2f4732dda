/*
 * A function that only takes and drops a mutex: the boot tests
 * disassemble it to check that the uncontended paths stay one
 * compare-and-swap each, inline, with the contended paths out of line.
 */
#include <tovek/mutex.h>

extern "C" noinline __used void mutex_fastpath_probe(struct mutex *lock)
{
	mutex_lock(lock);
	mutex_unlock(lock);
}
