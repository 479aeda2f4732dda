/*
 * B+trees of one 128-byte node per cache line.
 *
 * A node holds no_pairs key/value pairs: first all key words, then all
 * values. Keys are in descending order, pair 0 holding the largest. The
 * used pairs are a prefix; an empty pair has a NULL value and a zero key.
 * In an interior node a pair's key is a lower bound of its child's keys:
 * a search takes the first pair whose key is not greater than the key it
 * wants. Nodes are never refilled from a neighbour: the rule is only that
 * no two neighbouring nodes could be merged.
 */
#include <tovek/btree.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

/* The larger of 128 bytes and the cache line, which is 128 bytes here. */
static constexpr int NODESIZE = 128;
static constexpr int NODE_WORDS = NODESIZE / static_cast<int>(sizeof(unsigned long));
static constexpr int MAX_KEYLEN = 2;

static constexpr int no_pairs_for(int keylen)
{
	return NODE_WORDS / (keylen + 1);
}

extern "C" {
struct btree_geo btree_geo32 = { 1, no_pairs_for(1), no_pairs_for(1) };
struct btree_geo btree_geo64 = { 1, no_pairs_for(1), no_pairs_for(1) };
struct btree_geo btree_geo128 = { 2, no_pairs_for(2), 2 * no_pairs_for(2) };
}
static_assert(no_pairs_for(1) == 8 && no_pairs_for(2) == 5);

static struct kmem_cache *btree_cachep;

extern "C" void *btree_alloc(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(btree_cachep, gfp_mask);
}

extern "C" void btree_free(void *element, void *pool_data)
{
	kmem_cache_free(btree_cachep, element);
}

static unsigned long *btree_node_alloc(struct btree_head *head, gfp_t gfp)
{
	auto *node = static_cast<unsigned long *>(mempool_alloc(head->mempool, gfp));
	if (likely(node))
		memset(node, 0, NODESIZE);
	return node;
}

/* Compares two keys word by word, the most significant word first. */
static int longcmp(const unsigned long *l1, const unsigned long *l2, int n)
{
	for (int i = 0; i < n; i++) {
		if (l1[i] < l2[i])
			return -1;
		if (l1[i] > l2[i])
			return 1;
	}
	return 0;
}

static void longcpy(unsigned long *dest, const unsigned long *src, int n)
{
	for (int i = 0; i < n; i++)
		dest[i] = src[i];
}

static void longset(unsigned long *s, unsigned long c, int n)
{
	for (int i = 0; i < n; i++)
		s[i] = c;
}

/* key - 1, borrowing from the more significant words. */
static void dec_key(const struct btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];
		key[i] = val - 1;
		if (val)
			break;
	}
}

static unsigned long *bkey(const struct btree_geo *geo, unsigned long *node, int n)
{
	return &node[n * geo->keylen];
}

static void *bval(const struct btree_geo *geo, unsigned long *node, int n)
{
	return reinterpret_cast<void *>(node[geo->no_longs + n]);
}

static unsigned long *bchild(const struct btree_geo *geo, unsigned long *node, int n)
{
	return static_cast<unsigned long *>(bval(geo, node, n));
}

static void setkey(const struct btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
	longcpy(bkey(geo, node, n), key, geo->keylen);
}

static void setval(const struct btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = reinterpret_cast<unsigned long>(val);
}

static void clearpair(const struct btree_geo *geo, unsigned long *node, int n)
{
	longset(bkey(geo, node, n), 0, geo->keylen);
	node[geo->no_longs + n] = 0;
}

static int keycmp(const struct btree_geo *geo, unsigned long *node, int pos, const unsigned long *key)
{
	return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

static bool keyzero(const struct btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

/* The first pair whose key is not greater than key; no_pairs when there is none. */
static int getpos(const struct btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;
	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) <= 0)
			break;
	return i;
}

/* The number of used pairs, searched from start on. */
static int getfill(const struct btree_geo *geo, unsigned long *node, int start)
{
	int i;
	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

static void __btree_init(struct btree_head *head)
{
	head->node = nullptr;
	head->height = 0;
}

extern "C" void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
	__btree_init(head);
	head->mempool = mempool;
}

extern "C" int btree_init(struct btree_head *head)
{
	__btree_init(head);
	head->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
	if (!head->mempool)
		return -ENOMEM;
	return 0;
}

extern "C" void btree_destroy(struct btree_head *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->mempool = nullptr;
}

extern "C" void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	unsigned long *node = head->node;

	if (height == 0)
		return nullptr;
	for (; height > 1; height--)
		node = bchild(geo, node, 0);
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

