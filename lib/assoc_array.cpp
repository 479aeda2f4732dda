/*
 * Associative arrays: a 16-way radix tree over the key bits, 4 bits a
 * level, with shortcuts over runs of bits shared by everything below.
 *
 * A leaf may sit in any free slot of the node its key's walk reaches; a
 * metadata pointer sits in the slot of its segment, and no leaf of a node
 * has the segment of one of the node's metadata slots (such a key lies
 * below that slot). A shortcut stands where a node at some level would
 * stand and covers the key bits from there to skip_to_level, where the
 * node it leads to begins.
 *
 * Writers build every new node before the tree sees it and publish with
 * a few stores ordered by write barriers: the leaf first, then parent
 * slots and back pointers, last the pointer that makes the new part
 * reachable. A reader sees the old or the new shape at each step.
 */
#include <tovek/assoc_array_priv.h>
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/barrier.h>
#include <uapi/tovek/errno.h>

static constexpr int chunk_base(int level)
{
	return level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
}

/* The 4-bit segment of a key chunk at level. */
static unsigned int segment_at(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

static struct assoc_array_node *alloc_node(void)
{
	return static_cast<struct assoc_array_node *>(kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL));
}

static struct assoc_array_shortcut *alloc_shortcut(int skip_to_level)
{
	size_t words = static_cast<size_t>(assoc_array_shortcut_key_words(skip_to_level));
	return static_cast<struct assoc_array_shortcut *>(
		kzalloc(sizeof(struct assoc_array_shortcut) + words * sizeof(unsigned long), GFP_KERNEL));
}

static void free_meta(struct assoc_array_ptr *ptr)
{
	if (assoc_array_ptr_is_node(ptr))
		kfree(assoc_array_ptr_to_node(ptr));
	else
		kfree(assoc_array_ptr_to_shortcut(ptr));
}

/* --------------------------------------------------------------- reading */

/*
 * Calls iterator on every leaf below root, stopping where the climb back
 * reaches stop (root's back pointer). Each node is visited in two passes,
 * its leaves first, then its subtrees: a node split behind the iterator
 * may show some leaves again, but none is missed, because a key's slot in
 * a node never changes and the climb resumes after the child's slot.
 */
static int assoc_array_subtree_iterate(const struct assoc_array_ptr *root, const struct assoc_array_ptr *stop,
				       int (*iterator)(const void *leaf, void *iterator_data), void *iterator_data)
{
	const struct assoc_array_ptr *cursor = root;
	const struct assoc_array_node *node;
	int slot;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor))
		cursor = READ_ONCE(assoc_array_ptr_to_shortcut(cursor)->next_node);
	node = assoc_array_ptr_to_node(cursor);
	{
		bool has_meta = false;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			const struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
			if (!ptr)
				continue;
			if (assoc_array_ptr_is_meta(ptr)) {
				has_meta = true;
				continue;
			}
			int ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
		if (!has_meta)
			goto finished_node;
	}
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	{
		const struct assoc_array_ptr *parent = READ_ONCE(node->back_pointer);
		slot = node->parent_slot;
		if (parent == stop)
			return 0;
		if (assoc_array_ptr_is_shortcut(parent)) {
			const struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
			cursor = parent;
			parent = READ_ONCE(shortcut->back_pointer);
			slot = shortcut->parent_slot;
			if (parent == stop)
				return 0;
		}
		cursor = parent;
		slot++;
		goto continue_node;
	}
}

extern "C" int assoc_array_iterate(const struct assoc_array *array,
				   int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_ptr *root = READ_ONCE(array->root);
	if (!root)
		return 0;
	return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty,
	assoc_array_walk_found_terminal_node,
	assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node;  // where the key's leaf is or would go
		int level;
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		int level;                    // where the shortcut stands
		int sc_level;                 // where the differing word's comparison began
		unsigned long sc_segments;    // the shortcut's key word there
		unsigned long dissimilarity;  // its difference from the key, within the shortcut
	} wrong_shortcut;
};

/*
 * Follows the key's segments from the root down to a node whose slot for
 * the key is empty or holds a leaf, or to a shortcut the key leaves.
 * level is always the key bit at which the cursor stands.
 */
