/*
 * The radix tree: insertion, lookup and deletion with the tree's shape
 * checked after each step (counts, links, tag summaries, shrinking),
 * tags and tagged walks, gang lookups, replacement, and preloading for
 * insertions under a spinlock.
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/percpu.h>
#include <tovek/radix-tree.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>

DECLARE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

constexpr unsigned long MAX_INDEX = ~0UL;

/* A distinct value entry for every index the tests use. */
void *item(unsigned long index)
{
	return xa_mk_value(index & ((1UL << 62) - 1));
}

struct xa_node *node_of(const void *entry)
{
	return reinterpret_cast<struct xa_node *>(reinterpret_cast<unsigned long>(entry) - RADIX_TREE_INTERNAL_NODE);
}

/*
 * Checks one subtree: links, shift, count and nr_values against the
 * slots, tag bits of inner nodes against their children, tags only on
 * present slots. Sets tagged[t] when any slot of node carries tag t.
 */
bool check_node(const struct xa_node *node, const struct xa_node *parent, unsigned int offset,
		unsigned int shift, bool tagged[RADIX_TREE_MAX_TAGS])
{
	if (node->parent != parent || node->offset != offset || node->shift != shift)
		return false;
	unsigned int count = 0, values = 0;
	for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
		void *entry = node->slots[i];
		if (entry)
			count++;
		if (xa_is_value(entry))
			values++;
		bool child_tagged[RADIX_TREE_MAX_TAGS] = {};
		if (node->shift) {
			if (entry && !radix_tree_is_internal_node(entry))
				return false;
			if (entry && !check_node(node_of(entry), node, i, shift - RADIX_TREE_MAP_SHIFT, child_tagged))
				return false;
		}
		for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++) {
			bool bit = (node->tags[t][0] >> i) & 1;
			if (bit && !entry)
				return false;
			if (node->shift && bit != child_tagged[t])
				return false;
		}
	}
	for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++)
		tagged[t] = node->tags[t][0] != 0;
	return count && count == node->count && values == node->nr_values;
}

/* The whole tree; shrunk asks that no root node could have been moved up after a deletion. */
bool check_tree(const struct xarray *root, bool shrunk)
{
	void *head = root->xa_head;
	bool tagged[RADIX_TREE_MAX_TAGS] = {};
	if (radix_tree_is_internal_node(head)) {
		const struct xa_node *top = node_of(head);
		if (!check_node(top, nullptr, 0, top->shift, tagged))
			return false;
		if (shrunk && top->count == 1 && top->slots[0])
			return false;
	} else if (head) {
		return true; // an item's tags are the root summaries themselves
	}
	for (unsigned int t = 0; t < RADIX_TREE_MAX_TAGS; t++)
		if (tagged[t] != !!radix_tree_tagged(root, t))
			return false;
	return true;
}

/* A tree that empties itself at the end of a case, checking it on the way out. */
struct tree_fixture {
	struct xarray root;
	explicit tree_fixture(gfp_t gfp = GFP_KERNEL) { INIT_RADIX_TREE(&root, gfp); }
	~tree_fixture()
	{
		struct radix_tree_iter iter;
		void **slot;
		radix_tree_for_each_slot(slot, &root, &iter, 0)
			radix_tree_iter_delete(&root, &iter, slot);
		rcu_barrier();
	}
	int insert(unsigned long index) { return radix_tree_insert(&root, index, item(index)); }
};

unsigned int top_shift(const struct xarray *root)
{
	return node_of(root->xa_head)->shift;
}

struct radix_tree_preload *reserve(void)
{
	return this_cpu_ptr(&radix_tree_preloads);
}

} // namespace

/* Each index goes in, is found, refuses a second item, and leaves the tree sound. */
static const unsigned long insert_indices[] = { 0, 1, 5, 63, 64, 4095, 4096, 1UL << 40, MAX_INDEX };

