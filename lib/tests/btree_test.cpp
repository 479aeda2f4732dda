/*
 * B+trees: the shape after splits and merges, lookups and neighbours
 * against a plain sorted model, failed allocations that leave the tree
 * as it was, and visitors that see every pair once.
 */
#include <tovek/btree.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/mempool.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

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

/* Node layout as the tree keeps it: key words first, then the values. */
unsigned long *node_key(const btree_geo *geo, unsigned long *node, int i)
{
	return &node[i * geo->keylen];
}

void *node_val(const btree_geo *geo, unsigned long *node, int i)
{
	return reinterpret_cast<void *>(node[geo->no_longs + i]);
}

int node_fill(const btree_geo *geo, unsigned long *node)
{
	int i = 0;
	while (i < geo->no_pairs && node_val(geo, node, i))
		i++;
	return i;
}

int keycmp(const btree_geo *geo, const unsigned long *a, const unsigned long *b)
{
	for (int i = 0; i < geo->keylen; i++) {
		if (a[i] != b[i])
			return a[i] < b[i] ? -1 : 1;
	}
	return 0;
}

/* Every value is derived from its key, odd so never NULL. */
void *val_of(const btree_geo *geo, const unsigned long *key)
{
	unsigned long v = key[0];
	if (geo->keylen == 2)
		v = v * 1000003 + key[1];
	return reinterpret_cast<void *>(v * 2 + 1);
}

void *val_for(const btree_geo *geo, unsigned long k0, unsigned long k1 = 0)
{
	unsigned long key[2] = { k0, k1 };
	return val_of(geo, key);
}

/*
 * A tree over a pool that counts its live nodes and can be told to fail
 * after a number of allocations, so leaks and ENOMEM paths show.
 */
struct counted_tree {
	btree_head head;
	btree_geo *geo;
	mempool_t *pool;
	long live = 0;
	long budget = -1;  // allocations left before failing; -1 no limit

	static void *alloc(gfp_t gfp, void *data)
	{
		auto *c = static_cast<counted_tree *>(data);
		if (!c->budget)
			return nullptr;
		if (c->budget > 0)
			c->budget--;
		void *node = btree_alloc(gfp, nullptr);
		if (node)
			c->live++;
		return node;
	}
	static void free(void *element, void *data)
	{
		static_cast<counted_tree *>(data)->live--;
		btree_free(element, nullptr);
	}

	explicit counted_tree(btree_geo *g) : geo(g)
	{
		pool = mempool_create(0, alloc, free, this);
		btree_init_mempool(&head, pool);
	}
	~counted_tree()
	{
		btree_grim_visitor(&head, geo, 0, nullptr, nullptr);
		btree_destroy(&head);
	}
	counted_tree(const counted_tree &) = delete;
	counted_tree &operator=(const counted_tree &) = delete;

	int insert(unsigned long k0, unsigned long k1 = 0, gfp_t gfp = GFP_KERNEL)
	{
		unsigned long key[2] = { k0, k1 };
		return btree_insert(&head, geo, key, val_of(geo, key), gfp);
	}
	void *lookup(unsigned long k0, unsigned long k1 = 0)
	{
		unsigned long key[2] = { k0, k1 };
		return btree_lookup(&head, geo, key);
	}
	void *remove(unsigned long k0, unsigned long k1 = 0)
	{
		unsigned long key[2] = { k0, k1 };
		return btree_remove(&head, geo, key);
	}
	/* The one-word key below k as the tree answers; ~0 for none, ~0 - 1 for a wrong value. */
	unsigned long prev(unsigned long k)
	{
		unsigned long key[2] = { k, 0 };
		void *val = btree_get_prev(&head, geo, key);
		if (!val)
			return ~0UL;
		return val == val_of(geo, key) ? key[0] : ~0UL - 1;
	}
};

/* What a walk found: pairs in leaves, and whether every rule held. */
struct shape {
	bool ok;
	size_t pairs;
	int leaf_depth;
};

/*
 * Checks one node: a prefix of used pairs with zeroed empty ones, keys
 * strictly descending, each key within [lo, hi) of its parent's bounds,
 * children present, every leaf at the same depth.
 */
