/* Red-black trees, interval trees and timer queues. */
#include <tovek/interval_tree.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/rbtree_augmented.h>
#include <tovek/string.h>
#include <tovek/timerqueue.h>

namespace {

/* A small LCG: the same sequence on every boot, so a failure repeats. */
struct lcg {
	u64 state;
	unsigned long next(unsigned long bound)
	{
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return (state >> 33) % bound;
	}
};

/* What a tree walk found; ok is false at the first broken rule. */
struct tree_shape {
	bool ok;
	int height;
	size_t nodes;
};

using node_check_fn = bool (*)(const struct rb_node *node);
using order_fn = bool (*)(const struct rb_node *a, const struct rb_node *b);

/*
 * Checks parent pointers, the clear bit 1, no red node under a red node
 * and node_check on every node; returns the black height (NULL leaves
 * count one), or -1 where two paths differ or the links loop.
 */
int check_subtree(const struct rb_node *node, const struct rb_node *parent, int depth,
		  tree_shape &shape, node_check_fn node_check)
{
	if (!node)
		return 1;
	if (depth > 128) {
		// Far beyond any balanced tree in memory: a loop in the links.
		shape.ok = false;
		return -1;
	}
	shape.nodes++;
	if (depth > shape.height)
		shape.height = depth;
	if (rb_parent(node) != parent || (node->__rb_parent_color & 2))
		shape.ok = false;
	if (rb_is_red(node) && ((node->rb_left && rb_is_red(node->rb_left)) ||
				(node->rb_right && rb_is_red(node->rb_right))))
		shape.ok = false;
	if (node_check && !node_check(node))
		shape.ok = false;

	int left = check_subtree(node->rb_left, node, depth + 1, shape, node_check);
	int right = check_subtree(node->rb_right, node, depth + 1, shape, node_check);
	if (left < 0 || left != right) {
		shape.ok = false;
		return -1;
	}
	return left + (rb_is_black(node) ? 1 : 0);
}

/*
 * The whole tree: black root, the invariants above, and in-order walks
 * both ways that visit every node once in order.
 */
tree_shape validate(const struct rb_root *root, order_fn in_order, node_check_fn node_check)
{
	tree_shape shape = { true, 0, 0 };

	if (root->rb_node && !rb_is_black(root->rb_node))
		shape.ok = false;
	check_subtree(root->rb_node, nullptr, 1, shape, node_check);

	size_t forward = 0, backward = 0;
	for (struct rb_node *n = rb_first(root), *prev = nullptr; n; prev = n, n = rb_next(n)) {
		if (prev && !in_order(prev, n))
			shape.ok = false;
		if (++forward > shape.nodes)
			break;
	}
	for (struct rb_node *n = rb_last(root); n; n = rb_prev(n))
		if (++backward > shape.nodes)
			break;
	if (forward != shape.nodes || backward != shape.nodes)
		shape.ok = false;
	return shape;
}

/* height <= 2 log2(n + 1), without floating point. */
bool balanced(const tree_shape &shape)
{
	u64 n1 = shape.nodes + 1;
	return shape.height < 64 && (1ULL << shape.height) <= n1 * n1;
}

/* ------------------------------------------------------------ plain trees */

struct item {
	struct rb_node rb;
	unsigned long key;
	unsigned long seq;	// insertion order, to check where equal keys go
};

item items[1000];

const item *to_item(const struct rb_node *rb)
{
	return rb_entry(const_cast<struct rb_node *>(rb), struct item, rb);
}

/* Equal keys must keep insertion order: later ones to the right. */
bool item_in_order(const struct rb_node *a, const struct rb_node *b)
{
	const item *x = to_item(a), *y = to_item(b);
	return x->key < y->key || (x->key == y->key && x->seq < y->seq);
}

unsigned long next_seq;

void item_insert(item *it, unsigned long key, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;

	it->key = key;
	it->seq = next_seq++;
	while (*link) {
		parent = *link;
		if (key < to_item(parent)->key) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&it->rb, parent, link);
	rb_insert_color_cached(&it->rb, root, leftmost);
}

} // namespace