static enum assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
						     const struct assoc_array_ops *ops, const void *index_key,
						     struct assoc_array_walk_result *result)
{
	struct assoc_array_ptr *cursor = READ_ONCE(array->root);
	if (!cursor)
		return assoc_array_walk_tree_empty;

	int level = 0;
	int chunk_level = -1;
	unsigned long segments = 0;

	for (;;) {
		if (assoc_array_ptr_is_shortcut(cursor)) {
			struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
			const int skip = shortcut->skip_to_level;
			BUG_ON(skip < level + ASSOC_ARRAY_LEVEL_STEP);

			// Whole words from the one holding the shortcut's first bit:
			// the bits of that word below it are the path's own, which the
			// shortcut's key holds too.
			for (int sc_level = level; sc_level < skip;
			     sc_level = chunk_base(sc_level) + ASSOC_ARRAY_KEY_CHUNK_SIZE) {
				unsigned long key_word = ops->get_key_chunk(index_key, sc_level);
				unsigned long sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
				unsigned long dissimilarity = key_word ^ sc_segments;
				if (chunk_base(sc_level) + ASSOC_ARRAY_KEY_CHUNK_SIZE > skip)
					dissimilarity &= ~(~0UL << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK));
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = shortcut;
					result->wrong_shortcut.level = level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return assoc_array_walk_found_wrong_shortcut;
				}
			}
			level = skip;
			cursor = READ_ONCE(shortcut->next_node);
			continue;
		}

		struct assoc_array_node *node = assoc_array_ptr_to_node(cursor);
		if (chunk_base(level) != chunk_level) {
			segments = ops->get_key_chunk(index_key, level);
			chunk_level = chunk_base(level);
		}
		int slot = static_cast<int>(segment_at(segments, level));
		struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return assoc_array_walk_found_terminal_node;
		}
		cursor = ptr;
		level += ASSOC_ARRAY_LEVEL_STEP;
	}
}

extern "C" void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
				  const void *index_key)
{
	struct assoc_array_walk_result result;

	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		return nullptr;

	const struct assoc_array_node *node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		const struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			void *leaf = assoc_array_ptr_to_leaf(ptr);
			if (ops->compare_object(leaf, index_key))
				return leaf;
		}
	}
	return nullptr;
}

/* -------------------------------------------------------------- teardown */

/*
 * Frees every node and shortcut below root, children before parents,
 * and each leaf with ops->free_object when ops is given. The climb ends
 * at root, whose back pointer must be NULL. A shortcut may still lack
 * its node (a copy cut short by a failed allocation).
 */
static void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
	struct assoc_array_ptr *cursor = root;
	struct assoc_array_node *node;
	int slot;

	if (!cursor)
		return;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		if (!shortcut->next_node) {
			struct assoc_array_ptr *parent = shortcut->back_pointer;
			slot = shortcut->parent_slot;
			kfree(shortcut);
			if (!parent)
				return;
			cursor = parent;
			node = assoc_array_ptr_to_node(cursor);
			slot++;
			goto scan_node;
		}
		cursor = shortcut->next_node;
	}
	node = assoc_array_ptr_to_node(cursor);
	slot = 0;

scan_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto descend;
		}
		if (ops)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	{
		struct assoc_array_ptr *parent = node->back_pointer;
		slot = node->parent_slot;
		kfree(node);
		if (!parent)
			return;
		if (assoc_array_ptr_is_shortcut(parent)) {
			struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(parent);
			parent = shortcut->back_pointer;
			slot = shortcut->parent_slot;
			kfree(shortcut);
			if (!parent)
				return;
		}
		BUG_ON(!assoc_array_ptr_is_node(parent));
		cursor = parent;
		node = assoc_array_ptr_to_node(cursor);
		slot++;
		goto scan_node;
	}
}

extern "C" void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

/* --------------------------------------------------------------- editing */

static struct assoc_array_edit *alloc_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	auto *edit = static_cast<struct assoc_array_edit *>(kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL));
	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

static bool assoc_array_insert_in_empty_tree(struct assoc_array_edit *edit)
{
	struct assoc_array_node *new_n0 = alloc_node();
	if (!new_n0)
		return false;

	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	return true;
}

