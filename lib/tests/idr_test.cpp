/*
 * The IDR and the IDA: lowest-free and cyclic allocation, lookups and
 * removal, NULL registrations, walks, preloading under a lock; the IDA's
 * value-entry and bitmap leaves, its range limits and its complaints
 * about IDs that were never allocated.
 */
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/idr.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

constexpr int ID_MAX = __INT_MAX__;

/* Distinct pointers for the IDs the tests register. */
void *ptr_for(unsigned long id)
{
	return xa_mk_value(id);
}

/* An IDR that frees its nodes at the end of a case. */
struct idr_fixture {
	struct idr idr;
	explicit idr_fixture(unsigned int base = 0) { idr_init_base(&idr, base); }
	~idr_fixture()
	{
		idr_destroy(&idr);
		rcu_barrier();
	}
	int alloc(int start, int end) { return idr_alloc(&idr, ptr_for(static_cast<unsigned long>(start)), start, end, GFP_KERNEL); }
};

int count_entries(int id, void *p, void *data)
{
	auto *seen = static_cast<int *>(data);
	if (p != ptr_for(static_cast<unsigned long>(id)))
		return -1;
	seen[0]++;
	seen[1] = id;
	return 0;
}

int stop_at_second(int id, void *p, void *data)
{
	auto *calls = static_cast<int *>(data);
	return ++*calls == 2 ? 100 + id : 0;
}

} // namespace

static const unsigned int idr_bases[] = { 0, 1, 100 };

KTEST_TABLE(idr, alloc_returns_the_lowest_free_id_from_the_base, idr_bases, base)
{
	idr_fixture f(base);
	for (unsigned int i = 0; i < 130; i++)
		ASSERT_EQ(idr_alloc(&f.idr, ptr_for(base + i), 0, 0, GFP_KERNEL), static_cast<int>(base + i));
	for (unsigned int i = 0; i < 130; i++)
		EXPECT_EQ(idr_find(&f.idr, base + i), ptr_for(base + i));
	EXPECT_EQ(idr_find(&f.idr, base + 130), nullptr);
	if (base)
		EXPECT_EQ(idr_find(&f.idr, base - 1), nullptr); // below the base: a huge index

	/* Holes are filled lowest first. */
	EXPECT_EQ(idr_remove(&f.idr, base + 70), ptr_for(base + 70));
	EXPECT_EQ(idr_remove(&f.idr, base + 3), ptr_for(base + 3));
	EXPECT_EQ(idr_alloc(&f.idr, ptr_for(base + 3), 0, 0, GFP_KERNEL), static_cast<int>(base + 3));
	EXPECT_EQ(idr_alloc(&f.idr, ptr_for(base + 70), 0, 0, GFP_KERNEL), static_cast<int>(base + 70));
	EXPECT_EQ(idr_alloc(&f.idr, ptr_for(base + 130), 0, 0, GFP_KERNEL), static_cast<int>(base + 130));
}

namespace {

struct range_case {
	unsigned int base;
	int start, end;  // the request
	int used;        // an ID allocated beforehand, -1 for none
	int expect;
};

} // namespace

static const struct range_case idr_range_cases[] = {
	{ 0, 5, 6, -1, 5 },
	{ 0, 5, 6, 5, -ENOSPC },        // start = end - 1, occupied
	{ 0, 5, 0, 5, 6 },              // end 0: up to INT_MAX
	{ 0, 64, 100, 64, 65 },
	{ 0, ID_MAX, 0, -1, ID_MAX },
	{ 0, ID_MAX, 0, ID_MAX, -ENOSPC },
	{ 0, 4096, 4097, -1, 4096 },
	{ 1, 0, 0, -1, 1 },             // below the base starts at the base
	{ 1, 0, 1, -1, -ENOSPC },       // the whole range lies below the base
	{ 100, 0, 100, -1, -ENOSPC },
	{ 100, 0, 101, -1, 100 },
};

KTEST_TABLE(idr, alloc_stays_inside_the_requested_range, idr_range_cases, c)
{
	idr_fixture f(c.base);
	if (c.used >= 0)
		ASSERT_EQ(f.alloc(c.used, 0), c.used);
	int id = idr_alloc(&f.idr, ptr_for(7), c.start, c.end, GFP_KERNEL);
	EXPECT_EQ(id, c.expect);
	if (id >= 0)
		EXPECT_EQ(idr_find(&f.idr, static_cast<unsigned long>(id)), ptr_for(7));
}