KTEST_TABLE(radix_tree, insert_then_duplicate_is_eexist, insert_indices, index)
{
	tree_fixture tree;
	EXPECT_EQ(tree.insert(index), 0);
	EXPECT_EQ(radix_tree_insert(&tree.root, index, item(7)), -EEXIST);
	EXPECT_EQ(radix_tree_lookup(&tree.root, index), item(index));
	EXPECT_EQ(radix_tree_lookup(&tree.root, index ^ 1), nullptr);
	EXPECT_TRUE(check_tree(&tree.root, false));
	if (index == 0)
		EXPECT_EQ(tree.root.xa_head, item(0)); // no node for index 0 alone
	else
		EXPECT_TRUE(radix_tree_is_internal_node(tree.root.xa_head));
}

KTEST(radix_tree, insert_under_an_item_in_the_root_moves_it_into_a_leaf)
{
	tree_fixture tree;
	static long pointee __aligned(8);
	ASSERT_EQ(radix_tree_insert(&tree.root, 0, &pointee), 0);
	ASSERT_EQ(tree.insert(1), 0);
	ASSERT_TRUE(radix_tree_is_internal_node(tree.root.xa_head));
	const struct xa_node *leaf = node_of(tree.root.xa_head);
	EXPECT_EQ(leaf->shift, 0);
	EXPECT_EQ(leaf->slots[0], &pointee);
	EXPECT_EQ(leaf->count, 2);
	EXPECT_EQ(leaf->nr_values, 1); // the pointer is no value entry
	EXPECT_EQ(radix_tree_lookup(&tree.root, 0), &pointee);
	EXPECT_TRUE(check_tree(&tree.root, false));
}

KTEST(radix_tree, deleting_shrinks_back_and_leaves_a_retry_for_readers)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(0), 0);
	ASSERT_EQ(tree.insert(64), 0);
	ASSERT_EQ(top_shift(&tree.root), 6u);
	const struct xa_node *top = node_of(tree.root.xa_head);
	ASSERT_TRUE(radix_tree_is_internal_node(top->slots[0]) && radix_tree_is_internal_node(top->slots[1]));

	/* A reader standing on the leaf of index 0 while the tree shrinks under it. */
	rcu_read_lock();
	const struct xa_node *old_leaf = node_of(top->slots[0]);
	EXPECT_EQ(radix_tree_delete(&tree.root, 64), item(64));
	EXPECT_EQ(tree.root.xa_head, item(0));
	EXPECT_EQ(READ_ONCE(old_leaf->slots[0]), RADIX_TREE_RETRY);
	rcu_read_unlock();
	rcu_barrier();

	EXPECT_EQ(radix_tree_lookup(&tree.root, 0), item(0));
	EXPECT_EQ(radix_tree_lookup(&tree.root, 64), nullptr);
	EXPECT_EQ(radix_tree_delete(&tree.root, 0), item(0));
	EXPECT_EQ(tree.root.xa_head, nullptr);
	EXPECT_EQ(radix_tree_delete(&tree.root, 0), nullptr);
}

KTEST(radix_tree, deletions_in_any_order_shrink_to_the_remaining_items)
{
	static const unsigned long indices[] = { 0, 3, 64, 70, 4096, 1UL << 30, MAX_INDEX - 1, MAX_INDEX };
	tree_fixture tree;
	for (unsigned long index : indices)
		ASSERT_EQ(tree.insert(index), 0);
	ASSERT_EQ(top_shift(&tree.root), 60u);

	/* Largest first: the tree must come down level by level until index 0 sits in the root. */
	for (size_t i = ARRAY_SIZE(indices); i-- > 1;) {
		EXPECT_EQ(radix_tree_delete(&tree.root, indices[i]), item(indices[i]));
		EXPECT_TRUE(check_tree(&tree.root, true));
		for (size_t j = 0; j < ARRAY_SIZE(indices); j++)
			EXPECT_EQ(radix_tree_lookup(&tree.root, indices[j]), j < i ? item(indices[j]) : nullptr);
	}
	EXPECT_EQ(tree.root.xa_head, item(0));
}