void check_node(const btree_geo *geo, unsigned long *node, int height, int depth, const unsigned long *lo,
		const unsigned long *hi, bool is_root, shape &s)
{
	int fill = node_fill(geo, node);
	if (!is_root && fill == 0)
		s.ok = false;
	for (int i = fill; i < geo->no_pairs; i++) {
		if (node_val(geo, node, i))
			s.ok = false;
		for (int w = 0; w < geo->keylen; w++)
			if (node_key(geo, node, i)[w])
				s.ok = false;
	}
	for (int i = 0; i < fill; i++) {
		unsigned long *k = node_key(geo, node, i);
		if (i > 0 && keycmp(geo, k, node_key(geo, node, i - 1)) >= 0)
			s.ok = false;
		if ((lo && keycmp(geo, k, lo) < 0) || (hi && keycmp(geo, k, hi) >= 0))
			s.ok = false;
		if (height > 1) {
			const unsigned long *child_hi = i > 0 ? node_key(geo, node, i - 1) : hi;
			check_node(geo, static_cast<unsigned long *>(node_val(geo, node, i)), height - 1, depth + 1, k,
				   child_hi, false, s);
		} else {
			s.pairs++;
			if (s.leaf_depth < 0)
				s.leaf_depth = depth;
			else if (s.leaf_depth != depth)
				s.ok = false;
			if (node_val(geo, node, i) != val_of(geo, k))
				s.ok = false;
		}
	}
}

shape check_tree(counted_tree &tree)
{
	shape s = { true, 0, -1 };
	if (!tree.head.node) {
		s.ok = tree.head.height == 0;
		return s;
	}
	check_node(tree.geo, tree.head.node, tree.head.height, 1, nullptr, nullptr, true, s);
	return s;
}

struct geo_case {
	const char *name;
	btree_geo *geo;
	int pairs;
};

const geo_case geometries[] = {
	{ "32-bit", &btree_geo32, 8 },
	{ "64-bit", &btree_geo64, 8 },
	{ "128-bit", &btree_geo128, 5 },
};

} // namespace

KTEST(btree, geometries_fill_one_cache_line)
{
	EXPECT_EQ(btree_geo32.keylen, 1);
	EXPECT_EQ(btree_geo32.no_pairs, 8);
	EXPECT_EQ(btree_geo32.no_longs, 8);
	EXPECT_EQ(btree_geo64.no_pairs, 8);
	EXPECT_EQ(btree_geo128.keylen, 2);
	EXPECT_EQ(btree_geo128.no_pairs, 5);
	EXPECT_EQ(btree_geo128.no_longs, 10);
}

/*
 * A full root leaf splits on the next insertion: the tree grows a level,
 * the new leaf in front (pair 0 of the root) takes the larger keys, and the
 * root's keys are each leaf's smallest. Keys 1.. in the second word for
 * two-word keys, so the split is decided by the second word.
 */
KTEST_TABLE(btree, next_key_after_a_full_root_splits_it, geometries, c)
{
	counted_tree tr(c.geo);
	const bool wide = c.geo->keylen == 2;
	for (int k = 1; k <= c.pairs; k++)
		ASSERT_EQ(wide ? tr.insert(0, k) : tr.insert(k), 0);
	EXPECT_EQ(tr.head.height, 1);
	EXPECT_EQ(node_fill(c.geo, tr.head.node), c.pairs);

	ASSERT_EQ(wide ? tr.insert(0, c.pairs + 1) : tr.insert(c.pairs + 1), 0);
	ASSERT_EQ(tr.head.height, 2);
	unsigned long *root = tr.head.node;
	ASSERT_EQ(node_fill(c.geo, root), 2);
	auto *left = static_cast<unsigned long *>(node_val(c.geo, root, 0));
	auto *right = static_cast<unsigned long *>(node_val(c.geo, root, 1));
	const int word = wide ? 1 : 0;
	// 8 pairs: [9 8 7 6 5] and [4 3 2 1]; 5 pairs: [6 5 4] and [3 2 1].
	const int moved = c.pairs / 2;
	EXPECT_EQ(node_fill(c.geo, left), moved + 1);
	EXPECT_EQ(node_fill(c.geo, right), c.pairs - moved);
	EXPECT_EQ(node_key(c.geo, left, 0)[word], static_cast<unsigned long>(c.pairs + 1));
	EXPECT_EQ(node_key(c.geo, right, 0)[word], static_cast<unsigned long>(c.pairs - moved));
	EXPECT_EQ(node_key(c.geo, root, 0)[word], static_cast<unsigned long>(c.pairs - moved + 1));
	EXPECT_EQ(node_key(c.geo, root, 1)[word], 1UL);
	EXPECT_EQ(tr.live, 3);
	EXPECT_TRUE(check_tree(tr).ok);
}

