/*
 * Moving through the XArray: plain and marked searches across levels,
 * lookups by range, batch extraction, stepping, pausing and conflicts.
 */
#include <tovek/ktest.h>
#include <tovek/rcupdate.h>
#include <tovek/xarray.h>

#include "xarray_fixture.h"

using namespace xa_test;

namespace {

const unsigned long sparse[] = { 3, 64, 4000, 1UL << 32, ~0UL };

void fill(struct xarray *xa, const unsigned long *indices, size_t n)
{
	for (size_t i = 0; i < n; i++)
		store(xa, indices[i], item(indices[i]));
}

constexpr unsigned long NONE = 0x5a5a;  // an index no row expects

} // namespace

static const struct {
	unsigned long start, max, found;
	bool after;
} find_cases[] = {
	{ 0, ~0UL, 3, false },
	{ 3, ~0UL, 3, false },
	{ 4, ~0UL, 64, false },
	{ 65, 3999, NONE, false },
	{ 65, 4000, 4000, false },
	{ 4001, ~0UL, 1UL << 32, false },
	{ (1UL << 32) + 1, ~0UL, ~0UL, false },
	{ ~0UL, ~0UL, ~0UL, false },
	{ 3, ~0UL, 64, true },
	{ 64, 100, NONE, true },
	{ 4000, ~0UL, 1UL << 32, true },
	{ 1UL << 32, ~0UL, ~0UL, true },
	{ ~0UL, ~0UL, NONE, true },  // nothing comes after the last index
};

KTEST_TABLE(xarray_search, find_returns_the_next_present_entry, find_cases, c)
{
	array a;
	fill(&a.xa, sparse, ARRAY_SIZE(sparse));
	unsigned long index = c.start;
	void *entry = c.after ? xa_find_after(&a.xa, &index, c.max, XA_PRESENT)
			      : xa_find(&a.xa, &index, c.max, XA_PRESENT);
	if (c.found == NONE) {
		EXPECT_TRUE(entry == nullptr);
		EXPECT_EQ(index, c.start);
	} else {
		EXPECT_TRUE(entry == item(c.found));
		EXPECT_EQ(index, c.found);
	}
}

KTEST(xarray_search, marked_search_skips_unmarked_subtrees)
{
	static const unsigned long indices[] = { 5, 70, 5000, 1UL << 40 };
	array a;
	fill(&a.xa, indices, ARRAY_SIZE(indices));
	xa_set_mark(&a.xa, 70, XA_MARK_1);
	xa_set_mark(&a.xa, 1UL << 40, XA_MARK_1);

	unsigned long index = 0;
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_MARK_1) == item(70));
	EXPECT_EQ(index, 70UL);
	EXPECT_TRUE(xa_find_after(&a.xa, &index, ~0UL, XA_MARK_1) == item(1UL << 40));
	EXPECT_EQ(index, 1UL << 40);
	EXPECT_TRUE(xa_find_after(&a.xa, &index, ~0UL, XA_MARK_1) == nullptr);

	index = 71;
	EXPECT_TRUE(xa_find(&a.xa, &index, (1UL << 40) - 1, XA_MARK_1) == nullptr);
	index = 0;
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_MARK_2) == nullptr);

	unsigned int seen = 0;
	void *entry;
	xa_for_each_marked(&a.xa, index, entry, XA_MARK_1) {
		EXPECT_TRUE(entry == item(index));
		seen++;
	}
	EXPECT_EQ(seen, 2u);
}

KTEST(xarray_search, head_entry_is_found_once)
{
	array a;
	store(&a.xa, 0, item(0));
	xa_set_mark(&a.xa, 0, XA_MARK_0);
	unsigned long index = 0;
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_PRESENT) == item(0));
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_MARK_0) == item(0));
	EXPECT_TRUE(xa_find_after(&a.xa, &index, ~0UL, XA_PRESENT) == nullptr);
	EXPECT_TRUE(xa_find_after(&a.xa, &index, ~0UL, XA_MARK_0) == nullptr);
	index = 1;
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_PRESENT) == nullptr);
}