KTEST(radix_tree, delete_item_removes_only_the_expected_item)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(10), 0);
	EXPECT_EQ(radix_tree_delete_item(&tree.root, 10, item(11)), nullptr);
	EXPECT_EQ(radix_tree_lookup(&tree.root, 10), item(10));
	EXPECT_EQ(radix_tree_delete_item(&tree.root, 11, nullptr), nullptr);
	EXPECT_EQ(radix_tree_delete_item(&tree.root, 10, item(10)), item(10));
	EXPECT_EQ(tree.root.xa_head, nullptr);
}

KTEST(radix_tree, lookup_slot_and_node)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(0), 0);
	EXPECT_EQ(radix_tree_lookup_slot(&tree.root, 0), &tree.root.xa_head);
	EXPECT_EQ(radix_tree_lookup_slot(&tree.root, 1), nullptr);
	ASSERT_EQ(tree.insert(130), 0);

	struct xa_node *node = nullptr;
	void **slot = nullptr;
	EXPECT_EQ(__radix_tree_lookup(&tree.root, 130, &node, &slot), item(130));
	ASSERT_TRUE(node != nullptr);
	EXPECT_EQ(node->shift, 0);
	EXPECT_EQ(slot, &node->slots[130 & RADIX_TREE_MAP_MASK]);
	EXPECT_EQ(radix_tree_lookup_slot(&tree.root, 130), slot);
}

KTEST(radix_tree, tags_set_clear_and_propagate)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(5), 0);
	ASSERT_EQ(tree.insert(6), 0);
	ASSERT_EQ(tree.insert(64), 0);
	const struct xa_node *top = node_of(tree.root.xa_head);
	const struct xa_node *leaf = node_of(top->slots[0]);

	EXPECT_EQ(radix_tree_tag_set(&tree.root, 5, 1), item(5));
	EXPECT_EQ(leaf->tags[1][0], 1UL << 5);
	EXPECT_EQ(top->tags[1][0], 1UL);
	EXPECT_TRUE(radix_tree_tagged(&tree.root, 1));
	EXPECT_FALSE(radix_tree_tagged(&tree.root, 0));
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 5, 1), 1);
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 6, 1), 0);
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 5, 2), 0);
	EXPECT_TRUE(check_tree(&tree.root, false));

	/* A second tagged item in the leaf keeps the path tagged when the first is cleared. */
	radix_tree_tag_set(&tree.root, 6, 1);
	EXPECT_EQ(radix_tree_tag_clear(&tree.root, 5, 1), item(5));
	EXPECT_EQ(leaf->tags[1][0], 1UL << 6);
	EXPECT_EQ(top->tags[1][0], 1UL);
	EXPECT_TRUE(radix_tree_tagged(&tree.root, 1));

	EXPECT_EQ(radix_tree_tag_clear(&tree.root, 6, 1), item(6));
	EXPECT_EQ(leaf->tags[1][0], 0UL);
	EXPECT_EQ(top->tags[1][0], 0UL);
	EXPECT_FALSE(radix_tree_tagged(&tree.root, 1));
	EXPECT_EQ(radix_tree_tag_clear(&tree.root, 7, 1), nullptr);
	EXPECT_EQ(radix_tree_tag_clear(&tree.root, 1UL << 20, 1), nullptr);

	/* Deleting a tagged item takes its tags (and the summary) with it. */
	radix_tree_tag_set(&tree.root, 64, 2);
	EXPECT_EQ(top->tags[2][0], 2UL);
	EXPECT_EQ(radix_tree_delete(&tree.root, 64), item(64));
	EXPECT_FALSE(radix_tree_tagged(&tree.root, 2));
	EXPECT_TRUE(check_tree(&tree.root, true));
}

