/*
 * Lockrefs: each operation's result and count with the lock free, the
 * operations that end on the locked path, and refusal while the lock is
 * held elsewhere.
 */
#include <tovek/ktest.h>
#include <tovek/lockref.h>

namespace {

enum op { GET, GET_NOT_ZERO, GET_NOT_DEAD, PUT_OR_LOCK, PUT_RETURN };

int run(enum op op, struct lockref *ref)
{
	switch (op) {
	case GET: lockref_get(ref); return 0;
	case GET_NOT_ZERO: return lockref_get_not_zero(ref);
	case GET_NOT_DEAD: return lockref_get_not_dead(ref);
	case PUT_OR_LOCK: return lockref_put_or_lock(ref);
	case PUT_RETURN: return lockref_put_return(ref);
	}
	return -2;
}

void init(struct lockref *ref, int count)
{
	spin_lock_init(&ref->lock);
	ref->count = count;
}

} // namespace

/* held: the lock is held when the operation returns. */
static const struct { enum op op; int start; int ret; int end; bool held; } lockref_cases[] = {
	{ GET, 0, 0, 1, false },
	{ GET, 5, 0, 6, false },
	{ GET_NOT_ZERO, 0, 0, 0, false },
	{ GET_NOT_ZERO, 3, 1, 4, false },
	{ GET_NOT_ZERO, LOCKREF_DEAD_COUNT, 0, LOCKREF_DEAD_COUNT, false },
	{ GET_NOT_DEAD, 0, 1, 1, false },
	{ GET_NOT_DEAD, LOCKREF_DEAD_COUNT, 0, LOCKREF_DEAD_COUNT, false },
	{ GET_NOT_DEAD, -1, 0, -1, false },
	{ PUT_OR_LOCK, 3, 1, 2, false },
	{ PUT_OR_LOCK, 2, 1, 1, false },
	{ PUT_OR_LOCK, 1, 0, 1, true },
	{ PUT_OR_LOCK, 0, 0, 0, true },
	{ PUT_RETURN, 3, 2, 2, false },
	{ PUT_RETURN, 1, 0, 0, false },
	{ PUT_RETURN, 0, -1, 0, false },
	{ PUT_RETURN, LOCKREF_DEAD_COUNT, -1, LOCKREF_DEAD_COUNT, false },
};

KTEST_TABLE(lockref, operations_on_a_free_lock, lockref_cases, c)
	__no_lock_check("whether the operation comes back holding the lock depends on the row")
{
	struct lockref ref;

	init(&ref, c.start);
	EXPECT_EQ(run(c.op, &ref), c.ret);
	EXPECT_EQ(ref.count, c.end);
	EXPECT_EQ(spin_is_locked(&ref.lock), c.held);
	if (c.held)
		spin_unlock(&ref.lock);
}

KTEST(lockref, put_return_refuses_while_the_lock_is_held)
{
	struct lockref ref;

	init(&ref, 4);
	spin_lock(&ref.lock);
	EXPECT_EQ(lockref_put_return(&ref), -1);
	EXPECT_EQ(ref.count, 4);
	EXPECT_TRUE(spin_is_locked(&ref.lock));
	spin_unlock(&ref.lock);

	// Only the lock half counts: any other holder's word refuses too.
	atomic_set(&ref.lock.rlock.raw_lock.val, static_cast<int>(_Q_LOCKED_VAL | _Q_PENDING_VAL));
	EXPECT_EQ(lockref_put_return(&ref), -1);
	EXPECT_EQ(ref.count, 4);
}

KTEST(lockref, dead_lockref_refuses_new_references)
	__no_lock_check("lockref_put_or_lock's result is checked by ASSERT, which the analysis cannot follow")
{
	struct lockref ref;

	init(&ref, 1);
	ASSERT_EQ(lockref_put_or_lock(&ref), 0);
	lockref_mark_dead(&ref);
	EXPECT_EQ(ref.count, LOCKREF_DEAD_COUNT);
	spin_unlock(&ref.lock);

	EXPECT_EQ(lockref_get_not_dead(&ref), 0);
	EXPECT_EQ(lockref_get_not_zero(&ref), 0);
	EXPECT_EQ(ref.count, LOCKREF_DEAD_COUNT);
	EXPECT_FALSE(spin_is_locked(&ref.lock));
}

KTEST(lockref, lock_free_update_leaves_the_lock_half_alone)
{
	struct lockref ref;

	init(&ref, 0x7ffffffe);
	lockref_get(&ref);
	EXPECT_EQ(ref.lock_count, 0x7fffffffULL << 32);
	EXPECT_EQ(lockref_put_return(&ref), 0x7ffffffe);
	EXPECT_EQ(ref.lock_count, 0x7ffffffeULL << 32);
}