KTEST(xarray_search, find_after_skips_the_rest_of_a_multi_index_entry)
{
	array a;
	store_order(&a.xa, 128, 7, item(128));
	store(&a.xa, 300, item(300));
	xa_set_mark(&a.xa, 128, XA_MARK_1);
	xa_set_mark(&a.xa, 300, XA_MARK_1);

	static const unsigned long inside[] = { 128, 130, 200, 255 };
	for (unsigned long start : inside) {
		unsigned long index = start;
		EXPECT_TRUE(xa_find_after(&a.xa, &index, ~0UL, XA_PRESENT) == item(300));
		EXPECT_EQ(index, 300UL);
		/* The marked search meets the entry at its canonical slot, before start. */
		index = start;
		EXPECT_TRUE(xa_find_after(&a.xa, &index, ~0UL, XA_MARK_1) == item(300));
		EXPECT_EQ(index, 300UL);
	}

	unsigned long index = 200;
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_PRESENT) == item(128));
	EXPECT_EQ(index, 200UL);
	index = 200;
	EXPECT_TRUE(xa_find(&a.xa, &index, ~0UL, XA_MARK_1) == item(128));
	EXPECT_EQ(index, 128UL);

	unsigned int seen = 0;
	void *entry;
	xa_for_each(&a.xa, index, entry)
		seen++;
	EXPECT_EQ(seen, 2u);
}

KTEST(xarray_search, extract_copies_up_to_n_and_skips_reservations)
{
	array a;
	for (unsigned long i = 1; i <= 10; i++)
		store(&a.xa, i, item(i));
	xa_erase(&a.xa, 2);
	ASSERT_EQ(xa_reserve(&a.xa, 2, GFP_KERNEL), 0);
	xa_set_mark(&a.xa, 4, XA_MARK_2);
	xa_set_mark(&a.xa, 9, XA_MARK_2);

	void *dst[16] = {};
	EXPECT_EQ(xa_extract(&a.xa, dst, 0, ~0UL, 0, XA_PRESENT), 0u);
	EXPECT_TRUE(dst[0] == nullptr);
	EXPECT_EQ(xa_extract(&a.xa, dst, 0, ~0UL, 3, XA_PRESENT), 3u);
	EXPECT_TRUE(dst[0] == item(1) && dst[1] == item(3) && dst[2] == item(4));
	EXPECT_EQ(xa_extract(&a.xa, dst, 5, 7, 16, XA_PRESENT), 3u);
	EXPECT_TRUE(dst[0] == item(5) && dst[2] == item(7));
	EXPECT_EQ(xa_extract(&a.xa, dst, 0, ~0UL, 16, XA_PRESENT), 9u);
	EXPECT_EQ(xa_extract(&a.xa, dst, 0, ~0UL, 16, XA_MARK_2), 2u);
	EXPECT_TRUE(dst[0] == item(4) && dst[1] == item(9));
}

KTEST(xarray_search, free_mark_search_stops_on_the_first_empty_slot)
{
	array a(XA_FLAGS_ALLOC);
	for (unsigned long i = 0; i < 10; i++)
		store(&a.xa, i, item(i));

	XA_STATE(xas, &a.xa, 0);
	EXPECT_TRUE(xas_find_marked(&xas, ~0UL, XA_FREE_MARK) == nullptr);
	EXPECT_EQ(xas.xa_index, 10UL);
	EXPECT_TRUE(xas_is_node(&xas));

	/* Nothing free within max: the state restarts. */
	xas_set(&xas, 0);
	EXPECT_TRUE(xas_find_marked(&xas, 9, XA_FREE_MARK) == nullptr);
	EXPECT_TRUE(xas.xa_node == XAS_RESTART);

	/* A full tree: the free index lies beyond it. */
	for (unsigned long i = 10; i < 64; i++)
		store(&a.xa, i, item(i));
	xas_set(&xas, 0);
	EXPECT_TRUE(xas_find_marked(&xas, ~0UL, XA_FREE_MARK) == nullptr);
	EXPECT_TRUE(xas.xa_node == XAS_BOUNDS);
	EXPECT_EQ(xas.xa_index, 64UL);
}

KTEST(xarray_search, stepping_crosses_leaves_both_ways)
{
	array a;
	for (unsigned long i = 62; i <= 65; i++)
		store(&a.xa, i, item(i));

	rcu_read_lock();
	XA_STATE(xas, &a.xa, 62);
	/* A fresh state is frozen: the first step loads its own index. */
	EXPECT_TRUE(xas_next(&xas) == item(62));
	EXPECT_EQ(xas.xa_index, 62UL);
	for (unsigned long i = 63; i <= 66; i++) {
		void *entry = xas_next(&xas);
		EXPECT_TRUE(entry == (i <= 65 ? item(i) : nullptr));
		EXPECT_EQ(xas.xa_index, i);
	}
	for (unsigned long i = 65; i >= 61; i--) {
		void *entry = xas_prev(&xas);
		EXPECT_TRUE(entry == (i >= 62 ? item(i) : nullptr));
		EXPECT_EQ(xas.xa_index, i);
	}
	rcu_read_unlock();
}