extern "C" void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = head->node;
	int height = head->height;

	if (height == 0)
		return nullptr;
	for (; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return nullptr;
		node = bchild(geo, node, i);
		if (!node)
			return nullptr;
	}
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) == 0)
			return bval(geo, node, i);
	return nullptr;
}

extern "C" int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val)
{
	unsigned long *node = head->node;
	int height = head->height;

	if (height == 0)
		return -ENOENT;
	for (; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return -ENOENT;
		node = bchild(geo, node, i);
		if (!node)
			return -ENOENT;
	}
	// An empty pair's zero key is no key: only used pairs can be updated.
	int fill = getfill(geo, node, 0);
	for (int i = 0; i < fill; i++) {
		if (keycmp(geo, node, i, key) == 0) {
			setval(geo, node, i, val);
			return 0;
		}
	}
	return -ENOENT;
}

/*
 * The largest key below *__key. A descent may end in a leaf whose keys
 * all lie above the wanted one: an interior key is only a lower bound of
 * its subtree. Every key of that subtree is at least the last interior key
 * passed, so the search goes on just below it. It repeats for as long as
 * a descent passes an interior level: one retry is not enough where that
 * subtree was the last of its parent and the parent's bound lies lower
 * still. Each retry searches below the last, and a bound of zero has
 * nothing below it (decrementing it would wrap to the largest key).
 */
extern "C" void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *__key)
{
	unsigned long key[MAX_KEYLEN];

	if (head->height == 0)
		return nullptr;
	longcpy(key, __key, geo->keylen);
	for (;;) {
		if (keyzero(geo, key))
			return nullptr;
		dec_key(geo, key);

		unsigned long *node = head->node;
		unsigned long *retry_key = nullptr;
		for (int height = head->height; node && height > 1; height--) {
			int i = getpos(geo, node, key);
			if (i == geo->no_pairs) {
				node = nullptr;
				break;
			}
			unsigned long *parent = node;
			node = bchild(geo, node, i);
			if (node)
				retry_key = bkey(geo, parent, i);
		}
		if (node) {
			for (int i = 0; i < geo->no_pairs; i++) {
				if (keycmp(geo, node, i, key) <= 0) {
					void *val = bval(geo, node, i);
					if (!val)
						break;
					longcpy(__key, bkey(geo, node, i), geo->keylen);
					return val;
				}
			}
		}
		if (!retry_key)
			return nullptr;
		longcpy(key, retry_key, geo->keylen);
	}
}

/*
 * The node at level on key's path. Where key is smaller than every key of
 * a node, the last used pair's key is lowered to it, so that the node's
 * bound covers a key about to be inserted.
 */