/* Where the pointer to node lives: the root, a parent's slot or a shortcut's next_node. */
static struct assoc_array_ptr **pointer_to_node(struct assoc_array *array, struct assoc_array_node *node)
{
	struct assoc_array_ptr *parent = node->back_pointer;
	if (!parent)
		return &array->root;
	if (assoc_array_ptr_is_node(parent))
		return &assoc_array_ptr_to_node(parent)->slots[node->parent_slot];
	return &assoc_array_ptr_to_shortcut(parent)->next_node;
}

/* Where the pointer to a shortcut lives: the root or a parent's slot (never another shortcut). */
static struct assoc_array_ptr **pointer_to_shortcut(struct assoc_array *array, struct assoc_array_shortcut *sc)
{
	struct assoc_array_ptr *parent = sc->back_pointer;
	if (!parent)
		return &array->root;
	BUG_ON(!assoc_array_ptr_is_node(parent));
	return &assoc_array_ptr_to_node(parent)->slots[sc->parent_slot];
}

/*
 * The key's walk ended in a node: replace the object with that key, take
 * a free slot, or split the full node. A split replaces the node with a
 * node A and moves the leaves that share the first segment shared by two
 * keys into a node B below it; where all 17 keys share this node's
 * segment, a shortcut over their common bits goes in first.
 */
static bool assoc_array_insert_into_terminal_node(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
						  const void *index_key, struct assoc_array_walk_result *result)
{
	struct assoc_array_node *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	int free_slot = -1;

	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = static_cast<u8>(result->terminal_node.slot);

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = node->slots[i];
			return true;
		}
	}

	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	struct assoc_array_node *new_n0 = alloc_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	struct assoc_array_node *new_n1 = alloc_node();
	if (!new_n1)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

	bool have_meta = false;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			have_meta = true;
			continue;
		}
		unsigned long chunk = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
		edit->segment_cache[i] = static_cast<u8>(segment_at(chunk, level));
	}

	bool all_cluster = !have_meta;
	for (int i = 1; all_cluster && i <= ASSOC_ARRAY_FAN_OUT; i++)
		all_cluster = edit->segment_cache[i] == edit->segment_cache[0];

	if (all_cluster) {
		// Every key shares this node's segment: skip to where they part.
		int diff = INT32_MAX;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
			BUG_ON(x < 0);
			if (x < diff)
				diff = x;
		}
		BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

		const int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		struct assoc_array_shortcut *new_s0 = alloc_shortcut(skip);
		if (!new_s0)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

		const int keylen = assoc_array_shortcut_key_words(skip);
		for (int i = 0; i < keylen; i++)
			new_s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
		if (skip & ASSOC_ARRAY_KEY_CHUNK_MASK)
			new_s0->index_key[keylen - 1] &= ~(~0UL << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK));

		// Under a shortcut the new one replaces both: a shortcut never
		// leads to another, and the node below the old one is this node.
		struct assoc_array_ptr *above = node->back_pointer;
		if (above && assoc_array_ptr_is_shortcut(above)) {
			struct assoc_array_shortcut *old_sc = assoc_array_ptr_to_shortcut(above);
			new_s0->back_pointer = old_sc->back_pointer;
			new_s0->parent_slot = old_sc->parent_slot;
			edit->set[0].ptr = pointer_to_shortcut(edit->array, old_sc);
			edit->excised_meta[1] = above;
		} else {
			new_s0->back_pointer = node->back_pointer;
			new_s0->parent_slot = node->parent_slot;
		}
		new_s0->skip_to_level = skip;
		new_s0->next_node = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);

		level = skip;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			unsigned long chunk = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), level);
			edit->segment_cache[i] = static_cast<u8>(segment_at(chunk, level));
		}
		edit->segment_cache[ASSOC_ARRAY_FAN_OUT] =
			static_cast<u8>(segment_at(ops->get_key_chunk(index_key, level), level));
	} else {
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = node->back_pointer;
		new_n0->parent_slot = node->parent_slot;
	}
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
	new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
	new_n1->nr_leaves_on_branch = 0;

	// Two of the 17 keys share a segment: only 16 - metadata values are left to leaves.
	int slot = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && slot < 0; i++) {
		if (edit->segment_cache[i] == 0xff)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++) {
			if (edit->segment_cache[j] == edit->segment_cache[i]) {
				slot = edit->segment_cache[i];
				break;
			}
		}
	}
	BUG_ON(slot < 0);
	new_n1->parent_slot = static_cast<u8>(slot);

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
	BUG_ON(new_n0->slots[slot]);
	new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

	int next_slot = 0;
	free_slot = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (assoc_array_ptr_is_meta(node->slots[i]))
			continue;
		if (edit->segment_cache[i] == slot) {
			new_n1->slots[next_slot++] = node->slots[i];
			new_n1->nr_leaves_on_branch++;
		} else {
			do
				free_slot++;
			while (new_n0->slots[free_slot]);
			new_n0->slots[free_slot] = node->slots[i];
		}
	}

	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != slot) {
		do
			free_slot++;
		while (new_n0->slots[free_slot]);
		edit->leaf_p = &new_n0->slots[free_slot];
		edit->adjust_count_on = new_n0;
	} else {
		edit->leaf_p = &new_n1->slots[next_slot++];
		edit->adjust_count_on = new_n1;
	}
	BUG_ON(next_slot <= 1);

	edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		struct assoc_array_ptr *ptr = node->slots[i];
		if (edit->segment_cache[i] != 0xff)
			continue;
		if (assoc_array_ptr_is_node(ptr))
			edit->set_backpointers[i] = &assoc_array_ptr_to_node(ptr)->back_pointer;
		else
			edit->set_backpointers[i] = &assoc_array_ptr_to_shortcut(ptr)->back_pointer;
	}

	if (!edit->set[0].ptr)
		edit->set[0].ptr = pointer_to_node(edit->array, node);
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);
	return true;
}

