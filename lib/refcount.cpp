/*
 * Reference counts. Every update is a compare-and-exchange loop that
 * refuses the bad transitions: increments from 0 (use after free),
 * decrements below 0, and any change of a saturated count. Increments are
 * relaxed; decrements release, so the object's last accesses happen
 * before the count drops and the caller frees it.
 */
#include <tovek/bug.h>
#include <tovek/mutex.h>
#include <tovek/refcount.h>

#define REFCOUNT_WARN(text) WARN_ONCE(true, "refcount_t: " text)

namespace {

enum add_result { ADD_ON_ZERO, ADDED, ADDED_SATURATED };

add_result add_unless_zero(unsigned int i, refcount_t *r)
{
	int old = atomic_read(&r->refs);
	unsigned int next;

	do {
		unsigned int val = static_cast<unsigned int>(old);
		if (!val)
			return ADD_ON_ZERO;
		if (val == REFCOUNT_SATURATED)
			return ADDED;
		next = val + i;
		if (next < val)
			next = REFCOUNT_SATURATED;
	} while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, static_cast<int>(next)));

	return next == REFCOUNT_SATURATED ? ADDED_SATURATED : ADDED;
}

enum sub_result { SUB_SATURATED, SUB_UNDERFLOW, SUB_DONE, SUB_HIT_ZERO };

sub_result sub_checked(unsigned int i, refcount_t *r)
{
	int old = atomic_read(&r->refs);
	unsigned int next;

	do {
		unsigned int val = static_cast<unsigned int>(old);
		if (val == REFCOUNT_SATURATED)
			return SUB_SATURATED;
		if (i > val)
			return SUB_UNDERFLOW;
		next = val - i;
	} while (!atomic_try_cmpxchg_release(&r->refs, &old, static_cast<int>(next)));

	if (next)
		return SUB_DONE;
	// The caller's branch orders only its stores (the freeing) after the
	// drop; its loads of the object also need to see what the other
	// holders wrote before their releasing decrements.
	smp_rmb();
	return SUB_HIT_ZERO;
}

} // namespace

extern "C" bool refcount_add_not_zero(unsigned int i, refcount_t *r)
{
	add_result res = add_unless_zero(i, r);

	if (res == ADDED_SATURATED)
		REFCOUNT_WARN("saturated; leaking memory.\n");
	return res != ADD_ON_ZERO;
}

extern "C" bool refcount_inc_not_zero(refcount_t *r)
{
	add_result res = add_unless_zero(1, r);

	if (res == ADDED_SATURATED)
		REFCOUNT_WARN("saturated; leaking memory.\n");
	return res != ADD_ON_ZERO;
}

extern "C" void refcount_add(unsigned int i, refcount_t *r)
{
	if (!refcount_add_not_zero(i, r))
		REFCOUNT_WARN("addition on 0; use-after-free.\n");
}

extern "C" void refcount_inc(refcount_t *r)
{
	if (!refcount_inc_not_zero(r))
		REFCOUNT_WARN("increment on 0; use-after-free.\n");
}

extern "C" bool refcount_sub_and_test(unsigned int i, refcount_t *r)
{
	sub_result res = sub_checked(i, r);

	if (res == SUB_UNDERFLOW)
		REFCOUNT_WARN("underflow; use-after-free.\n");
	return res == SUB_HIT_ZERO;
}

extern "C" bool refcount_dec_and_test(refcount_t *r)
{
	return refcount_sub_and_test(1, r);
}

extern "C" void refcount_dec(refcount_t *r)
{
	if (refcount_dec_and_test(r))
		REFCOUNT_WARN("decrement hit 0; leaking memory.\n");
}

extern "C" bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;

	return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

extern "C" bool refcount_dec_not_one(refcount_t *r)
{
	int old = atomic_read(&r->refs);

	do {
		unsigned int val = static_cast<unsigned int>(old);
		if (val == REFCOUNT_SATURATED)
			return true;
		if (val == 1)
			return false;
		if (!val) {
			REFCOUNT_WARN("underflow; use-after-free.\n");
			return true;
		}
	} while (!atomic_try_cmpxchg_release(&r->refs, &old, old - 1));

	return true;
}

// The final decrement happens under the lock, so a lookup under the same
// lock never finds the object with a count of 0.
extern "C" bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

extern "C" bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;

	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}

extern "C" bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock,
					      unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;

	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}