KTEST(rbtree, ascending_inserts_stay_balanced_and_cache_the_first)
{
	struct rb_root_cached root = RB_ROOT_CACHED;

	for (size_t i = 0; i < ARRAY_SIZE(items); i++) {
		item_insert(&items[i], i + 1, &root);
		ASSERT_TRUE(root.rb_leftmost == &items[0].rb);
		if (i % 97 == 0 || i + 1 == ARRAY_SIZE(items)) {
			tree_shape shape = validate(&root.rb_root, item_in_order, nullptr);
			ASSERT_TRUE(shape.ok);
			EXPECT_EQ(shape.nodes, i + 1);
			EXPECT_TRUE(balanced(shape));
		}
	}
	EXPECT_TRUE(rb_first(&root.rb_root) == &items[0].rb);
	EXPECT_TRUE(rb_last(&root.rb_root) == &items[ARRAY_SIZE(items) - 1].rb);
}

/* Every insertion and erase case, met by chance, checked right after it ran. */
KTEST(rbtree, random_inserts_and_erases_keep_every_invariant)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	constexpr size_t pool = 256;
	lcg rng = { 12345 };
	size_t queued = 0;

	for (size_t i = 0; i < pool; i++)
		RB_CLEAR_NODE(&items[i].rb);

	for (int step = 0; step < 4000; step++) {
		item *it = &items[rng.next(pool)];
		if (RB_EMPTY_NODE(&it->rb)) {
			item_insert(it, rng.next(64), &root);	// a small key range: many duplicates
			queued++;
		} else {
			rb_erase_cached(&it->rb, &root);
			RB_CLEAR_NODE(&it->rb);
			queued--;
		}
		tree_shape shape = validate(&root.rb_root, item_in_order, nullptr);
		if (!EXPECT_TRUE(shape.ok) || !EXPECT_EQ(shape.nodes, queued))
			return;
		ASSERT_TRUE(balanced(shape));
		ASSERT_TRUE(root.rb_leftmost == rb_first(&root.rb_root));
	}
}

KTEST(rbtree, next_and_prev_of_a_cleared_node_are_null)
{
	struct rb_root_cached root = RB_ROOT_CACHED;

	item_insert(&items[0], 1, &root);
	item_insert(&items[1], 2, &root);
	item_insert(&items[2], 3, &root);
	rb_erase_cached(&items[1].rb, &root);
	RB_CLEAR_NODE(&items[1].rb);

	// The erased node still holds its old children; they must not be followed.
	EXPECT_TRUE(rb_next(&items[1].rb) == nullptr);
	EXPECT_TRUE(rb_prev(&items[1].rb) == nullptr);
	EXPECT_TRUE(rb_next(&items[0].rb) == &items[2].rb);
	EXPECT_TRUE(rb_next(&items[2].rb) == nullptr);
	EXPECT_TRUE(rb_prev(&items[0].rb) == nullptr);
}

namespace {

using replace_fn = void (*)(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);

enum replaced { REPLACE_ROOT, REPLACE_FIRST, REPLACE_LAST };

const struct {
	replace_fn replace;
	replaced victim;	// in a seven-node tree
} replace_cases[] = {
	{ rb_replace_node, REPLACE_ROOT },
	{ rb_replace_node, REPLACE_FIRST },
	{ rb_replace_node_rcu, REPLACE_ROOT },
	{ rb_replace_node_rcu, REPLACE_LAST },
};

} // namespace

KTEST_TABLE(rbtree, replace_node_takes_place_colour_and_children, replace_cases, c)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	item *fresh = &items[100];

	for (size_t i = 0; i < 7; i++)
		item_insert(&items[i], (i + 1) * 10, &root);

	struct rb_node *v = c.victim == REPLACE_ROOT ? root.rb_root.rb_node
			  : c.victim == REPLACE_FIRST ? rb_first(&root.rb_root)
			  : rb_last(&root.rb_root);
	item *victim = const_cast<item *>(to_item(v));
	unsigned long pc = victim->rb.__rb_parent_color;
	fresh->key = victim->key;
	fresh->seq = victim->seq;
	c.replace(&victim->rb, &fresh->rb, &root.rb_root);

	EXPECT_EQ(fresh->rb.__rb_parent_color, pc);
	if (c.victim == REPLACE_ROOT)
		EXPECT_TRUE(root.rb_root.rb_node == &fresh->rb);
	tree_shape shape = validate(&root.rb_root, item_in_order, nullptr);
	EXPECT_TRUE(shape.ok);
	EXPECT_EQ(shape.nodes, 7UL);

	bool found = false;
	for (struct rb_node *n = rb_first(&root.rb_root); n; n = rb_next(n)) {
		EXPECT_TRUE(n != &victim->rb);
		found |= n == &fresh->rb;
	}
	EXPECT_TRUE(found);
}