KTEST(idr, negative_start_warns_and_is_einval)
{
	idr_fixture f;
	generic_bug_clear_once();
	ktest_capture_start();
	int ret = idr_alloc(&f.idr, ptr_for(1), -1, 10, GFP_KERNEL);
	ktest_capture_stop();
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 1);
	EXPECT_TRUE(radix_tree_empty(&f.idr.idr_rt));
	EXPECT_EQ(idr_alloc(&f.idr, ptr_for(1), 0, 10, GFP_KERNEL), 0);
}

KTEST(idr, alloc_u32_returns_ids_that_fit_in_32_bits)
{
	idr_fixture f;
	u32 id = 0xfffffffe;
	ASSERT_EQ(idr_alloc_u32(&f.idr, ptr_for(1), &id, ~0UL, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xfffffffeu);
	id = 0xfffffffe;
	ASSERT_EQ(idr_alloc_u32(&f.idr, ptr_for(2), &id, ~0UL, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	/* Past 32 bits the ID could not be handed back: the range is full. */
	id = 0xfffffffe;
	EXPECT_EQ(idr_alloc_u32(&f.idr, ptr_for(3), &id, ~0UL, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(id, 0xfffffffeu);
	EXPECT_EQ(idr_find(&f.idr, 0xffffffffUL), ptr_for(2));
}

KTEST(idr, cyclic_continues_after_the_last_id_and_wraps_to_start)
{
	idr_fixture f;
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(i), 0, 10, GFP_KERNEL), i);
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(0), 0, 10, GFP_KERNEL), -ENOSPC);
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(idr_remove(&f.idr, i), ptr_for(i));
	/* idr_next is 10, past the range: the second try starts from start. */
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(0), 0, 10, GFP_KERNEL), 0);
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(1), 0, 10, GFP_KERNEL), 1);

	/* Freed IDs behind idr_next wait their turn. */
	EXPECT_EQ(idr_remove(&f.idr, 0), ptr_for(0));
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(2), 0, 10, GFP_KERNEL), 2);
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(5), 5, 10, GFP_KERNEL), 5);

	/* After INT_MAX idr_next reads as negative: the next round starts at start. */
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(ID_MAX), ID_MAX, 0, GFP_KERNEL), ID_MAX);
	EXPECT_EQ(f.idr.idr_next, 0x80000000u);
	EXPECT_EQ(idr_alloc_cyclic(&f.idr, ptr_for(0), 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(f.idr.idr_next, 1u);
}

KTEST(idr, remove_and_find)
{
	idr_fixture f;
	ASSERT_EQ(f.alloc(0, 0), 0);
	ASSERT_EQ(f.alloc(200, 0), 200);
	EXPECT_EQ(idr_find(&f.idr, 200), ptr_for(200));
	EXPECT_EQ(idr_find(&f.idr, 199), nullptr);
	EXPECT_EQ(idr_find(&f.idr, 1UL << 40), nullptr);
	EXPECT_EQ(idr_remove(&f.idr, 200), ptr_for(200));
	EXPECT_EQ(idr_find(&f.idr, 200), nullptr);
	EXPECT_EQ(idr_remove(&f.idr, 200), nullptr);
	EXPECT_EQ(idr_remove(&f.idr, 5), nullptr);
	/* ID 0 alone still lives in a leaf, never in the root pointer. */
	EXPECT_TRUE(radix_tree_is_internal_node(f.idr.idr_rt.xa_head));
	EXPECT_EQ(idr_remove(&f.idr, 0), ptr_for(0));
	EXPECT_TRUE(radix_tree_empty(&f.idr.idr_rt));
	EXPECT_TRUE(radix_tree_tagged(&f.idr.idr_rt, IDR_FREE));
	EXPECT_EQ(f.alloc(0, 0), 0);
}

KTEST(idr, a_null_registration_holds_its_id)
{
	idr_fixture f;
	ASSERT_EQ(f.alloc(0, 0), 0);
	ASSERT_EQ(idr_alloc(&f.idr, nullptr, 0, 0, GFP_KERNEL), 1);
	ASSERT_EQ(f.alloc(2, 0), 2);
	EXPECT_EQ(idr_alloc(&f.idr, ptr_for(9), 1, 2, GFP_KERNEL), -ENOSPC);

	int seen[2] = {};
	EXPECT_EQ(idr_for_each(&f.idr, count_entries, seen), 0);
	EXPECT_EQ(seen[0], 2);
	int next = 1;
	EXPECT_EQ(idr_get_next(&f.idr, &next), ptr_for(2));
	EXPECT_EQ(next, 2);

	EXPECT_EQ(idr_replace(&f.idr, ptr_for(1), 1), nullptr);
	EXPECT_EQ(idr_find(&f.idr, 1), ptr_for(1));
	EXPECT_EQ(idr_replace(&f.idr, nullptr, 1), ptr_for(1));
	EXPECT_EQ(idr_remove(&f.idr, 1), nullptr);
	EXPECT_EQ(idr_replace(&f.idr, ptr_for(1), 1), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&f.idr, ptr_for(1), 1000), ERR_PTR(-ENOENT));
	/* The removal freed the ID. */
	EXPECT_EQ(idr_alloc(&f.idr, ptr_for(1), 0, 0, GFP_KERNEL), 1);
}