KTEST(btree, removing_the_only_key_leaves_an_empty_root_leaf)
{
	counted_tree tr(&btree_geo64);
	ASSERT_EQ(tr.insert(42), 0);
	EXPECT_EQ(tr.remove(42), val_for(tr.geo, 42));
	EXPECT_EQ(tr.head.height, 1);
	EXPECT_TRUE(tr.head.node != nullptr);
	EXPECT_TRUE(tr.lookup(42) == nullptr);
	unsigned long key = 7;
	EXPECT_TRUE(btree_last(&tr.head, tr.geo, &key) == nullptr);
	EXPECT_EQ(tr.remove(42), nullptr);
	// The empty leaf takes keys again.
	ASSERT_EQ(tr.insert(5), 0);
	EXPECT_TRUE(tr.lookup(5) != nullptr);
}

KTEST(btree, update_replaces_only_present_keys)
{
	counted_tree tr(&btree_geo64);
	unsigned long key = 3;
	void *other = reinterpret_cast<void *>(0x1234);
	EXPECT_EQ(btree_update(&tr.head, tr.geo, &key, other), -ENOENT);  // empty tree
	ASSERT_EQ(tr.insert(3), 0);
	ASSERT_EQ(tr.insert(9), 0);
	EXPECT_EQ(btree_update(&tr.head, tr.geo, &key, other), 0);
	EXPECT_EQ(tr.lookup(3), other);
	key = 4;
	EXPECT_EQ(btree_update(&tr.head, tr.geo, &key, other), -ENOENT);
	// Key 0 is absent: the leaf's empty pairs hold zero keys, which are no keys.
	key = 0;
	EXPECT_EQ(btree_update(&tr.head, tr.geo, &key, other), -ENOENT);
	EXPECT_EQ(node_fill(tr.geo, tr.head.node), 2);
}

/*
 * An absent key that sorts below every stored key, 0 above all, must not
 * take a stored pair with it, nor write before an empty leaf.
 */
KTEST_TABLE(btree, removing_an_absent_smallest_key_keeps_every_pair, geometries, c)
{
	counted_tree tr(c.geo);
	EXPECT_EQ(tr.remove(0), nullptr);  // empty tree
	ASSERT_EQ(tr.insert(7, 7), 0);
	ASSERT_EQ(tr.remove(7, 7), val_for(c.geo, 7, 7));
	unsigned long *leaf = tr.head.node;
	unsigned long before = leaf[-1];
	EXPECT_EQ(tr.remove(0), nullptr);  // empty root leaf
	EXPECT_EQ(leaf[-1], before);

	for (unsigned long k = 3; k < 3 + static_cast<unsigned long>(c.pairs); k++)
		ASSERT_EQ(tr.insert(k, k), 0);  // full leaf: no empty pair left
	EXPECT_EQ(tr.remove(1, 1), nullptr);
	EXPECT_EQ(tr.remove(0), nullptr);
	EXPECT_EQ(node_fill(c.geo, tr.head.node), c.pairs);
	for (unsigned long k = 3; k < 3 + static_cast<unsigned long>(c.pairs); k++)
		EXPECT_TRUE(tr.lookup(k, k) != nullptr);

	EXPECT_EQ(tr.remove(3, 3), val_for(c.geo, 3, 3));
	EXPECT_EQ(tr.remove(0), nullptr);  // now with an empty pair after the smallest key
	EXPECT_EQ(node_fill(c.geo, tr.head.node), c.pairs - 1);
	EXPECT_TRUE(check_tree(tr).ok);
}