KTEST(radix_tree, tag_of_an_item_in_the_root_pointer_is_the_summary)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(0), 0);
	radix_tree_tag_set(&tree.root, 0, 0);
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 0, 0), 1);
	/* Growing the tree carries the tag down onto slot 0 of the new node. */
	ASSERT_EQ(tree.insert(1), 0);
	EXPECT_EQ(node_of(tree.root.xa_head)->tags[0][0], 1UL);
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 0, 0), 1);
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 1, 0), 0);
	/* And shrinking back keeps it at the root. */
	EXPECT_EQ(radix_tree_delete(&tree.root, 1), item(1));
	EXPECT_EQ(tree.root.xa_head, item(0));
	EXPECT_EQ(radix_tree_tag_get(&tree.root, 0, 0), 1);
	EXPECT_EQ(radix_tree_delete(&tree.root, 0), item(0));
	EXPECT_FALSE(radix_tree_tagged(&tree.root, 0));
}

KTEST(radix_tree, tagged_chunk_walk_visits_only_tagged_chunks)
{
	tree_fixture tree;
	static const unsigned long indices[] = { 3, 4, 70, 200 };
	for (unsigned long index : indices)
		ASSERT_EQ(tree.insert(index), 0);
	radix_tree_tag_set(&tree.root, 3, 0);
	radix_tree_tag_set(&tree.root, 70, 0);

	struct radix_tree_iter iter;
	radix_tree_iter_init(&iter, 0);
	unsigned flags = RADIX_TREE_ITER_TAGGED | 0;
	void **slot = radix_tree_next_chunk(&tree.root, &iter, flags);
	ASSERT_TRUE(slot != nullptr);
	EXPECT_EQ(iter.index, 3UL);
	EXPECT_EQ(iter.next_index, 64UL);
	EXPECT_EQ(iter.tags, 1UL);
	EXPECT_EQ(*slot, item(3));
	slot = radix_tree_next_chunk(&tree.root, &iter, flags);
	ASSERT_TRUE(slot != nullptr);
	EXPECT_EQ(iter.index, 70UL);
	EXPECT_EQ(iter.next_index, 128UL);
	EXPECT_EQ(iter.tags & 1, 1UL);
	EXPECT_EQ(*slot, item(70));
	EXPECT_EQ(radix_tree_next_chunk(&tree.root, &iter, flags), nullptr);
	/* No chunk at all for a tag nobody carries. */
	radix_tree_iter_init(&iter, 0);
	EXPECT_EQ(radix_tree_next_chunk(&tree.root, &iter, RADIX_TREE_ITER_TAGGED | 1), nullptr);
}

namespace {

/* Items of the gang fixture; every third one carries tag 1. */
constexpr unsigned long gang_indices[] = { 0, 1, 2, 63, 64, 65, 4000, 4096, 1UL << 33, MAX_INDEX };

struct gang_case {
	unsigned long first;
	unsigned int max_items;
	bool tagged;
	unsigned int expect;
	unsigned long first_found;
};

} // namespace

static const struct gang_case gang_cases[] = {
	{ 0, 0, false, 0, 0 },
	{ 0, 100, false, 10, 0 },
	{ 0, 3, false, 3, 0 },
	{ 3, 2, false, 2, 63 },
	{ 66, 100, false, 4, 4000 },
	{ MAX_INDEX, 5, false, 1, MAX_INDEX },
	{ 0, 0, true, 0, 0 },
	{ 0, 100, true, 4, 0 },
	{ 1, 100, true, 3, 63 },
	{ 4001, 100, true, 1, MAX_INDEX },
};

