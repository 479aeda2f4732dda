/*
 * Lockref updates: lock-free while the lock half of the word is free,
 * under the lock otherwise. The attempts are bounded so that a lockref
 * under heavy update falls back to the lock instead of spinning.
 */
#include <tovek/bug.h>
#include <tovek/lockref.h>

namespace {

constexpr int LOCKREF_ATTEMPTS = 100;

enum lockless_result { LOCKLESS_DONE, LOCKLESS_REFUSED, LOCKLESS_FALLBACK };

/*
 * Applies change (which returns false to refuse) to the count without the
 * lock; the new count is in *count when it returns LOCKLESS_DONE.
 */
template <typename Change>
lockless_result lockless_update(struct lockref *ref, Change change, int *count)
{
	struct lockref old;

	old.lock_count = READ_ONCE(ref->lock_count);
	for (int attempts = LOCKREF_ATTEMPTS; attempts > 0; attempts--) {
		if (spin_is_locked(&old.lock))
			break;
		struct lockref next = old;
		if (!change(next.count))
			return LOCKLESS_REFUSED;
		if (try_cmpxchg_relaxed(&ref->lock_count, &old.lock_count, next.lock_count)) {
			*count = next.count;
			return LOCKLESS_DONE;
		}
	}
	return LOCKLESS_FALLBACK;
}

} // namespace

extern "C" void lockref_get(struct lockref *ref)
{
	int count;

	if (lockless_update(ref, [](int &c) { c++; return true; }, &count) == LOCKLESS_DONE)
		return;

	spin_lock(&ref->lock);
	ref->count++;
	spin_unlock(&ref->lock);
}

namespace {

// A reference taken only while the count is at least least; 1 if taken.
int get_if_at_least(struct lockref *ref, int least)
{
	int count, ret = 0;

	switch (lockless_update(ref, [least](int &c) { return c >= least && (++c, true); }, &count)) {
	case LOCKLESS_DONE:
		return 1;
	case LOCKLESS_REFUSED:
		return 0;
	case LOCKLESS_FALLBACK:
		break;
	}

	spin_lock(&ref->lock);
	if (ref->count >= least) {
		ref->count++;
		ret = 1;
	}
	spin_unlock(&ref->lock);
	return ret;
}

} // namespace

extern "C" int lockref_get_not_zero(struct lockref *ref)
{
	return get_if_at_least(ref, 1);
}

// A dead lockref has a negative count.
extern "C" int lockref_get_not_dead(struct lockref *ref)
{
	return get_if_at_least(ref, 0);
}

// Dropping what may be the last reference: the caller gets the lock so it
// can tear the object down.
extern "C" int lockref_put_or_lock(struct lockref *ref)
{
	int count;

	if (lockless_update(ref, [](int &c) { return c > 1 && (--c, true); }, &count) == LOCKLESS_DONE)
		return 1;

	spin_lock(&ref->lock);
	if (ref->count <= 1)
		return 0;
	ref->count--;
	spin_unlock(&ref->lock);
	return 1;
}

extern "C" int lockref_put_return(struct lockref *ref)
{
	int count;

	if (lockless_update(ref, [](int &c) { return c > 0 && (--c, true); }, &count) == LOCKLESS_DONE)
		return count;
	return -1;
}

extern "C" void lockref_mark_dead(struct lockref *ref)
{
	BUG_ON(!spin_is_locked(&ref->lock));
	ref->count = LOCKREF_DEAD_COUNT;
}
