/*
 * The XArray's entries, walk, stores, marks and node memory: where entries
 * land in the tree, how it grows and shrinks, what the normal interface
 * refuses, and that nodes leave only through RCU.
 */
#include <tovek/bug.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/rcupdate.h>
#include <tovek/xarray.h>

#include "../xarray_internal.h"
#include "xarray_fixture.h"

using namespace xa_test;

namespace {

struct xarray *const HANDED_TO_RCU = reinterpret_cast<struct xarray *>(1UL);

/* Every node of a subtree, parents before children. */
unsigned int collect_nodes(struct xa_node *node, struct xa_node **out, unsigned int n, unsigned int max)
{
	if (n < max)
		out[n++] = node;
	if (!node->shift)
		return n;
	for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
		if (struct xa_node *c = child(node, i))
			n = collect_nodes(c, out, n, max);
	}
	return n;
}

unsigned int update_calls;
void count_update(struct xa_node *)
{
	update_calls++;
}

} // namespace

/* --------------------------------------------------------- entry encoding */

static const struct {
	unsigned long word;
	bool value, internal, sibling, retry, zero, node, err, advanced;
} entry_kinds[] = {
	{ 0x1, true, false, false, false, false, false, false, false },              // value 0
	{ ~0UL, true, false, false, false, false, false, false, false },             // value 2^63 - 1
	{ 0xffff800000100000UL, false, false, false, false, false, false, false, false }, // pointer
	{ 0x2, false, true, true, false, false, false, false, true },                // sibling of slot 0
	{ 0xfa, false, true, true, false, false, false, false, true },               // sibling of slot 62
	{ 0x402, false, true, false, true, false, false, false, true },              // retry
	{ 0x406, false, true, false, false, true, false, false, false },             // zero
	{ 0x1002 + 0x1000, false, true, false, false, false, true, false, false },   // node
	{ 0xffffffffffffffd2UL, false, true, false, false, false, true, true, false }, // -ENOMEM
	{ 0xffffffffffffc006UL, false, true, false, false, false, true, true, false }, // -4095
	{ 0xffffffffffffc002UL, false, true, false, false, false, true, false, false }, // -4096 is no error
};

KTEST_TABLE(xarray, entry_kinds_follow_the_low_bits, entry_kinds, c)
{
	void *e = reinterpret_cast<void *>(c.word);
	EXPECT_EQ(xa_is_value(e), c.value);
	EXPECT_EQ(xa_is_internal(e), c.internal);
	EXPECT_EQ(xa_is_sibling(e), c.sibling);
	EXPECT_EQ(xa_is_retry(e), c.retry);
	EXPECT_EQ(xa_is_zero(e), c.zero);
	EXPECT_EQ(xa_is_node(e), c.node);
	EXPECT_EQ(xa_is_err(e), c.err);
	EXPECT_EQ(xa_is_advanced(e), c.advanced);
}

KTEST(xarray, values_and_errors_round_trip)
{
	static const unsigned long values[] = { 0, 1, 12345, 1UL << 62, (1UL << 63) - 1 };
	for (unsigned long v : values) {
		EXPECT_TRUE(xa_is_value(xa_mk_value(v)));
		EXPECT_EQ(xa_to_value(xa_mk_value(v)), v);
	}
	EXPECT_EQ(reinterpret_cast<unsigned long>(XA_ERROR(-ENOMEM)), 0xffffffffffffffd2UL);
	EXPECT_EQ(reinterpret_cast<unsigned long>(XA_ERROR(-EBUSY)), 0xffffffffffffffc2UL);
	EXPECT_EQ(reinterpret_cast<unsigned long>(XA_ERROR(-EINVAL)), 0xffffffffffffffaaUL);
	EXPECT_EQ(xa_err(XA_ERROR(-ENOMEM)), -ENOMEM);
	EXPECT_EQ(xa_err(XA_ERROR(-4095)), -4095);
	EXPECT_EQ(xa_err(item(1)), 0);
	EXPECT_EQ(xa_err(xa_mk_value(7)), 0);

	ktest_capture_start();
	(void)xa_mk_value(static_cast<unsigned long>(-1L));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
}

/* ------------------------------------------------------- growth and shrink */