/*
 * The key leaves a shortcut at the 4-bit group diff: a node A at diff
 * takes the shortcut's place, the old path continuing from one of its
 * slots and the new leaf in another. The parts of the old shortcut before
 * and after diff become shortcuts of their own where they are not empty.
 */
static bool assoc_array_insert_mid_shortcut(struct assoc_array_edit *edit, const struct assoc_array_ops *ops,
					    struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut = result->wrong_shortcut.shortcut;
	const int level = result->wrong_shortcut.level;
	const int sc_level = result->wrong_shortcut.sc_level;
	const unsigned long sc_segments = result->wrong_shortcut.sc_segments;
	const unsigned long dissimilarity = result->wrong_shortcut.dissimilarity;

	const int diff = (static_cast<int>(__builtin_ctzl(dissimilarity)) & ~ASSOC_ARRAY_LEVEL_STEP_MASK) +
			 chunk_base(sc_level);
	BUG_ON(diff < level || diff >= shortcut->skip_to_level);

	edit->set[0].ptr = pointer_to_shortcut(edit->array, shortcut);
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

	struct assoc_array_node *new_n0 = alloc_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->adjust_count_on = new_n0;

	// Node A stands at diff. Where the shortcut itself stands there, A
	// takes its place directly; a node hung at any other level would be
	// read with the wrong segments.
	if (diff > level) {
		struct assoc_array_shortcut *new_s0 = alloc_shortcut(diff);
		if (!new_s0)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);

		const int keylen = assoc_array_shortcut_key_words(diff);
		memcpy(new_s0->index_key, shortcut->index_key, static_cast<size_t>(keylen) * sizeof(unsigned long));
		// A last word that diff ends exactly is kept whole.
		if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
			new_s0->index_key[keylen - 1] &= ~(~0UL << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));

		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->next_node = assoc_array_node_to_ptr(new_n0);
		new_s0->skip_to_level = diff;
		new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
	} else {
		new_n0->back_pointer = shortcut->back_pointer;
		new_n0->parent_slot = static_cast<u8>(shortcut->parent_slot);
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	}

	struct assoc_array_node *side = assoc_array_ptr_to_node(shortcut->next_node);
	new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

	const int sc_slot = static_cast<int>(segment_at(sc_segments, diff));
	if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to_level) {
		struct assoc_array_shortcut *new_s1 = alloc_shortcut(shortcut->skip_to_level);
		if (!new_s1)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);

		const int keylen = assoc_array_shortcut_key_words(shortcut->skip_to_level);
		memcpy(new_s1->index_key, shortcut->index_key, static_cast<size_t>(keylen) * sizeof(unsigned long));
		new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
		new_s1->parent_slot = sc_slot;
		new_s1->next_node = shortcut->next_node;
		new_s1->skip_to_level = shortcut->skip_to_level;
		new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
	} else {
		// The old node hangs in A directly; its slot number changes before
		// its back pointer, and it means nothing under the old shortcut.
		new_n0->slots[sc_slot] = shortcut->next_node;
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = static_cast<u8>(sc_slot);
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_node_to_ptr(new_n0);
	}

	edit->leaf_p = sc_slot == 0 ? &new_n0->slots[1] : &new_n0->slots[0];
	return true;
}

