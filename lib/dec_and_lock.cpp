/*
 * Decrement a count and take a lock only for the decrement that reaches
 * 0, so the lock is not touched while others still hold references.
 */
#include <tovek/spinlock.h>

/* Decrements unless the count is 1; false means the caller must take the lock. */
static bool dec_unless_one(atomic_t *atomic)
{
	return atomic_add_unless(atomic, -1, 1);
}

extern "C" int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	if (dec_unless_one(atomic))
		return 0;

	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

extern "C" int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock,
					    unsigned long *flags)
{
	if (dec_unless_one(atomic))
		return 0;

	spin_lock_irqsave(lock, *flags);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock_irqrestore(lock, *flags);
	return 0;
}