KTEST(xarray, index_zero_needs_no_node_and_index_one_makes_a_leaf_root)
{
	array a;
	EXPECT_TRUE(store(&a.xa, 0, item(0)) == nullptr);
	EXPECT_TRUE(a.xa.xa_head == item(0));

	EXPECT_TRUE(store(&a.xa, 1, item(1)) == nullptr);
	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->shift, 0);
	EXPECT_EQ(r->count, 2);
	EXPECT_TRUE(r->slots[0] == item(0) && r->slots[1] == item(1));
	EXPECT_TRUE(r->parent == nullptr && r->array == &a.xa);
	EXPECT_TRUE(xa_load(&a.xa, 0) == item(0));
	EXPECT_TRUE(xa_load(&a.xa, 1) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 2) == nullptr);
	EXPECT_TRUE(xa_load(&a.xa, 64) == nullptr);
}

KTEST(xarray, store_at_64_builds_two_levels_and_erase_shrinks_back)
{
	array a;
	store(&a.xa, 0, item(0));
	EXPECT_TRUE(store(&a.xa, 64, item(64)) == nullptr);

	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->shift, 6);
	EXPECT_EQ(r->count, 2);
	struct xa_node *low = child(r, 0), *high = child(r, 1);
	ASSERT_TRUE(low != nullptr && high != nullptr);
	EXPECT_TRUE(low->shift == 0 && low->offset == 0 && low->parent == r && low->count == 1);
	EXPECT_TRUE(high->shift == 0 && high->offset == 1 && high->parent == r && high->count == 1);
	EXPECT_TRUE(low->slots[0] == item(0));
	EXPECT_TRUE(high->slots[0] == item(64));
	EXPECT_TRUE(xa_load(&a.xa, 64) == item(64));
	EXPECT_TRUE(xa_load(&a.xa, 63) == nullptr);
	EXPECT_TRUE(xa_load(&a.xa, 4096) == nullptr);

	/* A reader standing on the old leaf root, held across the erase. */
	rcu_read_lock();
	XA_STATE(reader, &a.xa, 0);
	EXPECT_TRUE(xas_load(&reader) == item(0));
	EXPECT_TRUE(reader.xa_node == low);

	EXPECT_TRUE(xa_erase(&a.xa, 64) == item(64));
	EXPECT_TRUE(a.xa.xa_head == item(0));
	/* All three nodes went to RCU, still readable; the shrunk leaf says "walk again". */
	EXPECT_TRUE(high->array == HANDED_TO_RCU);
	EXPECT_TRUE(r->array == HANDED_TO_RCU);
	EXPECT_TRUE(low->array == HANDED_TO_RCU);
	EXPECT_TRUE(xas_reload(&reader) == XA_RETRY_ENTRY);
	EXPECT_TRUE(xas_retry(&reader, XA_RETRY_ENTRY));
	EXPECT_TRUE(xas_load(&reader) == item(0));
	EXPECT_TRUE(reader.xa_node == nullptr);
	rcu_read_unlock();
	rcu_barrier();

	EXPECT_TRUE(xa_erase(&a.xa, 0) == item(0));
	EXPECT_TRUE(xa_empty(&a.xa));
}

KTEST(xarray, erasing_every_entry_empties_the_array)
{
	static const unsigned long indices[] = { 0, 5, 63, 64, 4095, 4096, 1UL << 30, ~0UL };
	array a;
	for (unsigned long i : indices)
		EXPECT_TRUE(store(&a.xa, i, item(i)) == nullptr);
	EXPECT_EQ(root(&a.xa)->shift, 60);
	for (unsigned long i : indices)
		EXPECT_TRUE(xa_load(&a.xa, i) == item(i));
	EXPECT_TRUE(xa_load(&a.xa, 6) == nullptr);
	EXPECT_TRUE(xa_load(&a.xa, ~0UL - 1) == nullptr);
	for (unsigned long i : indices)
		EXPECT_TRUE(xa_erase(&a.xa, i) == item(i));
	EXPECT_TRUE(xa_empty(&a.xa));
	EXPECT_TRUE(xa_erase(&a.xa, 5) == nullptr);
}