KTEST(rbtree, postorder_visits_children_before_parent_and_root_last)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	static bool visited[100];
	lcg rng = { 99 };
	size_t count = 0;
	struct rb_node *last = nullptr;

	EXPECT_TRUE(rb_first_postorder(&root.rb_root) == nullptr);
	EXPECT_TRUE(rb_next_postorder(nullptr) == nullptr);

	for (size_t i = 0; i < ARRAY_SIZE(visited); i++) {
		visited[i] = false;
		item_insert(&items[i], rng.next(1000), &root);
	}

	for (struct rb_node *n = rb_first_postorder(&root.rb_root); n; n = rb_next_postorder(n)) {
		size_t i = static_cast<size_t>(to_item(n) - items);
		ASSERT_TRUE(i < ARRAY_SIZE(visited) && !visited[i]);
		if (n->rb_left)
			EXPECT_TRUE(visited[to_item(n->rb_left) - items]);
		if (n->rb_right)
			EXPECT_TRUE(visited[to_item(n->rb_right) - items]);
		visited[i] = true;
		last = n;
		count++;
	}
	EXPECT_EQ(count, ARRAY_SIZE(visited));
	EXPECT_TRUE(last == root.rb_root.rb_node);
}

/* --------------------------------------------------------- interval trees */

namespace {

struct interval_tree_node intervals[200];

const struct interval_tree_node *to_interval(const struct rb_node *rb)
{
	return rb_entry(const_cast<struct rb_node *>(rb), struct interval_tree_node, rb);
}

bool interval_in_order(const struct rb_node *a, const struct rb_node *b)
{
	return to_interval(a)->start <= to_interval(b)->start;
}

/* The augmented value is exactly the largest last of the subtree. */
bool subtree_last_right(const struct rb_node *rb)
{
	const struct interval_tree_node *n = to_interval(rb);
	unsigned long want = n->last;
	if (rb->rb_left)
		want = max(want, to_interval(rb->rb_left)->__subtree_last);
	if (rb->rb_right)
		want = max(want, to_interval(rb->rb_right)->__subtree_last);
	return n->__subtree_last == want;
}

bool overlaps(const struct interval_tree_node *n, unsigned long start, unsigned long last)
{
	return n->start <= last && start <= n->last;
}

void interval_add(struct interval_tree_node *n, unsigned long start, unsigned long last,
		  struct rb_root_cached *root)
{
	n->start = start;
	n->last = last;
	interval_tree_insert(n, root);
}

/*
 * Every overlapping node of the first count, once each, in start order,
 * and nothing else: the iteration against a linear scan.
 */
bool iteration_matches_scan(struct ktest *t, struct rb_root_cached *root, size_t count,
			    const bool *present, unsigned long start, unsigned long last)
{
	static bool seen[ARRAY_SIZE(intervals)];
	size_t expected = 0, found = 0;
	unsigned long prev_start = 0;

	for (size_t i = 0; i < count; i++) {
		seen[i] = false;
		if (present[i] && overlaps(&intervals[i], start, last))
			expected++;
	}
	for (struct interval_tree_node *n = interval_tree_iter_first(root, start, last); n;
	     n = interval_tree_iter_next(n, start, last)) {
		size_t i = static_cast<size_t>(n - intervals);
		if (!EXPECT_TRUE(i < count && present[i] && !seen[i]) ||
		    !EXPECT_TRUE(overlaps(n, start, last)) || !EXPECT_GE(n->start, prev_start))
			return false;
		seen[i] = true;
		prev_start = n->start;
		found++;
	}
	return EXPECT_EQ(found, expected);
}

const struct {
	unsigned long start, last;
	int matches[4];		// indices into { [1,5], [3,3], [10,20] }, -1 ends
} overlap_cases[] = {
	{ 4, 9, { 0, -1 } },		// [3,3] ends before 4
	{ 0, 0, { -1 } },		// before the smallest start
	{ 3, 3, { 0, 1, -1 } },
	{ 5, 10, { 0, 2, -1 } },	// both ends are included
	{ 6, 9, { -1 } },		// the gap between them
	{ 21, 30, { -1 } },		// past every last
	{ 0, ~0UL, { 0, 1, 2, -1 } },
};

} // namespace