/* Removal shrinks the tree back to a single leaf once the pairs fit. */
KTEST_TABLE(btree, removals_merge_and_shrink, geometries, c)
{
	counted_tree tr(c.geo);
	const unsigned long n = 200;
	for (unsigned long k = 1; k <= n; k++)
		ASSERT_EQ(tr.insert(k * 3, k), 0);
	EXPECT_GE(tr.head.height, 3);
	for (unsigned long k = 1; k <= n; k++) {
		void *val = tr.remove(k * 3, k);
		if (!EXPECT_EQ(val, val_for(c.geo, k * 3, k)))
			return;
		if (!EXPECT_TRUE(check_tree(tr).ok))
			return;
	}
	EXPECT_EQ(tr.head.height, 1);
	EXPECT_EQ(node_fill(c.geo, tr.head.node), 0);
	EXPECT_EQ(tr.live, 1);
}

/*
 * Random insertions and removals against a sorted model: after every step
 * the tree keeps its rules, and lookups, the last key and every key's
 * predecessor agree with the model. Absent removals of key 0 lower the
 * smallest bounds to 0, where a predecessor search must stop.
 */
KTEST_TABLE(btree, random_changes_agree_with_a_sorted_model, geometries, c)
{
	counted_tree tr(c.geo);
	constexpr unsigned long space = 320;
	bool present[space] = {};
	size_t count = 0;
	lcg rng = { 0x5eed + static_cast<u64>(c.pairs) * 7 + static_cast<u64>(c.geo->keylen) };
	// Two-word keys spread over both words: (k / 40, k % 40) keeps the order of k.
	auto split = [&](unsigned long k, unsigned long w[2]) {
		if (c.geo->keylen == 2) {
			w[0] = k / 40;
			w[1] = k % 40;
		} else {
			w[0] = k;
			w[1] = 0;
		}
	};

	for (int step = 0; step < 4000; step++) {
		unsigned long k = rng.next(space);
		unsigned long w[2];
		split(k, w);
		// Grow for the first half, then drain, so merges and shrinks happen too.
		bool grow = step < 2000 ? rng.next(10) < 7 : rng.next(10) < 3;
		if (grow && !present[k]) {
			ASSERT_EQ(tr.insert(w[0], w[1]), 0);
			present[k] = true;
			count++;
		} else {
			void *val = tr.remove(w[0], w[1]);
			if (!EXPECT_EQ(val, present[k] ? val_of(c.geo, w) : nullptr))
				return;
			if (present[k])
				count--;
			present[k] = false;
		}
		if (rng.next(16) == 0) {
			if (!EXPECT_EQ(tr.remove(0, 0), present[0] ? val_for(c.geo, 0, 0) : nullptr))
				return;
			if (present[0])
				count--;
			present[0] = false;
		}

		shape s = check_tree(tr);
		if (!EXPECT_TRUE(s.ok) || !EXPECT_EQ(s.pairs, count))
			return;
		if (step % 50)
			continue;

		long below = -1;  // the model's largest key under the one asked about
		for (unsigned long q = 0; q <= space; q++) {
			unsigned long qw[2], want[2] = { 0, 0 };
			split(q, qw);
			if (below >= 0)
				split(static_cast<unsigned long>(below), want);
			void *val = btree_get_prev(&tr.head, c.geo, qw);
			if (!EXPECT_EQ(val, below >= 0 ? val_of(c.geo, want) : nullptr))
				return;
			if (below >= 0 && !EXPECT_EQ(keycmp(c.geo, qw, want), 0))
				return;
			if (q < space) {
				split(q, qw);
				if (!EXPECT_EQ(tr.lookup(qw[0], qw[1]), present[q] ? val_of(c.geo, qw) : nullptr))
					return;
				if (present[q])
					below = static_cast<long>(q);
			}
		}
		unsigned long last[2] = { 0, 0 };
		void *val = btree_last(&tr.head, c.geo, last);
		if (below >= 0) {
			unsigned long bw[2];
			split(static_cast<unsigned long>(below), bw);
			EXPECT_EQ(val, val_of(c.geo, bw));
			EXPECT_EQ(keycmp(c.geo, last, bw), 0);
		} else {
			EXPECT_TRUE(val == nullptr);
		}
	}
}

/*
 * The predecessor search climbs out of a leaf whose bound lies below its
 * keys: twice where the leaf was the last child of its parent and the
 * parent's own bound lies lower still.
 */