KTEST(xarray, value_entries_are_counted_per_node)
{
	array a;
	store(&a.xa, 1, xa_mk_value(100));
	store(&a.xa, 2, xa_mk_value(200));
	store(&a.xa, 3, item(3));
	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->count, 3);
	EXPECT_EQ(r->nr_values, 2);
	EXPECT_EQ(xa_to_value(xa_load(&a.xa, 2)), 200UL);

	EXPECT_TRUE(store(&a.xa, 2, item(2)) == xa_mk_value(200));
	EXPECT_EQ(r->nr_values, 1);
	EXPECT_TRUE(store(&a.xa, 3, xa_mk_value(3)) == item(3));
	EXPECT_EQ(r->nr_values, 2);
	xa_erase(&a.xa, 1);
	EXPECT_EQ(r->count, 2);
	EXPECT_EQ(r->nr_values, 1);
}

/* ---------------------------------------------- what the normal interface refuses */

KTEST(xarray, advanced_entries_are_refused_with_one_warning_per_site)
{
	array a;
	generic_bug_clear_once();
	ktest_capture_start();
	EXPECT_TRUE(store(&a.xa, 1, XA_RETRY_ENTRY) == XA_ERROR(-EINVAL));
	EXPECT_TRUE(store(&a.xa, 1, xa_mk_sibling(3)) == XA_ERROR(-EINVAL));
	EXPECT_EQ(xa_insert(&a.xa, 1, XA_RETRY_ENTRY, GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(xa_cmpxchg(&a.xa, 1, nullptr, xa_mk_sibling(0), GFP_KERNEL) == XA_ERROR(-EINVAL));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 3);
	EXPECT_TRUE(xa_empty(&a.xa));
}

KTEST(xarray, insert_and_cmpxchg_only_replace_what_they_expect)
{
	array a;
	EXPECT_EQ(xa_insert(&a.xa, 10, item(10), GFP_KERNEL), 0);
	EXPECT_EQ(xa_insert(&a.xa, 10, item(11), GFP_KERNEL), -EBUSY);
	EXPECT_TRUE(xa_load(&a.xa, 10) == item(10));

	/* A mismatch stores nothing and reports what is there. */
	EXPECT_TRUE(xa_cmpxchg(&a.xa, 10, item(1), item(12), GFP_KERNEL) == item(10));
	EXPECT_TRUE(xa_load(&a.xa, 10) == item(10));
	EXPECT_TRUE(xa_cmpxchg(&a.xa, 10, item(10), item(12), GFP_KERNEL) == item(10));
	EXPECT_TRUE(xa_load(&a.xa, 10) == item(12));

	/* A reservation occupies the index but reads NULL. */
	EXPECT_EQ(xa_reserve(&a.xa, 20, GFP_KERNEL), 0);
	EXPECT_TRUE(xa_load(&a.xa, 20) == nullptr);
	EXPECT_EQ(xa_insert(&a.xa, 20, item(20), GFP_KERNEL), -EBUSY);
	xa_release(&a.xa, 20);
	EXPECT_EQ(xa_insert(&a.xa, 20, nullptr, GFP_KERNEL), 0);
	EXPECT_TRUE(xa_load(&a.xa, 20) == nullptr);
	EXPECT_EQ(xa_insert(&a.xa, 20, item(20), GFP_KERNEL), -EBUSY);
}

KTEST(xarray, null_stored_in_allocating_array_keeps_the_index)
{
	array a(XA_FLAGS_ALLOC);
	u32 id = 0;
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(0), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
	EXPECT_TRUE(store(&a.xa, 0, nullptr) == item(0));
	EXPECT_TRUE(xa_load(&a.xa, 0) == nullptr);
	EXPECT_EQ(xa_insert(&a.xa, 0, item(1), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);

	EXPECT_TRUE(xa_erase(&a.xa, 0) == nullptr);
	EXPECT_EQ(xa_alloc(&a.xa, &id, item(2), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0u);
}

/* ------------------------------------------------------------------ marks */

KTEST(xarray, marks_propagate_up_and_clear_only_when_unused)
{
	array a;
	store(&a.xa, 1, item(1));
	store(&a.xa, 70, item(70));
	store(&a.xa, 5000, item(5000));
	struct xa_node *r = root(&a.xa);
	ASSERT_EQ(r->shift, 12);
	struct xa_node *mid = child(r, 0);
	struct xa_node *leaf70 = child(mid, 1);
	ASSERT_TRUE(leaf70 != nullptr);

	xa_set_mark(&a.xa, 70, XA_MARK_1);
	EXPECT_TRUE(xa_get_mark(&a.xa, 70, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&a.xa, 71, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&a.xa, 1, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&a.xa, 70, XA_MARK_2));
	EXPECT_EQ(leaf70->marks[XA_MARK_1][0], 1UL << 6);
	EXPECT_EQ(mid->marks[XA_MARK_1][0], 1UL << 1);
	EXPECT_EQ(r->marks[XA_MARK_1][0], 1UL << 0);
	EXPECT_TRUE(xa_marked(&a.xa, XA_MARK_1));
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_2));

	xa_set_mark(&a.xa, 1, XA_MARK_1);
	xa_clear_mark(&a.xa, 70, XA_MARK_1);
	EXPECT_FALSE(xa_get_mark(&a.xa, 70, XA_MARK_1));
	EXPECT_EQ(mid->marks[XA_MARK_1][0], 1UL << 0);
	EXPECT_EQ(r->marks[XA_MARK_1][0], 1UL << 0);
	EXPECT_TRUE(xa_marked(&a.xa, XA_MARK_1));

	xa_clear_mark(&a.xa, 1, XA_MARK_1);
	EXPECT_EQ(r->marks[XA_MARK_1][0], 0UL);
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_1));

	/* Nothing to mark at an empty index. */
	xa_set_mark(&a.xa, 71, XA_MARK_0);
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_0));
}