KTEST(idr, walks_visit_ids_in_order)
{
	static const int ids[] = { 3, 64, 65, 4100, 300000 };
	idr_fixture f(1);
	for (int id : ids)
		ASSERT_EQ(f.alloc(id, id + 1), id);

	int seen[2] = {};
	EXPECT_EQ(idr_for_each(&f.idr, count_entries, seen), 0);
	EXPECT_EQ(seen[0], 5);
	EXPECT_EQ(seen[1], 300000);
	int calls = 0;
	EXPECT_EQ(idr_for_each(&f.idr, stop_at_second, &calls), 164);
	EXPECT_EQ(calls, 2);

	int next = 0;
	for (int id : ids) {
		EXPECT_EQ(idr_get_next(&f.idr, &next), ptr_for(id));
		EXPECT_EQ(next, id);
		next++;
	}
	EXPECT_EQ(idr_get_next(&f.idr, &next), nullptr);
	unsigned long next_ul = 4099;
	EXPECT_EQ(idr_get_next_ul(&f.idr, &next_ul), ptr_for(4100));
	EXPECT_EQ(next_ul, 4100ul);
}

KTEST(idr, destroy_frees_everything_and_leaves_all_free)
{
	idr_fixture f;
	for (int i = 0; i < 5000; i++)
		ASSERT_EQ(idr_alloc(&f.idr, ptr_for(i), 0, 0, GFP_KERNEL), i);
	ASSERT_EQ(f.alloc(1 << 30, 0), 1 << 30);
	idr_destroy(&f.idr);
	EXPECT_TRUE(radix_tree_empty(&f.idr.idr_rt));
	EXPECT_TRUE(radix_tree_tagged(&f.idr.idr_rt, IDR_FREE));
	EXPECT_EQ(idr_find(&f.idr, 10), nullptr);
	EXPECT_EQ(f.alloc(0, 0), 0);
}

KTEST(idr, preload_then_nowait_alloc_under_a_spinlock)
{
	DEFINE_SPINLOCK(lock);
	idr_fixture f;
	idr_preload(GFP_KERNEL);
	int first, deep;
	{
		spin_guard g(&lock);
		first = idr_alloc(&f.idr, ptr_for(0), 0, 0, GFP_NOWAIT);
		deep = idr_alloc(&f.idr, ptr_for(1 << 30), 1 << 30, 0, GFP_NOWAIT);
	}
	idr_preload_end();
	EXPECT_EQ(first, 0);
	EXPECT_EQ(deep, 1 << 30);
	EXPECT_EQ(idr_find(&f.idr, 1UL << 30), ptr_for(1 << 30));
}