static unsigned long *find_level(struct btree_head *head, struct btree_geo *geo, unsigned long *key, int level)
{
	unsigned long *node = head->node;

	for (int height = head->height; height > level; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs || !bval(geo, node, i)) {
			i--;
			BUG_ON(i < 0);
			setkey(geo, node, i, key);
		}
		node = bchild(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

/* A new root above the old one, under the old root's smallest key. */
static int btree_grow(struct btree_head *head, struct btree_geo *geo, gfp_t gfp)
{
	unsigned long *node = btree_node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

static void btree_shrink(struct btree_head *head, struct btree_geo *geo)
{
	if (head->height <= 1)
		return;

	unsigned long *node = head->node;
	BUG_ON(getfill(geo, node, 0) > 1);
	head->node = bchild(geo, node, 0);
	head->height--;
	mempool_free(node, head->mempool);
}

static int btree_insert_level(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
			      int level, gfp_t gfp)
{
	BUG_ON(!val);
	if (head->height < level) {
		int err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

	for (;;) {
		unsigned long *node = find_level(head, geo, key, level);
		int pos = getpos(geo, node, key);
		int fill = getfill(geo, node, pos);
		BUG_ON(pos < fill && keycmp(geo, node, pos, key) == 0);

		if (fill < geo->no_pairs) {
			for (int i = fill; i > pos; i--) {
				setkey(geo, node, i, bkey(geo, node, i - 1));
				setval(geo, node, i, bval(geo, node, i - 1));
			}
			setkey(geo, node, pos, key);
			setval(geo, node, pos, val);
			return 0;
		}

		// Full: the larger half moves into a new node hung in front of this one.
		unsigned long *split = btree_node_alloc(head, gfp);
		if (!split)
			return -ENOMEM;
		int err = btree_insert_level(head, geo, bkey(geo, node, fill / 2 - 1), split, level + 1, gfp);
		if (err) {
			mempool_free(split, head->mempool);
			return err;
		}
		int i;
		for (i = 0; i < fill / 2; i++) {
			setkey(geo, split, i, bkey(geo, node, i));
			setval(geo, split, i, bval(geo, node, i));
			setkey(geo, node, i, bkey(geo, node, i + fill / 2));
			setval(geo, node, i, bval(geo, node, i + fill / 2));
			clearpair(geo, node, i + fill / 2);
		}
		if (fill & 1) {
			setkey(geo, node, i, bkey(geo, node, fill - 1));
			setval(geo, node, i, bval(geo, node, fill - 1));
			clearpair(geo, node, fill - 1);
		}
	}
}

extern "C" int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
			    gfp_t gfp)
{
	BUG_ON(!val);
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

static void *btree_remove_level(struct btree_head *head, struct btree_geo *geo, unsigned long *key, int level);

/*
 * right's pairs (the smaller keys) are appended to left; left then takes
 * right's place in the parent, whose key is the smaller bound, and left's
 * old entry goes.
 */
static void merge(struct btree_head *head, struct btree_geo *geo, int level, unsigned long *left, int lfill,
		  unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	btree_remove_level(head, geo, bkey(geo, parent, lpos), level + 1);
	mempool_free(right, head->mempool);
}

static void rebalance(struct btree_head *head, struct btree_geo *geo, unsigned long *key, int level,
		      unsigned long *child, int fill)
{
	if (fill == 0) {
		// Its neighbours were too full to merge with: it goes on its own.
		btree_remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	unsigned long *parent = find_level(head, geo, key, level + 1);
	int i = getpos(geo, parent, key);
	BUG_ON(bchild(geo, parent, i) != child);

	if (i > 0) {
		unsigned long *left = bchild(geo, parent, i - 1);
		int no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		unsigned long *right = bchild(geo, parent, i + 1);
		int no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs)
			merge(head, geo, level, child, fill, right, no_right, parent, i);
	}
}

static void *btree_remove_level(struct btree_head *head, struct btree_geo *geo, unsigned long *key, int level)
{
	if (level > head->height) {
		// The removal climbed past the root.
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}

	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	// At the leaves only a used pair with an equal key is removed: an empty
	// pair's zero key is no key, and clearing "its" predecessor would drop
	// a stored pair (or write before the node when the leaf is empty).
	if (level == 1 && (pos >= fill || keycmp(geo, node, pos, key) != 0))
		return nullptr;
	void *ret = bval(geo, node, pos);

	for (int i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height)
			rebalance(head, geo, key, level, node, fill - 1);
		else if (fill - 1 == 1)
			btree_shrink(head, geo);
	}
	return ret;
}

extern "C" void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return btree_remove_level(head, geo, key, 1);
}

extern "C" int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo, gfp_t gfp)
{
	unsigned long key[MAX_KEYLEN];
	unsigned long dup[MAX_KEYLEN];

	BUG_ON(target == victim);

	if (!target->node) {
		target->node = victim->node;
		target->height = victim->height;
		__btree_init(victim);
		return 0;
	}

	// Three walks per pair; removal mangles the key it is given, hence the copy.
	while (btree_last(victim, geo, key)) {
		void *val = btree_lookup(victim, geo, key);
		int err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		longcpy(dup, key, geo->keylen);
		btree_remove(victim, geo, dup);
	}
	return 0;
}

static size_t __btree_for_each(struct btree_head *head, struct btree_geo *geo, unsigned long *node,
			       unsigned long opaque, btree_visitor_fn func, void *func2, bool reap, int height,
			       size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		void *child = bval(geo, node, i);
		if (!child)
			break;
		if (height > 1)
			count = __btree_for_each(head, geo, static_cast<unsigned long *>(child), opaque, func, func2,
						 reap, height - 1, count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

static void empty(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
}

extern "C" void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	reinterpret_cast<visitorl_t>(__func)(elem, opaque, *key, index);
}

extern "C" void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	reinterpret_cast<visitor32_t>(__func)(elem, opaque, static_cast<u32>(*key), index);
}

extern "C" void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	reinterpret_cast<visitor64_t>(__func)(elem, opaque, *key, index);
}

extern "C" void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	reinterpret_cast<visitor128_t>(__func)(elem, opaque, key[0], key[1], index);
}

extern "C" size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
				btree_visitor_fn func, void *func2)
{
	if (!func2)
		func = empty;
	if (!head->node)
		return 0;
	return __btree_for_each(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}

extern "C" size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
				     btree_visitor_fn func, void *func2)
{
	size_t count = 0;

	if (!func2)
		func = empty;
	if (head->node)
		count = __btree_for_each(head, geo, head->node, opaque, func, func2, true, head->height, 0);
	__btree_init(head);
	return count;
}

extern "C" int __init btree_module_init(void)
{
	btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return btree_cachep ? 0 : -ENOMEM;
}

extern "C" void btree_module_exit(void)
{
	kmem_cache_destroy(btree_cachep);
	btree_cachep = nullptr;
}

core_initcall(btree_module_init);
