/*
 * Multi-index entries: range stores built from aligned blocks, entry
 * orders, nodes prepared under a range, and splitting a large entry.
 */
#include <tovek/bug.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/rcupdate.h>
#include <tovek/xarray.h>

#include "xarray_fixture.h"

using namespace xa_test;

namespace {

/* Splits the entry of old_order at index into entries of new_order holding entry. */
int split(struct xarray *xa, unsigned long index, unsigned int old_order, unsigned int new_order, void *entry)
{
	XA_STATE_ORDER(xas, xa, index, new_order);
	xas_split_alloc(&xas, entry, old_order, GFP_KERNEL);
	if (xas_error(&xas))
		return xas_error(&xas);
	xas_lock(&xas);
	xas_split(&xas, entry, old_order);
	xas_unlock(&xas);
	int err = xas_error(&xas);
	xas_nomem(&xas, GFP_KERNEL);  // returns spares the split did not use
	return err;
}

} // namespace

KTEST(xarray_multi, range_0_127_is_one_entry_of_order_7)
{
	array a;
	EXPECT_TRUE(xa_store_range(&a.xa, 0, 127, item(1), GFP_KERNEL) == nullptr);
	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->shift, 6);
	EXPECT_EQ(r->count, 2);
	EXPECT_TRUE(r->slots[0] == item(1));
	EXPECT_TRUE(r->slots[1] == xa_mk_sibling(0));
	EXPECT_TRUE(xa_load(&a.xa, 100) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 128) == nullptr);
	EXPECT_EQ(xa_get_order(&a.xa, 100), 7);
}

/* Where a range's blocks begin, with the order each must have. */
static const struct {
	unsigned long first, last;
	struct { unsigned long index; int order; } probes[5];
} range_cases[] = {
	{ 5, 5, { { 5, 0 } } },
	{ 64, 127, { { 64, 6 }, { 127, 6 } } },
	{ 0, 191, { { 0, 7 }, { 127, 7 }, { 128, 6 }, { 191, 6 } } },
	{ 1, 62, { { 1, 0 }, { 2, 1 }, { 4, 2 }, { 32, 4 }, { 62, 0 } } },
	{ 100, 4200, { { 100, 2 }, { 128, 7 }, { 2048, 11 }, { 4096, 6 }, { 4199, 3 } } },
	{ 1UL << 32, (1UL << 33) - 1, { { 1UL << 32, 32 }, { (1UL << 33) - 1, 32 } } },
	{ 0, ~0UL, { { 0, 64 }, { 1UL << 63, 64 }, { ~0UL, 64 } } },
};

KTEST_TABLE(xarray_multi, range_store_uses_aligned_blocks, range_cases, c)
{
	array a;
	EXPECT_TRUE(xa_store_range(&a.xa, c.first, c.last, item(7), GFP_KERNEL) == nullptr);
	for (const auto &p : c.probes) {
		if (!p.index && !p.order && &p != &c.probes[0])
			break;
		EXPECT_TRUE(xa_load(&a.xa, p.index) == item(7));
		EXPECT_EQ(xa_get_order(&a.xa, p.index), p.order);
	}
	if (c.first)
		EXPECT_TRUE(xa_load(&a.xa, c.first - 1) == nullptr);
	if (c.last != ~0UL)
		EXPECT_TRUE(xa_load(&a.xa, c.last + 1) == nullptr);

	/* A NULL range erases it all again. */
	EXPECT_TRUE(xa_store_range(&a.xa, c.first, c.last, nullptr, GFP_KERNEL) == nullptr);
	EXPECT_TRUE(xa_empty(&a.xa));
}

KTEST(xarray_multi, range_store_refuses_bad_arguments)
{
	array a;
	generic_bug_clear_once();
	ktest_capture_start();
	EXPECT_TRUE(xa_store_range(&a.xa, 10, 9, item(1), GFP_KERNEL) == XA_ERROR(-EINVAL));
	EXPECT_EQ(ktest_capture_count("WARNING: "), 0);
	EXPECT_TRUE(xa_store_range(&a.xa, 0, 9, XA_ZERO_ENTRY, GFP_KERNEL) == XA_ERROR(-EINVAL));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_TRUE(xa_empty(&a.xa));

	EXPECT_TRUE(xa_store_range(&a.xa, 8, 15, xa_mk_value(3), GFP_KERNEL) == nullptr);
	EXPECT_EQ(xa_to_value(xa_load(&a.xa, 12)), 3UL);
	EXPECT_EQ(xa_get_order(&a.xa, 12), 3);
}

