/*
 * ID allocation: the lowest free index within the limit, -EBUSY when there
 * is none, and cyclic allocation that wraps once past the top.
 */
#include <tovek/bug.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/xarray.h>

#include "xarray_fixture.h"

using namespace xa_test;

KTEST(xarray_alloc, lowest_free_index_within_the_limit)
{
	array a(XA_FLAGS_ALLOC);
	u32 id = 99;
	for (u32 want = 0; want < 3; want++) {
		EXPECT_EQ(xa_alloc(&a.xa, &id, item(want), xa_limit_32b, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	xa_erase(&a.xa, 1);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(11), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	EXPECT_TRUE(xa_load(&a.xa, 1) == item(11));

	EXPECT_EQ(xa_alloc(&a.xa, &id, item(5), XA_LIMIT(5, 10), GFP_KERNEL), 0);
	EXPECT_EQ(id, 5u);
	/* [5, 5] is taken: nothing is stored and id is left alone. */
	id = 99;
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(6), XA_LIMIT(5, 5), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(id, 99u);
	unsigned long index = 0;
	unsigned int present = 0;
	void *entry;
	xa_for_each(&a.xa, index, entry)
		present++;
	EXPECT_EQ(present, 4u);

	/* Far beyond the tree, a new path is made. */
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(7), XA_LIMIT(1U << 31, 0xffffffffU), GFP_KERNEL), 0);
	EXPECT_EQ(id, 1U << 31);
	EXPECT_TRUE(xa_load(&a.xa, 1UL << 31) == item(7));
}

KTEST(xarray_alloc, array_starting_at_one_never_hands_out_zero)
{
	array a(XA_FLAGS_ALLOC1);
	u32 id = 0;
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 2u);
	EXPECT_TRUE(xa_load(&a.xa, 0) == nullptr);
}

KTEST(xarray_alloc, full_limit_reports_busy_until_it_widens)
{
	array a(XA_FLAGS_ALLOC);
	u32 id;
	for (u32 i = 0; i < 64; i++)
		ASSERT_EQ(xa_alloc(&a.xa, &id, item(i), XA_LIMIT(0, 63), GFP_KERNEL), 0);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(64), XA_LIMIT(0, 63), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(64), XA_LIMIT(0, 64), GFP_KERNEL), 0);
	EXPECT_EQ(id, 64u);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(65), XA_LIMIT(0, 64), GFP_KERNEL), -EBUSY);
}

KTEST(xarray_alloc, null_entry_reserves_the_id)
{
	array a(XA_FLAGS_ALLOC);
	u32 id;
	EXPECT_EQ(xa_alloc(&a.xa, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	EXPECT_TRUE(xa_load(&a.xa, 0) == nullptr);
	EXPECT_EQ(xa_alloc(&a.xa, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
}

KTEST(xarray_alloc, refuses_advanced_entries_and_untracked_arrays)
{
	array plain;
	array alloc(XA_FLAGS_ALLOC);
	u32 id = 7;
	generic_bug_clear_once();
	ktest_capture_start();
	EXPECT_EQ(xa_alloc(&plain.xa, &id, item(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(xa_alloc(&alloc.xa, &id, XA_RETRY_ENTRY, xa_limit_32b, GFP_KERNEL), -EINVAL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 2);
	EXPECT_EQ(id, 7u);
	EXPECT_TRUE(xa_empty(&plain.xa) && xa_empty(&alloc.xa));
}

KTEST(xarray_alloc, cyclic_continues_after_the_last_id_and_wraps)
{
	array a(XA_FLAGS_ALLOC);
	u32 id, next = 1;
	const struct xa_limit limit = XA_LIMIT(1, 4);
	for (u32 want = 1; want <= 3; want++) {
		EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(want), limit, &next, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	xa_erase(&a.xa, 1);
	/* 1 is free again, but the cycle goes on from 4. */
	EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(4), limit, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 4u);
	EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(5), limit, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(next, 2u);
	EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(6), limit, &next, GFP_KERNEL), -EBUSY);
}

KTEST(xarray_alloc, cyclic_past_the_largest_id_sets_wrapped_once)
{
	array a(XA_FLAGS_ALLOC);
	u32 id, next = 0xffffffffU;
	EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffU);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(a.xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);

	EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(2), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(a.xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&a.xa, &id, item(3), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
}