KTEST(btree, get_prev_retries_below_every_loose_bound)
{
	counted_tree tr(&btree_geo64);
	EXPECT_EQ(tr.prev(5), ~0UL);  // empty tree
	for (unsigned long k = 10; k <= 90; k += 10)
		ASSERT_EQ(tr.insert(k), 0);
	for (unsigned long k = 91; k <= 93; k++)
		ASSERT_EQ(tr.insert(k), 0);
	EXPECT_EQ(tr.prev(0), ~0UL);
	EXPECT_EQ(tr.prev(10), ~0UL);  // below every key
	EXPECT_EQ(tr.prev(11), 10UL);  // just above a leaf's smallest key
	EXPECT_EQ(tr.prev(55), 50UL);
	EXPECT_EQ(tr.prev(1000), 93UL);

	// Leaves [93 92 91 90 80 70 60 50] and [40 30 20 10]: the left one is
	// full, so the right one stays when it runs short, its bound still 10
	// once 10 is gone. A search for 11 finds [40 30 20] and climbs below
	// 10, where nothing is left.
	ASSERT_EQ(tr.head.height, 2);
	EXPECT_TRUE(tr.remove(10) != nullptr);
	EXPECT_EQ(tr.prev(11), ~0UL);
	EXPECT_EQ(tr.prev(21), 20UL);
	// Key 0 is absent, but looking for it lowers the last bound to 0; the
	// search then stops there instead of wrapping to the largest key.
	EXPECT_EQ(tr.remove(0), nullptr);
	EXPECT_EQ(tr.prev(15), ~0UL);
	EXPECT_EQ(tr.prev(20), ~0UL);
	EXPECT_EQ(tr.prev(61), 60UL);
}

/*
 * Three levels, built so that the leaf reached first lies under its
 * parent's last pair and the parent's bound in the root is below that
 * pair's: one retry lands in the same parent again with nothing under it,
 * and only a second one reaches the next subtree.
 */
KTEST(btree, get_prev_climbs_past_an_exhausted_parent)
{
	counted_tree tr(&btree_geo64);
	const btree_geo *geo = tr.geo;
	auto child = [&](unsigned long *node, int i) { return static_cast<unsigned long *>(node_val(geo, node, i)); };

	// Ascending keys 10, 20, ... until the root's first child P holds 6
	// leaves: it keeps 5 when one goes, too many to be merged away.
	unsigned long k = 0;
	while (!(tr.head.height == 3 && node_fill(geo, child(tr.head.node, 0)) >= 6)) {
		k += 10;
		ASSERT_EQ(tr.insert(k), 0);
		ASSERT_TRUE(k < 100000);
	}
	unsigned long *root = tr.head.node;
	unsigned long *parent = child(root, 0);
	const int pfill = node_fill(geo, parent);
	unsigned long *last = child(parent, pfill - 1);
	unsigned long *left = child(parent, pfill - 2);

	// Fill the last leaf's neighbour A, so that the last leaf, once short,
	// cannot merge into it and goes on its own.
	const unsigned long a_bound = node_key(geo, parent, pfill - 2)[0];
	ASSERT_EQ(node_key(geo, left, node_fill(geo, left) - 1)[0], a_bound);
	for (unsigned long extra = 1; node_fill(geo, left) < geo->no_pairs; extra++)
		ASSERT_EQ(tr.insert(a_bound + extra), 0);
	for (int n = node_fill(geo, last); n > 0; n--)
		EXPECT_TRUE(tr.remove(node_key(geo, last, 0)[0]) != nullptr);
	ASSERT_EQ(node_fill(geo, parent), pfill - 1);
	ASSERT_EQ(child(root, 0), parent);
	// A's bound is now loose, and P's bound in the root lies below it.
	EXPECT_TRUE(tr.remove(a_bound) != nullptr);
	const unsigned long root_bound = node_key(geo, root, 0)[0];
	ASSERT_TRUE(root_bound < a_bound);

	unsigned long want = 0;
	for (unsigned long q = root_bound - 1; q > 0 && !want; q--)
		if (tr.lookup(q))
			want = q;
	ASSERT_NE(want, 0UL);
	EXPECT_EQ(tr.prev(a_bound + 1), want);
	EXPECT_EQ(tr.prev(a_bound), want);
	EXPECT_TRUE(check_tree(tr).ok);
}