KTEST(xarray, erased_entry_leaves_no_mark_behind)
{
	array a;
	store(&a.xa, 3, item(3));
	store(&a.xa, 4, item(4));
	xa_set_mark(&a.xa, 3, XA_MARK_2);
	xa_erase(&a.xa, 3);
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_2));
	EXPECT_EQ(root(&a.xa)->marks[XA_MARK_2][0], 0UL);
	store(&a.xa, 3, item(33));
	EXPECT_FALSE(xa_get_mark(&a.xa, 3, XA_MARK_2));
}

KTEST(xarray, head_entry_mark_lives_in_the_summary_and_survives_growth)
{
	array a;
	store(&a.xa, 0, item(0));
	xa_set_mark(&a.xa, 0, XA_MARK_2);
	EXPECT_TRUE(xa_marked(&a.xa, XA_MARK_2));
	EXPECT_TRUE(xa_get_mark(&a.xa, 0, XA_MARK_2));
	EXPECT_FALSE(xa_get_mark(&a.xa, 1, XA_MARK_2));

	store(&a.xa, 4096, item(1));
	EXPECT_TRUE(xa_get_mark(&a.xa, 0, XA_MARK_2));
	EXPECT_FALSE(xa_get_mark(&a.xa, 4096, XA_MARK_2));
	xa_erase(&a.xa, 4096);
	EXPECT_TRUE(a.xa.xa_head == item(0));
	EXPECT_TRUE(xa_get_mark(&a.xa, 0, XA_MARK_2));
}

KTEST(xarray, free_mark_covers_every_empty_slot_of_an_allocating_array)
{
	array a(XA_FLAGS_ALLOC);
	store(&a.xa, 70, item(70));
	struct xa_node *r = root(&a.xa);
	ASSERT_EQ(r->shift, 6);
	struct xa_node *leaf = child(r, 1);
	EXPECT_EQ(r->marks[XA_FREE_MARK][0], ~0UL);
	EXPECT_EQ(leaf->marks[XA_FREE_MARK][0], ~(1UL << 6));

	for (unsigned long i = 64; i < 128; i++)
		store(&a.xa, i, item(i));
	EXPECT_EQ(leaf->marks[XA_FREE_MARK][0], 0UL);
	EXPECT_EQ(r->marks[XA_FREE_MARK][0], ~(1UL << 1));
	EXPECT_TRUE(xa_marked(&a.xa, XA_FREE_MARK));

	xa_erase(&a.xa, 100);
	EXPECT_EQ(leaf->marks[XA_FREE_MARK][0], 1UL << 36);
	EXPECT_EQ(r->marks[XA_FREE_MARK][0], ~0UL);
}

KTEST(xarray, array_counting_index_zero_busy_shrinks_back_to_its_initial_flags)
{
	array a(XA_FLAGS_ALLOC1);
	store(&a.xa, 5, item(5));
	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_TRUE(xa_is_zero(r->slots[0]));
	EXPECT_FALSE(test_bit(0, r->marks[XA_FREE_MARK]));
	EXPECT_TRUE(xa_load(&a.xa, 0) == nullptr);

	xa_erase(&a.xa, 5);
	EXPECT_TRUE(a.xa.xa_head == nullptr);
	EXPECT_EQ(a.xa.xa_flags, XA_FLAGS_ALLOC1);
}