extern "C" struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
						       const void *index_key, void *object)
{
	struct assoc_array_walk_result result;

	// Bit 0 tells metadata from leaves. NULL marks an empty slot, but is
	// allowed here: assoc_array_insert_set_object may fill it in later.
	BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));

	struct assoc_array_edit *edit = alloc_edit(array, ops);
	if (!edit)
		return static_cast<struct assoc_array_edit *>(ERR_PTR(-ENOMEM));
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	bool ok = false;
	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = assoc_array_insert_in_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = assoc_array_insert_mid_shortcut(edit, ops, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return static_cast<struct assoc_array_edit *>(ERR_PTR(-ENOMEM));
	}
	return edit;
}

extern "C" void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object || assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_delete_collapse_context {
	struct assoc_array_node *node;
	const void *skip_leaf;
	int slot;
};

static int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	auto *collapse = static_cast<struct assoc_array_delete_collapse_context *>(iterator_data);

	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

extern "C" struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
						       const void *index_key)
{
	struct assoc_array_walk_result result;
	struct assoc_array_edit *edit = alloc_edit(array, ops);
	if (!edit)
		return static_cast<struct assoc_array_edit *>(ERR_PTR(-ENOMEM));
	edit->adjust_count_by = -1;

	struct assoc_array_node *node = nullptr;
	int slot = ASSOC_ARRAY_FAN_OUT;
	if (assoc_array_walk(array, ops, index_key, &result) == assoc_array_walk_found_terminal_node) {
		node = result.terminal_node.node;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			struct assoc_array_ptr *ptr = node->slots[slot];
			if (ptr && assoc_array_ptr_is_leaf(ptr) &&
			    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
				break;
		}
	}
	if (slot == ASSOC_ARRAY_FAN_OUT) {
		assoc_array_cancel_edit(edit);
		return nullptr;
	}
	BUG_ON(array->nr_leaves_on_tree == 0);

	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;

	if (array->nr_leaves_on_tree == 1) {
		// The last object: the whole tree goes (its object is the dead leaf).
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	// A subtree left with at most 16 leaves fits one node: collapse the
	// highest such subtree, unless this node already holds all its leaves.
	if (node->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
		return edit;

	bool has_meta = false;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		has_meta |= assoc_array_ptr_is_meta(node->slots[i]);

	struct assoc_array_node *top = node;
	for (;;) {
		struct assoc_array_ptr *ptr = top->back_pointer;
		if (ptr && assoc_array_ptr_is_shortcut(ptr))
			ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
		if (!ptr)
			break;
		struct assoc_array_node *parent = assoc_array_ptr_to_node(ptr);
		if (parent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
			break;
		top = parent;
	}
	if (!has_meta && top == node)
		return edit;

	struct assoc_array_node *new_n0 = alloc_node();
	if (!new_n0) {
		assoc_array_cancel_edit(edit);
		return static_cast<struct assoc_array_edit *>(ERR_PTR(-ENOMEM));
	}
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = top->back_pointer;
	new_n0->parent_slot = top->parent_slot;
	new_n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
	edit->adjust_count_on = new_n0;

	struct assoc_array_delete_collapse_context collapse = {
		new_n0, assoc_array_ptr_to_leaf(edit->dead_leaf), 0
	};
	assoc_array_subtree_iterate(assoc_array_node_to_ptr(top), top->back_pointer,
				    assoc_array_delete_collapse_iterator, &collapse);
	BUG_ON(static_cast<unsigned long>(collapse.slot) != new_n0->nr_leaves_on_branch - 1);

	edit->set[1].ptr = pointer_to_node(array, top);
	edit->set[1].to = assoc_array_node_to_ptr(new_n0);
	edit->excised_subtree = assoc_array_node_to_ptr(top);
	return edit;
}

extern "C" struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	if (!array->root)
		return nullptr;

	struct assoc_array_edit *edit = alloc_edit(array, ops);
	if (!edit)
		return static_cast<struct assoc_array_edit *>(ERR_PTR(-ENOMEM));
	edit->set[1].ptr = &array->root;
	edit->set[1].to = nullptr;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

static void assoc_array_rcu_cleanup(struct callback_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (struct assoc_array_ptr *meta : edit->excised_meta)
		if (meta)
			free_meta(meta);

	if (struct assoc_array_ptr *subtree = edit->excised_subtree) {
		BUG_ON(assoc_array_ptr_is_leaf(subtree));
		// The climb of the teardown stops at the top.
		if (assoc_array_ptr_is_node(subtree))
			assoc_array_ptr_to_node(subtree)->back_pointer = nullptr;
		else
			assoc_array_ptr_to_shortcut(subtree)->back_pointer = nullptr;
		assoc_array_destroy_subtree(subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

extern "C" void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	smp_wmb();
	if (edit->leaf_p)
		WRITE_ONCE(*edit->leaf_p, edit->leaf);

	smp_wmb();
	for (auto &ps : edit->set_parent_slot)
		if (ps.p)
			WRITE_ONCE(*ps.p, ps.to);

	smp_wmb();
	for (struct assoc_array_ptr **bp : edit->set_backpointers)
		if (bp)
			WRITE_ONCE(*bp, edit->set_backpointers_to);

	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			WRITE_ONCE(*s.ptr, s.to);

	struct assoc_array *array = edit->array;
	if (!array->root) {
		array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		struct assoc_array_node *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			struct assoc_array_ptr *ptr = node->back_pointer;
			if (ptr && assoc_array_ptr_is_shortcut(ptr))
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
			if (!ptr)
				break;
			node = assoc_array_ptr_to_node(ptr);
		}
		array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

extern "C" void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (struct assoc_array_ptr *meta : edit->new_meta)
		if (meta)
			free_meta(meta);
	kfree(edit);
}

/* ---------------------------------------------------- garbage collection */

/*
 * Copies the tree depth first, keeping the leaves the iterator accepts in
 * their slots, and compacts each copied node once its children are done.
 * The copy replaces the whole tree in one edit. The old tree goes after
 * a grace period with its nodes only: the objects it shares with the copy
 * live on, and those left out are the caller's.
 */
extern "C" int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
			      bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_node *node, *new_n;
	struct assoc_array_ptr *cursor, *ptr;
	struct assoc_array_ptr *new_root = nullptr, *new_parent = nullptr, **new_ptr_pp = &new_root;
	unsigned long nr_leaves_on_tree = 0;
	int slot;

	if (!array->root)
		return 0;

	struct assoc_array_edit *edit = alloc_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	edit->ops_for_excised_subtree = nullptr;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;
	cursor = array->root;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(cursor);
		size_t size = sizeof(struct assoc_array_shortcut) +
			      static_cast<size_t>(assoc_array_shortcut_key_words(shortcut->skip_to_level)) *
				      sizeof(unsigned long);
		auto *new_s = static_cast<struct assoc_array_shortcut *>(kmalloc(size, GFP_KERNEL));
		if (!new_s)
			goto enomem;
		memcpy(new_s, shortcut, size);
		// Until its node is copied the new shortcut leads nowhere: a
		// teardown of a copy cut short must not reach the live tree.
		new_s->next_node = nullptr;
		new_s->back_pointer = new_parent;
		*new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
		new_ptr_pp = &new_s->next_node;
		cursor = shortcut->next_node;
	}

	node = assoc_array_ptr_to_node(cursor);
	new_n = alloc_node();
	if (!new_n)
		goto enomem;
	new_n->back_pointer = new_parent;
	new_n->parent_slot = node->parent_slot;
	*new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
	new_ptr_pp = nullptr;
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = node->slots[slot];
		if (!ptr)
			continue;
		if (assoc_array_ptr_is_leaf(ptr)) {
			if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
				new_n->slots[slot] = ptr;
			continue;
		}
		new_ptr_pp = &new_n->slots[slot];
		cursor = ptr;
		goto descend;
	}

	// Every child of new_n is done: fold in the children that fit.
	{
		int nr_free;
		bool retained;
		do {
			new_n->nr_leaves_on_branch = 0;
			nr_free = 0;
			for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
				ptr = new_n->slots[slot];
				if (!ptr)
					nr_free++;
				else if (assoc_array_ptr_is_leaf(ptr))
					new_n->nr_leaves_on_branch++;
			}

			retained = false;
			int next_slot = 0;
			for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
				ptr = new_n->slots[slot];
				if (!ptr || assoc_array_ptr_is_leaf(ptr))
					continue;

				struct assoc_array_shortcut *s = nullptr;
				if (assoc_array_ptr_is_shortcut(ptr)) {
					s = assoc_array_ptr_to_shortcut(ptr);
					ptr = s->next_node;
				}
				struct assoc_array_node *child = assoc_array_ptr_to_node(ptr);
				new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;

				if (child->nr_leaves_on_branch > static_cast<unsigned long>(nr_free) + 1) {
					retained = true;
					continue;
				}
				// A shortcut above so small a child was dropped on the way up.
				BUG_ON(s);
				new_n->slots[slot] = nullptr;
				nr_free++;
				if (slot < next_slot)
					next_slot = slot;
				for (struct assoc_array_ptr *p : child->slots) {
					if (!p)
						continue;
					BUG_ON(assoc_array_ptr_is_meta(p));
					while (new_n->slots[next_slot])
						next_slot++;
					BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
					new_n->slots[next_slot++] = p;
					nr_free--;
				}
				kfree(child);
			}
			// Each pass folds at least one child while the total fits a node.
		} while (retained && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT);

		nr_leaves_on_tree = new_n->nr_leaves_on_branch;

		// A node holding nothing but one shortcut gives way to it.
		if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
			for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
				if ((ptr = new_n->slots[slot]))
					break;
			if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
				struct assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
				new_parent = new_n->back_pointer;
				slot = new_n->parent_slot;
				kfree(new_n);
				if (new_parent && assoc_array_ptr_is_shortcut(new_parent)) {
					// A shortcut right above merges into this one.
					struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
					new_parent = s->back_pointer;
					slot = s->parent_slot;
					kfree(s);
				}
				new_s->back_pointer = new_parent;
				new_s->parent_slot = new_parent ? slot : 0;
				if (!new_parent) {
					new_root = ptr;
					goto gc_complete;
				}
				new_n = assoc_array_ptr_to_node(new_parent);
				new_n->slots[slot] = ptr;
				goto ascend_old_tree;
			}
		}
	}

	// A shortcut above a node that holds at most 16 leaves is not needed.
	ptr = new_n->back_pointer;
	if (!ptr)
		goto gc_complete;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		struct assoc_array_shortcut *new_s = assoc_array_ptr_to_shortcut(ptr);
		new_parent = new_s->back_pointer;
		slot = new_s->parent_slot;
		if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
			new_n->back_pointer = new_parent;
			new_n->parent_slot = static_cast<u8>(new_parent ? slot : 0);
			kfree(new_s);
			if (!new_parent) {
				new_root = assoc_array_node_to_ptr(new_n);
				goto gc_complete;
			}
			assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
		}
	} else {
		new_parent = ptr;
	}
	new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
	ptr = node->back_pointer;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		struct assoc_array_shortcut *shortcut = assoc_array_ptr_to_shortcut(ptr);
		slot = shortcut->parent_slot;
		cursor = shortcut->back_pointer;
		if (!cursor)
			goto gc_complete;
	} else {
		slot = node->parent_slot;
		cursor = ptr;
	}
	BUG_ON(!cursor);
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;

gc_complete:
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = nr_leaves_on_tree;
	return 0;

enomem:
	assoc_array_destroy_subtree(new_root, nullptr);
	kfree(edit);
	return -ENOMEM;
}