KTEST_TABLE(radix_tree, gang_lookups_return_items_in_order, gang_cases, c)
{
	tree_fixture tree;
	for (size_t i = 0; i < ARRAY_SIZE(gang_indices); i++) {
		ASSERT_EQ(tree.insert(gang_indices[i]), 0);
		if (i % 3 == 0)
			radix_tree_tag_set(&tree.root, gang_indices[i], 1);
	}

	void *results[16] = {};
	void **slots[16] = {};
	unsigned int n = c.tagged ? radix_tree_gang_lookup_tag(&tree.root, results, c.first, c.max_items, 1)
				  : radix_tree_gang_lookup(&tree.root, results, c.first, c.max_items);
	ASSERT_EQ(n, c.expect);
	if (n)
		EXPECT_EQ(results[0], item(c.first_found));

	/* The results follow the index order of the fixture, tagged ones only when asked. */
	size_t k = 0;
	for (size_t i = 0; i < ARRAY_SIZE(gang_indices) && k < n; i++) {
		if (gang_indices[i] < c.first || (c.tagged && i % 3))
			continue;
		EXPECT_EQ(results[k], item(gang_indices[i]));
		k++;
	}
	EXPECT_EQ(k, n);

	if (c.tagged) {
		EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&tree.root, slots, c.first, c.max_items, 1), n);
		for (unsigned int i = 0; i < n; i++)
			EXPECT_EQ(*slots[i], results[i]);
	}
}

KTEST(radix_tree, gang_lookup_beyond_the_tree_finds_nothing)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(5), 0);
	void *results[4];
	EXPECT_EQ(radix_tree_gang_lookup(&tree.root, results, 64, 4), 0u);
	EXPECT_EQ(radix_tree_gang_lookup(&tree.root, results, MAX_INDEX, 4), 0u);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&tree.root, results, 0, 4, 0), 0u);
}

KTEST(radix_tree, contiguous_walk_stops_at_the_first_hole)
{
	tree_fixture tree;
	for (unsigned long index = 60; index < 70; index++)
		if (index != 67)
			ASSERT_EQ(tree.insert(index), 0);

	struct radix_tree_iter iter;
	void **slot;
	unsigned long expected = 60, seen = 0;
	radix_tree_for_each_contig(slot, &tree.root, &iter, 60) {
		EXPECT_EQ(iter.index, expected);
		EXPECT_EQ(*slot, item(expected));
		expected++;
		seen++;
	}
	EXPECT_EQ(seen, 7ul); // 60 to 66, across the leaf boundary at 64
	unsigned long none = 0;
	radix_tree_for_each_contig(slot, &tree.root, &iter, 59)
		none++;
	EXPECT_EQ(none, 0ul);
}

KTEST(radix_tree, resume_after_the_largest_index_ends_the_walk)
{
	tree_fixture tree;
	ASSERT_EQ(tree.insert(1), 0);
	ASSERT_EQ(tree.insert(MAX_INDEX), 0);

	struct radix_tree_iter iter;
	void **slot;
	unsigned long visits = 0, last = 0;
	radix_tree_for_each_slot(slot, &tree.root, &iter, 0) {
		last = iter.index;
		if (++visits > 2)
			break; // started over: the fault this case catches
		slot = radix_tree_iter_resume(slot, &iter);
	}
	EXPECT_EQ(visits, 2ul);
	EXPECT_EQ(last, MAX_INDEX);
}

KTEST(radix_tree, iter_delete_empties_the_tree_while_walking)
{
	tree_fixture tree;
	for (unsigned long index = 0; index < 300; index += 7)
		ASSERT_EQ(tree.insert(index), 0);
	for (unsigned long index = 0; index < 300; index += 14)
		radix_tree_tag_set(&tree.root, index, 2);

	struct radix_tree_iter iter;
	void **slot;
	unsigned long seen = 0, expected = 0;
	radix_tree_for_each_tagged(slot, &tree.root, &iter, 0, 2) {
		EXPECT_EQ(iter.index, expected);
		expected += 14;
		seen++;
		radix_tree_iter_delete(&tree.root, &iter, slot);
	}
	EXPECT_EQ(seen, 22ul);
	EXPECT_FALSE(radix_tree_tagged(&tree.root, 2));
	EXPECT_TRUE(check_tree(&tree.root, true));

	radix_tree_for_each_slot(slot, &tree.root, &iter, 0)
		radix_tree_iter_delete(&tree.root, &iter, slot);
	EXPECT_EQ(tree.root.xa_head, nullptr);
}