KTEST(btree, wide_keys_order_by_their_second_word)
{
	btree_head128 head;
	ASSERT_EQ(btree_init128(&head), 0);
	void *a = reinterpret_cast<void *>(0x10), *b = reinterpret_cast<void *>(0x20);
	ASSERT_EQ(btree_insert128(&head, 5, 1, a, GFP_KERNEL), 0);
	ASSERT_EQ(btree_insert128(&head, 5, 2, b, GFP_KERNEL), 0);
	EXPECT_EQ(btree_lookup128(&head, 5, 1), a);
	EXPECT_EQ(btree_lookup128(&head, 5, 2), b);
	EXPECT_TRUE(btree_lookup128(&head, 5, 3) == nullptr);
	u64 k1, k2;
	EXPECT_EQ(btree_last128(&head, &k1, &k2), b);
	EXPECT_EQ(k1, 5ULL);
	EXPECT_EQ(k2, 2ULL);
	EXPECT_EQ(btree_get_prev128(&head, &k1, &k2), a);
	EXPECT_EQ(k2, 1ULL);
	// Borrowing across words: below (6, 0) is (5, ~0) and then (5, 2).
	k1 = 6;
	k2 = 0;
	EXPECT_EQ(btree_get_prev128(&head, &k1, &k2), b);
	EXPECT_EQ(btree_remove128(&head, 5, 1), a);
	EXPECT_EQ(btree_remove128(&head, 5, 2), b);
	btree_destroy128(&head);
}

namespace {

struct visit_log {
	size_t calls;
	bool in_order;
	u64 last_key;
	size_t next_index;
	unsigned long opaque;
};

void log_visit64(void *elem, unsigned long opaque, u64 key, size_t index)
{
	auto *log = reinterpret_cast<visit_log *>(opaque);
	if (index != log->next_index || (log->calls && key >= log->last_key) ||
	    elem != val_of(&btree_geo64, reinterpret_cast<unsigned long *>(&key)))
		log->in_order = false;
	log->calls++;
	log->next_index = index + 1;
	log->last_key = key;
}

void log_visit32(void *elem, unsigned long opaque, u32 key, size_t index)
{
	auto *log = reinterpret_cast<visit_log *>(opaque);
	if (index != log->next_index || (log->calls && key >= log->last_key))
		log->in_order = false;
	log->calls++;
	log->next_index = index + 1;
	log->last_key = key;
}

} // namespace

KTEST(btree, visitors_see_every_pair_in_descending_order)
{
	counted_tree tr(&btree_geo64);
	for (unsigned long k = 1; k <= 100; k++)
		ASSERT_EQ(tr.insert(k * 7 % 101), 0);
	ASSERT_EQ(tr.insert(0), 0);

	visit_log log = { 0, true, 0, 0, 0 };
	EXPECT_EQ(btree_visitor(&tr.head, tr.geo, reinterpret_cast<unsigned long>(&log), visitor64,
				reinterpret_cast<void *>(log_visit64)),
		  101UL);
	EXPECT_EQ(log.calls, 101UL);
	EXPECT_TRUE(log.in_order);

	// No callback: the pairs are counted and nothing is called.
	EXPECT_EQ(btree_visitor(&tr.head, tr.geo, 0, visitor64, nullptr), 101UL);

	log = { 0, true, 0, 0, 0 };
	EXPECT_EQ(btree_grim_visitor(&tr.head, tr.geo, reinterpret_cast<unsigned long>(&log), visitor64,
				     reinterpret_cast<void *>(log_visit64)),
		  101UL);
	EXPECT_TRUE(log.in_order);
	EXPECT_EQ(tr.live, 0);
	EXPECT_TRUE(tr.head.node == nullptr);
	EXPECT_EQ(tr.head.height, 0);
	EXPECT_EQ(btree_visitor(&tr.head, tr.geo, 0, visitor64, reinterpret_cast<void *>(log_visit64)), 0UL);
}