KTEST(xarray_search, stepping_off_either_end_reaches_bounds)
{
	array a;
	store(&a.xa, 0, item(0));
	XA_STATE(xas, &a.xa, 0);
	EXPECT_TRUE(xas_load(&xas) == item(0));
	EXPECT_TRUE(xas_next(&xas) == nullptr);
	EXPECT_EQ(xas.xa_index, 1UL);
	EXPECT_TRUE(xas.xa_node == XAS_BOUNDS);

	xas_set(&xas, 0);
	EXPECT_TRUE(xas_load(&xas) == item(0));
	EXPECT_TRUE(xas_prev(&xas) == nullptr);
	EXPECT_EQ(xas.xa_index, ~0UL);
	EXPECT_TRUE(xas.xa_node == XAS_BOUNDS);

	store(&a.xa, ~0UL, item(1));
	xas_set(&xas, ~0UL);
	EXPECT_TRUE(xas_load(&xas) == item(1));
	EXPECT_TRUE(xas_next(&xas) == nullptr);
	EXPECT_TRUE(xas.xa_node == XAS_BOUNDS);
}

KTEST(xarray_search, paused_iteration_visits_every_entry_once)
{
	static const unsigned long singles[] = { 1, 63, 64, 300, 1UL << 33, ~0UL };
	array a;
	fill(&a.xa, singles, ARRAY_SIZE(singles));
	store_order(&a.xa, 4096, 12, item(4096));
	store_order(&a.xa, 128, 7, item(128));

	static const unsigned long expect[] = { 1, 63, 64, 128, 300, 4096, 1UL << 33, ~0UL };
	unsigned long seen[ARRAY_SIZE(expect) + 2];
	unsigned int n = 0;
	XA_STATE(xas, &a.xa, 0);
	void *entry;
	xas_lock(&xas);
	xas_for_each(&xas, entry, ~0UL) {
		if (n < ARRAY_SIZE(seen))
			seen[n++] = xas.xa_index;
		/* As a long loop would, to drop the lock. */
		xas_pause(&xas);
		xas_unlock(&xas);
		xas_lock(&xas);
	}
	xas_unlock(&xas);
	ASSERT_EQ(n, ARRAY_SIZE(expect));
	for (unsigned int i = 0; i < n; i++)
		EXPECT_EQ(seen[i], expect[i]);
	/* Paused on the last index, there is nothing after it. */
	EXPECT_TRUE(xas.xa_node == XAS_BOUNDS);
}

KTEST(xarray_search, pause_inside_a_multi_index_entry_resumes_right_after_it)
{
	array a;
	store_order(&a.xa, 128, 7, item(128));
	store(&a.xa, 256, item(256));

	rcu_read_lock();
	XA_STATE(xas, &a.xa, 130);
	EXPECT_TRUE(xas_find(&xas, ~0UL) == item(128));
	EXPECT_EQ(xas.xa_index, 130UL);
	xas_pause(&xas);
	EXPECT_EQ(xas.xa_index, 256UL);
	EXPECT_TRUE(xas_find(&xas, ~0UL) == item(256));
	rcu_read_unlock();
}

KTEST(xarray_search, conflicts_cover_the_whole_range_of_a_store)
	__no_lock_check("a failed ASSERT ends the case holding its own on-stack array's lock")
{
	array a;
	store(&a.xa, 130, item(130));
	store(&a.xa, 140, item(140));
	store(&a.xa, 200, item(200));
	store(&a.xa, 256, item(256));

	XA_STATE_ORDER(xas, &a.xa, 128, 7);
	unsigned long found[4];
	unsigned int n = 0;
	void *entry;
	xas_lock(&xas);
	xas_for_each_conflict(&xas, entry) {
		if (n < ARRAY_SIZE(found))
			found[n++] = reinterpret_cast<unsigned long>(entry);
	}
	ASSERT_EQ(n, 3u);
	EXPECT_TRUE(found[0] == reinterpret_cast<unsigned long>(item(130)));
	EXPECT_TRUE(found[1] == reinterpret_cast<unsigned long>(item(140)));
	EXPECT_TRUE(found[2] == reinterpret_cast<unsigned long>(item(200)));
	/* The state is back on the canonical slot: the store covers the range. */
	xas_store(&xas, item(1));
	xas_unlock(&xas);
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_TRUE(xa_load(&a.xa, 140) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 255) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 256) == item(256));
	EXPECT_EQ(xa_get_order(&a.xa, 128), 7);
}