KTEST(idr, a_zero_filled_idr_is_repaired_with_a_warning)
{
	struct idr idr;
	memset(&idr, 0, sizeof(idr));
	generic_bug_clear_once();
	ktest_capture_start();
	int id = idr_alloc(&idr, ptr_for(0), 0, 0, GFP_KERNEL);
	ktest_capture_stop();
	EXPECT_EQ(id, 0);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 1);
	EXPECT_EQ(idr_alloc(&idr, ptr_for(1), 0, 0, GFP_KERNEL), 1);
	EXPECT_EQ(idr_find(&idr, 1), ptr_for(1));
	idr_destroy(&idr);
	rcu_barrier();
}

namespace {

/* An IDA that releases everything at the end of a case. */
struct ida_fixture {
	struct ida ida;
	ida_fixture() { ida_init(&ida); }
	~ida_fixture()
	{
		ida_destroy(&ida);
		rcu_barrier();
	}
	int alloc(unsigned int min, unsigned int max) { return ida_alloc_range(&ida, min, max, GFP_KERNEL); }
	/* Empty, and every index free again. */
	bool empty() const { return xa_empty(&ida.xa) && xa_marked(&ida.xa, XA_FREE_MARK); }
};

/* The entry of the leaf that holds id. */
void *leaf_of(struct ida *ida, unsigned int id)
{
	return xa_load(&ida->xa, id / IDA_BITMAP_BITS);
}

} // namespace

KTEST(ida, small_leaves_are_value_entries_until_bit_63)
{
	ida_fixture f;
	for (int i = 0; i < 63; i++)
		ASSERT_EQ(f.alloc(0, 62), i);
	EXPECT_EQ(f.alloc(0, 62), -ENOSPC);
	EXPECT_TRUE(xa_is_value(f.ida.xa.xa_head)); // no bitmap, no node
	EXPECT_EQ(xa_to_value(f.ida.xa.xa_head), (1UL << 63) - 1);

	/* ID 63 no longer fits: the leaf turns into a bitmap holding all 64. */
	EXPECT_EQ(f.alloc(0, 63), 63);
	void *leaf = leaf_of(&f.ida, 0);
	ASSERT_TRUE(leaf && !xa_is_value(leaf));
	EXPECT_EQ(static_cast<struct ida_bitmap *>(leaf)->bitmap[0], ~0UL);
	EXPECT_EQ(static_cast<struct ida_bitmap *>(leaf)->bitmap[1], 0UL);
	EXPECT_EQ(f.alloc(0, 63), -ENOSPC);
	EXPECT_EQ(f.alloc(0, 100), 64);
}

KTEST(ida, range_limits)
{
	ida_fixture f;
	EXPECT_EQ(f.alloc(0x80000000u, 0xffffffffu), -ENOSPC); // min above INT_MAX
	EXPECT_EQ(f.alloc(10, 9), -ENOSPC);
	/* A max above INT_MAX is INT_MAX. */
	EXPECT_EQ(f.alloc(ID_MAX, 0xffffffffu), ID_MAX);
	EXPECT_EQ(f.alloc(ID_MAX, 0xffffffffu), -ENOSPC);
	EXPECT_EQ(f.alloc(ID_MAX - 1, 0xffffffffu), ID_MAX - 1);
	EXPECT_EQ(f.alloc(5000, 5000), 5000);
	EXPECT_EQ(f.alloc(5000, 5000), -ENOSPC);
	EXPECT_EQ(f.alloc(4990, 5001), 4990);
	EXPECT_FALSE(xa_is_value(leaf_of(&f.ida, 4990))); // bits 894 and 904 of leaf 4 need a bitmap
}

namespace {

struct window {
	unsigned int min, max;
};

} // namespace

/* Every ID of a window in turn, then ENOSPC; freeing them all empties the IDA. */
static const struct window ida_windows[] = {
	{ 0, 2100 },
	{ 60, 70 },
	{ 1000, 1100 },
	{ 3 * 1024 - 1, 5 * 1024 },
	{ ID_MAX - 1100, ID_MAX },
};