/* ------------------------------------------------ multi-index and node removal */

KTEST(xarray, order_7_store_fills_a_canonical_slot_and_a_sibling)
{
	array a;
	EXPECT_TRUE(store_order(&a.xa, 200, 7, item(1)) == nullptr);
	struct xa_node *r = root(&a.xa);
	ASSERT_TRUE(r != nullptr);
	EXPECT_EQ(r->shift, 6);
	EXPECT_EQ(r->count, 2);
	EXPECT_TRUE(r->slots[2] == item(1));
	EXPECT_TRUE(r->slots[3] == xa_mk_sibling(2));
	EXPECT_TRUE(xa_load(&a.xa, 128) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 255) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 127) == nullptr);
	EXPECT_TRUE(xa_load(&a.xa, 256) == nullptr);

	xa_set_mark(&a.xa, 250, XA_MARK_1);
	EXPECT_EQ(r->marks[XA_MARK_1][0], 1UL << 2);
	EXPECT_TRUE(xa_get_mark(&a.xa, 130, XA_MARK_1));

	/* Erasing any index of it erases all of it. */
	EXPECT_TRUE(xa_erase(&a.xa, 150) == item(1));
	EXPECT_TRUE(xa_load(&a.xa, 250) == nullptr);
	EXPECT_TRUE(xa_empty(&a.xa));
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_1));
}

KTEST(xarray, multi_slot_store_gathers_marks_on_its_canonical_slot)
{
	array a;
	store(&a.xa, 20, item(20));
	store(&a.xa, 40, item(40));
	xa_set_mark(&a.xa, 20, XA_MARK_1);
	store_order(&a.xa, 16, 4, item(1));

	struct xa_node *r = root(&a.xa);
	EXPECT_EQ(r->count, 17);
	EXPECT_EQ(r->marks[XA_MARK_1][0], 1UL << 16);
	EXPECT_TRUE(xa_get_mark(&a.xa, 31, XA_MARK_1));
	xa_clear_mark(&a.xa, 25, XA_MARK_1);
	EXPECT_FALSE(xa_marked(&a.xa, XA_MARK_1));
	EXPECT_TRUE(xa_load(&a.xa, 40) == item(40));
}

KTEST(xarray, large_store_replaces_the_subtree_below_it)
{
	array a;
	store(&a.xa, 0, item(0));
	store(&a.xa, 64, item(64));
	store(&a.xa, 65, item(65));
	struct xa_node *leaf = child(root(&a.xa), 1);
	ASSERT_TRUE(leaf != nullptr);

	rcu_read_lock();
	/* What was there was a node, not an entry. */
	EXPECT_TRUE(xa_is_node(store_order(&a.xa, 64, 6, item(2))));
	EXPECT_TRUE(leaf->array == HANDED_TO_RCU);
	EXPECT_TRUE(leaf->slots[0] == XA_RETRY_ENTRY && leaf->slots[1] == XA_RETRY_ENTRY);
	rcu_read_unlock();
	rcu_barrier();

	EXPECT_TRUE(root(&a.xa)->slots[1] == item(2));
	EXPECT_TRUE(xa_load(&a.xa, 65) == item(2));
	EXPECT_TRUE(xa_load(&a.xa, 127) == item(2));
	EXPECT_TRUE(xa_load(&a.xa, 0) == item(0));
}

KTEST(xarray, delete_node_drops_its_entries_and_shrinks_the_tree)
{
	array a;
	store(&a.xa, 0, item(0));
	store(&a.xa, 64, item(64));
	store(&a.xa, 65, item(65));
	struct xa_node *leaf = child(root(&a.xa), 1);
	ASSERT_TRUE(leaf != nullptr);

	update_calls = 0;
	xa_lock(&a.xa);
	xa_delete_node(leaf, count_update);
	xa_unlock(&a.xa);
	EXPECT_TRUE(xa_load(&a.xa, 64) == nullptr);
	EXPECT_TRUE(xa_load(&a.xa, 65) == nullptr);
	EXPECT_TRUE(a.xa.xa_head == item(0));
	EXPECT_GE(update_calls, 3u);
}