KTEST(radix_tree, replace_keeps_counts_and_frees_an_emptied_node)
{
	tree_fixture tree;
	static long pointee __aligned(8);
	ASSERT_EQ(tree.insert(0), 0);
	radix_tree_replace_slot(&tree.root, &tree.root.xa_head, &pointee);
	EXPECT_EQ(radix_tree_lookup(&tree.root, 0), &pointee);

	ASSERT_EQ(tree.insert(70), 0);
	struct xa_node *node;
	void **slot;
	ASSERT_EQ(__radix_tree_lookup(&tree.root, 70, &node, &slot), item(70));
	__radix_tree_replace(&tree.root, node, slot, &pointee);
	EXPECT_EQ(node->nr_values, 0);
	EXPECT_EQ(node->count, 1);
	EXPECT_TRUE(check_tree(&tree.root, false));

	/* NULL through a slot is a deletion: the leaf goes and the tree shrinks. */
	__radix_tree_replace(&tree.root, node, slot, nullptr);
	EXPECT_EQ(tree.root.xa_head, &pointee);
	EXPECT_EQ(radix_tree_lookup(&tree.root, 70), nullptr);

	ASSERT_EQ(tree.insert(1), 0);
	struct radix_tree_iter iter;
	radix_tree_for_each_slot(slot, &tree.root, &iter, 1)
		radix_tree_iter_replace(&tree.root, &iter, slot, item(100));
	EXPECT_EQ(radix_tree_lookup(&tree.root, 1), item(100));
	EXPECT_TRUE(check_tree(&tree.root, false));
}

KTEST(radix_tree, preload_then_atomic_insert_under_a_spinlock)
{
	DEFINE_SPINLOCK(lock);
	tree_fixture tree(GFP_ATOMIC);
	radix_tree_cpu_dead(smp_processor_id());
	ASSERT_EQ(reserve()->nr, 0u);

	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(reserve()->nr, static_cast<unsigned int>(RADIX_TREE_PRELOAD_SIZE));
	{
		spin_guard g(&lock);
		/* Two full-depth paths: every node the reserve could be asked for. */
		EXPECT_EQ(tree.insert(MAX_INDEX), 0);
		EXPECT_EQ(tree.insert(0), 0);
		EXPECT_EQ(tree.insert(1UL << 59), 0);
	}
	radix_tree_preload_end();
	EXPECT_EQ(radix_tree_lookup(&tree.root, MAX_INDEX), item(MAX_INDEX));
	EXPECT_EQ(radix_tree_lookup(&tree.root, 1UL << 59), item(1UL << 59));
	EXPECT_EQ(top_shift(&tree.root), 60u);
	EXPECT_TRUE(check_tree(&tree.root, false));

	/* A full reserve is not filled twice; a dead CPU's reserve is returned. */
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(reserve()->nr, static_cast<unsigned int>(RADIX_TREE_PRELOAD_SIZE));
	EXPECT_EQ(radix_tree_cpu_dead(smp_processor_id()), 0);
	EXPECT_EQ(reserve()->nr, 0u);
	EXPECT_EQ(reserve()->nodes, nullptr);
}

KTEST(radix_tree, maybe_preload_fills_only_when_it_may_sleep)
{
	radix_tree_cpu_dead(smp_processor_id());
	EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
	EXPECT_EQ(reserve()->nr, 0u);
	EXPECT_EQ(radix_tree_maybe_preload(GFP_KERNEL), 0);
	EXPECT_EQ(reserve()->nr, static_cast<unsigned int>(RADIX_TREE_PRELOAD_SIZE));
	radix_tree_cpu_dead(smp_processor_id());

	/* A preload that may not sleep is a caller's mistake: it warns and still fills. */
	generic_bug_clear_once();
	ktest_capture_start();
	int ret = radix_tree_preload(GFP_ATOMIC);
	ktest_capture_stop();
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 1);
	EXPECT_EQ(reserve()->nr, static_cast<unsigned int>(RADIX_TREE_PRELOAD_SIZE));
	radix_tree_cpu_dead(smp_processor_id());
}