KTEST_TABLE(ida, alloc_and_free_round_trip_over_a_window, ida_windows, w)
{
	ida_fixture f;
	for (unsigned long id = w.min; id <= w.max; id++) {
		int got = f.alloc(w.min, w.max);
		if (!EXPECT_EQ(got, static_cast<int>(id)))
			return;
	}
	EXPECT_EQ(f.alloc(w.min, w.max), -ENOSPC);

	/* Freed IDs come back lowest first, and nothing outside the window was touched. */
	ida_free(&f.ida, w.max);
	ida_free(&f.ida, w.min + 1);
	EXPECT_EQ(f.alloc(w.min, w.max), static_cast<int>(w.min + 1));
	EXPECT_EQ(f.alloc(w.min, w.max), static_cast<int>(w.max));
	if (w.min)
		EXPECT_EQ(f.alloc(0, w.min - 1), 0);
	else
		EXPECT_EQ(f.alloc(0, ID_MAX), static_cast<int>(w.max + 1));

	ktest_capture_start();
	for (unsigned long id = w.min; id <= w.max; id++)
		ida_free(&f.ida, static_cast<unsigned int>(id));
	ida_free(&f.ida, w.min ? 0 : w.max + 1);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("not allocated"), 0);
	EXPECT_TRUE(f.empty());
	EXPECT_EQ(f.alloc(w.min, w.max), static_cast<int>(w.min));
}

KTEST(ida, a_full_bitmap_leaf_is_skipped_until_an_id_is_freed)
{
	ida_fixture f;
	for (int i = 0; i < 2 * IDA_BITMAP_BITS; i++)
		ASSERT_EQ(f.alloc(0, ID_MAX), i);
	EXPECT_FALSE(xa_get_mark(&f.ida.xa, 0, XA_FREE_MARK));
	EXPECT_FALSE(xa_get_mark(&f.ida.xa, 1, XA_FREE_MARK));
	ida_free(&f.ida, 500);
	EXPECT_TRUE(xa_get_mark(&f.ida.xa, 0, XA_FREE_MARK));
	EXPECT_EQ(f.alloc(0, ID_MAX), 500);
	EXPECT_EQ(f.alloc(0, ID_MAX), 2 * IDA_BITMAP_BITS);
	/* The last ID of a bitmap leaf takes the whole leaf with it. */
	for (int i = 0; i < IDA_BITMAP_BITS; i++)
		ida_free(&f.ida, IDA_BITMAP_BITS + i);
	EXPECT_EQ(leaf_of(&f.ida, IDA_BITMAP_BITS), nullptr);
}

namespace {

struct bad_free {
	const char *what;
	unsigned int id;
};

} // namespace

/* The IDA holds 1, 2 (a value leaf), and 1100, 1200 (a bitmap leaf, since 1100 % 1024 >= 63). */
static const struct bad_free ida_bad_frees[] = {
	{ "clear bit of a value leaf", 3 },
	{ "above the value's 63 bits", 100 },
	{ "clear bit of a bitmap leaf", 1101 },
	{ "empty leaf", 5000 },
	{ "beyond the tree", 1 << 30 },
};

KTEST_TABLE(ida, free_of_an_unallocated_id_warns_and_changes_nothing, ida_bad_frees, c)
{
	ida_fixture f;
	static const unsigned int held[] = { 1, 2, 1100, 1200 };
	for (unsigned int id : held)
		ASSERT_EQ(f.alloc(id, id), static_cast<int>(id));

	char expected[80];
	snprintf(expected, sizeof(expected), "ida_free called for id=%u which is not allocated.\n", c.id);
	ktest_capture_start();
	ida_free(&f.ida, c.id);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(expected), 1);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 1);

	for (unsigned int id : held)
		EXPECT_EQ(f.alloc(id, id), -ENOSPC);
	EXPECT_EQ(f.alloc(0, ID_MAX), 0);
	EXPECT_EQ(f.alloc(3, ID_MAX), 3);
}

KTEST(ida, destroy_releases_every_id)
{
	ida_fixture f;
	for (int i = 0; i < 3000; i++)
		ASSERT_EQ(f.alloc(0, ID_MAX), i);
	ASSERT_EQ(f.alloc(1 << 29, ID_MAX), 1 << 29);
	ida_destroy(&f.ida);
	EXPECT_TRUE(f.empty());
	EXPECT_EQ(f.alloc(0, ID_MAX), 0);
	EXPECT_EQ(f.alloc(1 << 29, ID_MAX), 1 << 29);
}