/* ------------------------------------------------------------ node memory */

KTEST(xarray, destroy_hands_every_node_to_rcu)
{
	static const unsigned long indices[] = { 0, 1, 100, 5000, 1UL << 20, (1UL << 20) + 64, 1UL << 40 };
	array a;
	for (unsigned long i : indices)
		store(&a.xa, i, item(i));
	struct xa_node *nodes[32];
	unsigned int n = collect_nodes(root(&a.xa), nodes, 0, ARRAY_SIZE(nodes));
	ASSERT_TRUE(n > 10 && n < ARRAY_SIZE(nodes));

	rcu_read_lock();
	xa_destroy(&a.xa);
	EXPECT_TRUE(xa_empty(&a.xa));
	unsigned int handed = 0, stale = 0;
	for (unsigned int i = 0; i < n; i++) {
		handed += nodes[i]->array == HANDED_TO_RCU;
		for (void *slot : nodes[i]->slots)
			stale += slot && !xa_is_node(slot) && !xa_is_retry(slot);
	}
	rcu_read_unlock();
	rcu_barrier();
	EXPECT_EQ(handed, n);
	EXPECT_EQ(stale, 0u);
}

KTEST(xarray, destroy_restores_the_initial_free_summary)
{
	static const unsigned int flags[] = { 0, XA_FLAGS_ALLOC, XA_FLAGS_ALLOC1 };
	for (unsigned int f : flags) {
		array a(f);
		store(&a.xa, 0, item(0));
		store(&a.xa, 300, item(1));
		xa_set_mark(&a.xa, 300, XA_MARK_1);
		xa_destroy(&a.xa);
		EXPECT_EQ(a.xa.xa_flags, f);
		EXPECT_TRUE(xa_empty(&a.xa));
	}
}

KTEST(xarray, nomem_keeps_one_spare_that_the_next_store_uses)
{
	array a;
	XA_STATE(xas, &a.xa, 5);

	xas_set_err(&xas, -ENOMEM);
	EXPECT_TRUE(xas_store(&xas, item(5)) == nullptr);
	EXPECT_TRUE(xa_empty(&a.xa));
	ASSERT_TRUE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_TRUE(xas.xa_node == XAS_RESTART);
	struct xa_node *spare = xas.xa_alloc;
	ASSERT_TRUE(spare != nullptr);

	xas_lock(&xas);
	xas_store(&xas, item(5));
	xas_unlock(&xas);
	EXPECT_EQ(xas_error(&xas), 0);
	EXPECT_TRUE(root(&a.xa) == spare);
	EXPECT_TRUE(xas.xa_alloc == nullptr);
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_TRUE(xa_load(&a.xa, 5) == item(5));
}

KTEST(xarray, nomem_frees_unused_spares_and_ignores_other_errors)
{
	array a;
	XA_STATE(xas, &a.xa, 5);
	xas_set_err(&xas, -ENOMEM);
	ASSERT_TRUE(xas_nomem(&xas, GFP_KERNEL));
	/* The operation succeeded without the spare: the state must not keep it. */
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_TRUE(xas.xa_alloc == nullptr);

	xas_set_err(&xas, -EBUSY);
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(xas_error(&xas), -EBUSY);
}

KTEST(xarray, normal_interface_retakes_the_lock_around_a_sleeping_allocation)
{
	array a;
	XA_STATE(xas, &a.xa, 5);
	xas_lock(&xas);
	xas_set_err(&xas, -ENOMEM);
	EXPECT_TRUE(__xas_nomem(&xas, GFP_KERNEL));
	EXPECT_TRUE(spin_is_locked(&a.xa.xa_lock));
	xas_store(&xas, item(5));
	xas_unlock(&xas);
	EXPECT_TRUE(xa_load(&a.xa, 5) == item(5));
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));

	/* Without leave to sleep the lock is kept. */
	xas_set(&xas, 6);
	xas_lock(&xas);
	xas_set_err(&xas, -ENOMEM);
	EXPECT_TRUE(__xas_nomem(&xas, GFP_NOWAIT));
	xas_store(&xas, item(6));
	xas_unlock(&xas);
	EXPECT_TRUE(xa_load(&a.xa, 6) == item(6));
	EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
}