KTEST(btree, typed_32_bit_tree_round_trips)
{
	btree_head32 head;
	ASSERT_EQ(btree_init32(&head), 0);
	for (u32 k = 1; k <= 20; k++)
		ASSERT_EQ(btree_insert32(&head, k * 0x08000000u, reinterpret_cast<void *>(uintptr_t{ k } * 8),
					 GFP_KERNEL),
			  0);
	EXPECT_EQ(btree_lookup32(&head, 0x18000000u), reinterpret_cast<void *>(24));
	u32 key = 0x18000001u;
	EXPECT_EQ(btree_get_prev32(&head, &key), reinterpret_cast<void *>(24));
	EXPECT_EQ(key, 0x18000000u);
	visit_log log = { 0, true, 0, 0, 0 };
	EXPECT_EQ(btree_visitor32(&head, reinterpret_cast<unsigned long>(&log), log_visit32), 20UL);
	EXPECT_TRUE(log.in_order);
	EXPECT_EQ(btree_grim_visitor32(&head, 0, nullptr), 20UL);
	btree_destroy32(&head);
}

/*
 * A split that cannot get its nodes fails cleanly: the pairs stay as they
 * were and no node is leaked, whether the new leaf or the new root was
 * the one refused.
 */
KTEST(btree, failed_split_leaves_the_pairs_unchanged)
{
	static const long budgets[] = { 0, 1 };
	for (long budget : budgets) {
		counted_tree tr(&btree_geo64);
		for (unsigned long k = 1; k <= 8; k++)
			ASSERT_EQ(tr.insert(k), 0);
		long live = tr.live;
		tr.budget = budget;
		EXPECT_EQ(tr.insert(9, 0, GFP_NOWAIT), -ENOMEM);
		EXPECT_EQ(tr.live, live);
		shape s = check_tree(tr);
		EXPECT_TRUE(s.ok);
		EXPECT_EQ(s.pairs, 8UL);
		EXPECT_TRUE(tr.lookup(9) == nullptr);
		tr.budget = -1;
		EXPECT_EQ(tr.insert(9), 0);
		EXPECT_EQ(check_tree(tr).pairs, 9UL);
	}
}

KTEST(btree, merge_moves_every_pair)
{
	// Into an empty target: the victim's nodes change hands.
	{
		counted_tree target(&btree_geo64), victim(&btree_geo64);
		for (unsigned long k = 1; k <= 30; k++)
			ASSERT_EQ(victim.insert(k), 0);
		unsigned long *nodes = victim.head.node;
		ASSERT_EQ(btree_merge(&target.head, &victim.head, &btree_geo64, GFP_KERNEL), 0);
		EXPECT_EQ(target.head.node, nodes);
		EXPECT_TRUE(victim.head.node == nullptr);
		EXPECT_EQ(check_tree(target).pairs, 30UL);
	}
	// Into a tree holding keys of its own.
	counted_tree target(&btree_geo64), victim(&btree_geo64);
	for (unsigned long k = 1; k <= 30; k++)
		ASSERT_EQ((k % 2 ? target : victim).insert(k), 0);
	ASSERT_EQ(btree_merge(&target.head, &victim.head, &btree_geo64, GFP_KERNEL), 0);
	shape s = check_tree(target);
	EXPECT_TRUE(s.ok);
	EXPECT_EQ(s.pairs, 30UL);
	unsigned long key;
	EXPECT_TRUE(btree_last(&victim.head, &btree_geo64, &key) == nullptr);

	// A failed insertion stops the merge with the rest still in the victim.
	for (unsigned long k = 31; k <= 60; k++)
		ASSERT_EQ(victim.insert(k), 0);
	target.budget = 0;
	EXPECT_EQ(btree_merge(&target.head, &victim.head, &btree_geo64, GFP_NOWAIT), -ENOMEM);
	shape moved = check_tree(target), left = check_tree(victim);
	EXPECT_TRUE(moved.ok && left.ok);
	EXPECT_EQ(moved.pairs + left.pairs, 60UL);
	EXPECT_GE(left.pairs, 1UL);
	target.budget = -1;
	EXPECT_EQ(btree_merge(&target.head, &victim.head, &btree_geo64, GFP_KERNEL), 0);
	EXPECT_EQ(check_tree(target).pairs, 60UL);
}