KTEST(xarray_multi, range_stored_in_allocating_array_is_not_free)
{
	array a(XA_FLAGS_ALLOC);
	EXPECT_TRUE(xa_store_range(&a.xa, 0, 127, item(1), GFP_KERNEL) == nullptr);
	u32 id;
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 128u);

	/* Erasing it frees all of its indices, not only the first. */
	xa_erase(&a.xa, 5);
	static const u32 freed[] = { 0, 1, 64 };
	for (u32 want : freed) {
		EXPECT_EQ(xa_alloc(&a.xa, &id, item(3), XA_LIMIT(want, 127), GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
}

KTEST(xarray_multi, order_of_single_and_missing_entries_is_zero)
{
	array a;
	EXPECT_EQ(xa_get_order(&a.xa, 0), 0);
	store(&a.xa, 0, item(0));
	EXPECT_EQ(xa_get_order(&a.xa, 0), 0);
	store(&a.xa, 70, item(70));
	EXPECT_EQ(xa_get_order(&a.xa, 70), 0);
	EXPECT_EQ(xa_get_order(&a.xa, 71), 0);
	EXPECT_EQ(xa_get_order(&a.xa, 1UL << 50), 0);
}

KTEST(xarray_multi, create_range_builds_leaves_from_the_last_down)
{
	array a;
	XA_STATE_ORDER(xas, &a.xa, 128, 7);
	xas_lock(&xas);
	xas_create_range(&xas);
	xas_unlock(&xas);
	ASSERT_EQ(xas_error(&xas), 0);

	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->shift, 6);
	EXPECT_EQ(r->count, 2);
	struct xa_node *second = child(r, 2), *third = child(r, 3);
	ASSERT_TRUE(second != nullptr && third != nullptr);
	EXPECT_EQ(second->shift, 0);
	EXPECT_EQ(third->shift, 0);
	EXPECT_EQ(xas.xa_index, 128UL);
	EXPECT_EQ(xas.xa_offset, 0);
	EXPECT_TRUE(xas.xa_node == second);

	/* The prepared range takes single entries without allocating. */
	for (unsigned long i = 128; i < 256; i++) {
		xas_set(&xas, i);
		xas_lock(&xas);
		xas_store(&xas, item(i));
		xas_unlock(&xas);
	}
	EXPECT_EQ(second->count, 64);
	EXPECT_EQ(third->count, 64);
}

KTEST(xarray_multi, split_one_level_down_keeps_entry_and_marks)
{
	array a;
	store_order(&a.xa, 128, 7, xa_mk_value(9));
	xa_set_mark(&a.xa, 128, XA_MARK_1);
	struct xa_node *r = root(&a.xa);
	EXPECT_EQ(r->nr_values, 2);

	ASSERT_EQ(split(&a.xa, 128, 7, 0, xa_mk_value(9)), 0);
	for (unsigned long i = 128; i < 256; i++) {
		EXPECT_TRUE(xa_load(&a.xa, i) == xa_mk_value(9));
		EXPECT_EQ(xa_get_order(&a.xa, i), 0);
		EXPECT_TRUE(xa_get_mark(&a.xa, i, XA_MARK_1));
	}
	EXPECT_TRUE(xa_load(&a.xa, 256) == nullptr);
	EXPECT_EQ(r->count, 2);
	EXPECT_EQ(r->nr_values, 0);
	struct xa_node *leaf = child(r, 3);
	ASSERT_TRUE(leaf != nullptr);
	EXPECT_TRUE(leaf->count == 64 && leaf->nr_values == 64 && leaf->offset == 3 && leaf->parent == r);

	xa_erase(&a.xa, 200);
	EXPECT_TRUE(xa_load(&a.xa, 199) == xa_mk_value(9));
	EXPECT_TRUE(xa_load(&a.xa, 200) == nullptr);
}

KTEST(xarray_multi, split_into_multi_index_entries_marks_only_their_first_slot)
{
	array a;
	store_order(&a.xa, 128, 7, item(1));
	xa_set_mark(&a.xa, 128, XA_MARK_2);
	ASSERT_EQ(split(&a.xa, 128, 7, 2, item(1)), 0);
	EXPECT_EQ(xa_get_order(&a.xa, 128), 2);
	EXPECT_EQ(xa_get_order(&a.xa, 255), 2);
	EXPECT_EQ(child(root(&a.xa), 2)->marks[XA_MARK_2][0], 0x1111111111111111UL);

	for (unsigned long i = 128; i < 256; i += 4)
		xa_clear_mark(&a.xa, i, XA_MARK_2);
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_2));
	EXPECT_EQ(root(&a.xa)->marks[XA_MARK_2][0], 0UL);
}

KTEST(xarray_multi, split_within_a_level_needs_no_nodes)
{
	array a;
	store_order(&a.xa, 16, 4, item(1));
	XA_STATE_ORDER(xas, &a.xa, 16, 1);
	xas_split_alloc(&xas, item(1), 4, GFP_KERNEL);
	EXPECT_TRUE(xas.xa_alloc == nullptr);
	EXPECT_EQ(xas_error(&xas), 0);
	xas_lock(&xas);
	xas_split(&xas, item(1), 4);
	xas_unlock(&xas);
	for (unsigned long i = 16; i < 32; i++) {
		EXPECT_TRUE(xa_load(&a.xa, i) == item(1));
		EXPECT_EQ(xa_get_order(&a.xa, i), 1);
	}
	EXPECT_EQ(root(&a.xa)->count, 16);
}

KTEST(xarray_multi, split_two_levels_down_is_refused)
{
	array a;
	store_order(&a.xa, 4096, 12, item(1));
	XA_STATE_ORDER(xas, &a.xa, 4096, 0);
	ktest_capture_start();
	xas_split_alloc(&xas, item(1), 12, GFP_KERNEL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(xas_error(&xas), -ENOMEM);
	EXPECT_TRUE(xas.xa_alloc == nullptr);
	EXPECT_EQ(xa_get_order(&a.xa, 5000), 12);
}