KTEST_TABLE(rbtree, interval_iteration_finds_exactly_the_overlaps, overlap_cases, c)
{
	struct rb_root_cached root = RB_ROOT_CACHED;

	interval_add(&intervals[0], 1, 5, &root);
	interval_add(&intervals[1], 3, 3, &root);
	interval_add(&intervals[2], 10, 20, &root);

	struct interval_tree_node *n = interval_tree_iter_first(&root, c.start, c.last);
	for (const int *m = c.matches; *m >= 0; m++) {
		if (!EXPECT_TRUE(n == &intervals[*m]))
			return;
		n = interval_tree_iter_next(n, c.start, c.last);
	}
	EXPECT_TRUE(n == nullptr);
}

/* Equal starts go right of those already there, so they come back in insertion order. */
KTEST(rbtree, interval_equal_starts_keep_insertion_order)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	static const unsigned long lasts[] = { 6, 9, 5, 7 };

	for (size_t i = 0; i < ARRAY_SIZE(lasts); i++)
		interval_add(&intervals[i], 5, lasts[i], &root);
	EXPECT_TRUE(root.rb_leftmost == &intervals[0].rb);

	struct interval_tree_node *n = interval_tree_iter_first(&root, 0, 100);
	for (size_t i = 0; i < ARRAY_SIZE(lasts); i++) {
		if (!EXPECT_TRUE(n == &intervals[i]))
			return;
		n = interval_tree_iter_next(n, 0, 100);
	}
	EXPECT_TRUE(n == nullptr);
}

KTEST(rbtree, interval_tree_agrees_with_a_linear_scan)
{
	struct rb_root_cached root = RB_ROOT_CACHED;
	static bool present[ARRAY_SIZE(intervals)];
	constexpr size_t count = ARRAY_SIZE(intervals);
	lcg rng = { 2024 };

	EXPECT_TRUE(interval_tree_iter_first(&root, 0, ~0UL) == nullptr);

	for (size_t i = 0; i < count; i++) {
		unsigned long start = rng.next(1000);
		// Mostly short intervals, some long ones, a few reaching the top of the range.
		unsigned long len = i % 17 == 0 ? rng.next(500) : rng.next(20);
		unsigned long last = i % 41 == 0 ? ~0UL : start + len;
		interval_add(&intervals[i], start, last, &root);
		present[i] = true;
	}

	for (int round = 0; round < 3; round++) {
		tree_shape shape = validate(&root.rb_root, interval_in_order, subtree_last_right);
		ASSERT_TRUE(shape.ok);
		ASSERT_TRUE(root.rb_leftmost == rb_first(&root.rb_root));
		for (int q = 0; q < 150; q++) {
			unsigned long start = rng.next(1100);
			unsigned long last = q % 10 == 0 ? ~0UL : start + rng.next(q % 3 ? 5 : 200);
			if (!iteration_matches_scan(t, &root, count, present, start, last))
				return;
		}
		// Remove a third (and put some back), validating each augmented erase.
		for (size_t k = 0; k < count / 3; k++) {
			size_t i = rng.next(count);
			if (present[i]) {
				interval_tree_remove(&intervals[i], &root);
			} else {
				interval_tree_insert(&intervals[i], &root);
			}
			present[i] = !present[i];
			shape = validate(&root.rb_root, interval_in_order, subtree_last_right);
			ASSERT_TRUE(shape.ok);
		}
	}
}

/* ----------------------------------------------------------- timer queues */

namespace {

struct timerqueue_node timers[200];

bool timer_in_order(const struct rb_node *a, const struct rb_node *b)
{
	return rb_entry(const_cast<struct rb_node *>(a), struct timerqueue_node, node)->expires <=
	       rb_entry(const_cast<struct rb_node *>(b), struct timerqueue_node, node)->expires;
}

void timer_set(struct timerqueue_node *node, ktime_t expires)
{
	timerqueue_init(node);
	node->expires = expires;
}

/* Warnings are expected here: keep them off the console and out of the taint. */
class expected_warning {
public:
	expected_warning() : mask_(tainted_mask) { ktest_capture_start(); }
	~expected_warning() { tainted_mask = mask_; }
	const char *text() { return ktest_capture_stop(); }

private:
	unsigned long mask_;
};

} // namespace

KTEST(rbtree, timerqueue_equal_expiry_keeps_insertion_order)
{
	struct timerqueue_head head;
	struct timerqueue_node *a = &timers[0], *b = &timers[1], *c = &timers[2];

	timerqueue_init_head(&head);
	EXPECT_TRUE(timerqueue_getnext(&head) == nullptr);
	EXPECT_TRUE(timerqueue_iterate_next(nullptr) == nullptr);

	timer_set(a, 100);
	timer_set(b, 100);
	timer_set(c, -5);	// signed: before every positive time
	EXPECT_FALSE(timerqueue_node_queued(a));
	EXPECT_TRUE(timerqueue_add(&head, a));
	EXPECT_FALSE(timerqueue_add(&head, b));
	EXPECT_TRUE(timerqueue_node_queued(b));
	EXPECT_TRUE(timerqueue_getnext(&head) == a);
	EXPECT_TRUE(timerqueue_iterate_next(a) == b);
	EXPECT_TRUE(timerqueue_iterate_next(b) == nullptr);

	EXPECT_TRUE(timerqueue_add(&head, c));
	EXPECT_TRUE(timerqueue_getnext(&head) == c);

	EXPECT_TRUE(timerqueue_del(&head, c));
	EXPECT_FALSE(timerqueue_node_queued(c));
	EXPECT_TRUE(timerqueue_getnext(&head) == a);
	EXPECT_TRUE(timerqueue_del(&head, a));
	EXPECT_TRUE(timerqueue_getnext(&head) == b);
	EXPECT_FALSE(timerqueue_del(&head, b));		// the last one
	EXPECT_TRUE(timerqueue_getnext(&head) == nullptr);
}

/* Taking the earliest until empty yields every timer, by time, ties first-come. */
KTEST(rbtree, timerqueue_drains_in_expiry_order)
{
	struct timerqueue_head head;
	lcg rng = { 7 };

	timerqueue_init_head(&head);
	for (size_t i = 0; i < ARRAY_SIZE(timers); i++) {
		timer_set(&timers[i], static_cast<ktime_t>(rng.next(50)) - 25);
		timerqueue_add(&head, &timers[i]);
	}
	ASSERT_TRUE(validate(&head.rb_root.rb_root, timer_in_order, nullptr).ok);

	struct timerqueue_node *prev = nullptr;
	size_t drained = 0;
	for (struct timerqueue_node *n; (n = timerqueue_getnext(&head)); prev = n) {
		if (prev && !(EXPECT_LE(prev->expires, n->expires) &&
			      (prev->expires != n->expires || EXPECT_LT(prev, n))))
			return;
		bool more = timerqueue_del(&head, n);
		EXPECT_EQ(more, ++drained < ARRAY_SIZE(timers));
	}
	EXPECT_EQ(drained, ARRAY_SIZE(timers));
}

/* Adding a queued node or deleting a cleared one warns and leaves the queue intact. */
KTEST(rbtree, timerqueue_refuses_double_add_and_stale_delete)
{
	struct timerqueue_head head;
	struct timerqueue_node *a = &timers[0], *b = &timers[1], *c = &timers[2];

	timerqueue_init_head(&head);
	timer_set(a, 10);
	timer_set(b, 20);
	timer_set(c, 30);
	timerqueue_add(&head, a);
	timerqueue_add(&head, b);
	timerqueue_add(&head, c);
	timerqueue_del(&head, b);	// b keeps stale child pointers into the tree

	{
		expected_warning w;
		EXPECT_FALSE(timerqueue_add(&head, a));
		EXPECT_TRUE(timerqueue_del(&head, b));
		EXPECT_TRUE(strstr(w.text(), "lib/timerqueue.cpp") != nullptr);
	}

	tree_shape shape = validate(&head.rb_root.rb_root, timer_in_order, nullptr);
	EXPECT_TRUE(shape.ok);
	EXPECT_EQ(shape.nodes, 2UL);
	EXPECT_FALSE(timerqueue_node_queued(b));
	EXPECT_TRUE(timerqueue_getnext(&head) == a);
	EXPECT_TRUE(timerqueue_iterate_next(a) == c);
}
