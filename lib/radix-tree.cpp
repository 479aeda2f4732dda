/*
 * The radix tree: the older interface to the XArray's tree, and the home
 * of the node cache both interfaces allocate from.
 *
 * Writers are serialised by the caller; readers may walk under RCU. Every
 * slot and root update is one release store of a complete node or item,
 * and nodes are freed only after a grace period.
 */
#include <tovek/cpuhotplug.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/err.h>
#include <tovek/init.h>
#include <tovek/list.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/radix-tree.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/xarray.h>
#include <asm/barrier.h>

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

/* Set in a node's array field once it is handed to RCU for freeing. */
struct xarray *const NODE_RCU_FREED = reinterpret_cast<struct xarray *>(1UL);

constexpr unsigned long ALL_TAGS = ~0UL;

void *node_to_entry(const struct xa_node *node)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(node) | RADIX_TREE_INTERNAL_NODE);
}

struct xa_node *entry_to_node(const void *ptr)
{
	return reinterpret_cast<struct xa_node *>(reinterpret_cast<unsigned long>(ptr) & ~RADIX_TREE_INTERNAL_NODE);
}

/* The largest index a subtree whose top node has this shift covers (wraps to all ones at 60). */
unsigned long shift_maxindex(unsigned int shift)
{
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

unsigned long node_maxindex(const struct xa_node *node)
{
	return shift_maxindex(node->shift);
}

/* The first index of slot offset of node, for an index inside the node. */
unsigned long next_index(unsigned long index, const struct xa_node *node, unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

gfp_t root_gfp_mask(const struct xarray *root)
{
	return root->xa_flags & RADIX_TREE_GFP_MASK;
}

bool is_idr(const struct xarray *root)
{
	return root->xa_flags & ROOT_IS_IDR;
}

void tag_set(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->tags[tag]);
}

void tag_clear(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->tags[tag]);
}

bool tag_get(const struct xa_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->tags[tag]);
}

void root_tag_set(struct xarray *root, unsigned int tag)
{
	root->xa_flags |= 1U << (tag + ROOT_TAG_SHIFT);
}

void root_tag_clear(struct xarray *root, unsigned int tag)
{
	root->xa_flags &= ~(1U << (tag + ROOT_TAG_SHIFT));
}

void root_tag_clear_all(struct xarray *root)
{
	root->xa_flags &= (1U << ROOT_TAG_SHIFT) - 1;
}

bool root_tag_get(const struct xarray *root, unsigned int tag)
{
	return root->xa_flags & (1U << (tag + ROOT_TAG_SHIFT));
}

unsigned int root_tags_get(const struct xarray *root)
{
	return root->xa_flags >> ROOT_TAG_SHIFT;
}

bool any_tag_set(const struct xa_node *node, unsigned int tag)
{
	return node->tags[tag][0] != 0;
}

void all_tag_set(struct xa_node *node, unsigned int tag)
{
	node->tags[tag][0] = ALL_TAGS;
}

/* The next tagged slot of node at or after offset; RADIX_TREE_MAP_SIZE when none. */
unsigned int find_next_tagged(const struct xa_node *node, unsigned int tag, unsigned int offset)
{
	if (offset >= RADIX_TREE_MAP_SIZE)
		return RADIX_TREE_MAP_SIZE;
	unsigned long rest = node->tags[tag][0] >> offset;
	return rest ? offset + static_cast<unsigned int>(__builtin_ctzl(rest)) : RADIX_TREE_MAP_SIZE;
}

unsigned int get_slot_offset(const struct xa_node *parent, void **slot)
{
	return static_cast<unsigned int>(slot - parent->slots);
}

/* Reads the root; returns the tree's height in index bits (0 without a node). */
unsigned int radix_tree_load_root(const struct xarray *root, struct xa_node **nodep, unsigned long *maxindex)
{
	void *entry = rcu_dereference_raw(root->xa_head);
	*nodep = static_cast<struct xa_node *>(entry);
	if (likely(radix_tree_is_internal_node(entry))) {
		struct xa_node *node = entry_to_node(entry);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

/* One step down: the slot of index in parent; its content goes to *nodep. */
unsigned int radix_tree_descend(const struct xa_node *parent, struct xa_node **nodep, unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	*nodep = static_cast<struct xa_node *>(rcu_dereference_raw(parent->slots[offset]));
	return offset;
}

struct xa_node *take_preloaded_node(void)
{
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	if (!rtp->nr)
		return nullptr;
	struct xa_node *node = rtp->nodes;
	rtp->nodes = node->parent;
	rtp->nr--;
	return node;
}

struct xa_node *radix_tree_node_alloc(gfp_t gfp, struct xa_node *parent, struct xarray *root,
	unsigned int shift, unsigned int offset, unsigned int count, unsigned int nr_values)
{
	struct xa_node *node;

	if (!gfpflags_allow_blocking(gfp) && !in_interrupt()) {
		/*
		 * Try the cache first so the node is charged to the caller;
		 * the reserve is for when that fails.
		 */
		node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN));
		if (!node)
			node = take_preloaded_node();
	} else {
		node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
	}
	BUG_ON(radix_tree_is_internal_node(node));
	if (node) {
		node->shift = static_cast<unsigned char>(shift);
		node->offset = static_cast<unsigned char>(offset);
		node->count = static_cast<unsigned char>(count);
		node->nr_values = static_cast<unsigned char>(nr_values);
		node->parent = parent;
		node->array = root;
	}
	return node;
}

/* Readers may still stand on the node: free it after a grace period. */
void radix_tree_node_free(struct xa_node *node)
{
	WARN_ON_ONCE(!list_empty(&node->private_list));
	node->array = NODE_RCU_FREED;
	call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

/* Sets tag on slot offset of node and on every ancestor, and at the root. */
void node_tag_set(struct xarray *root, struct xa_node *node, unsigned int tag, unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

/* Clears tag on slot offset of node, and upward while a node is left without it. */
void node_tag_clear(struct xarray *root, struct xa_node *node, unsigned int tag, unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

bool node_tag_get(const struct xarray *root, const struct xa_node *node, unsigned int tag, unsigned int offset)
{
	return node ? tag_get(node, tag, offset) : root_tag_get(root, tag);
}

/* Grows the tree until it covers index; returns the new height or -ENOMEM. */
int radix_tree_extend(struct xarray *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
	unsigned int maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void *entry = rcu_dereference_raw(root->xa_head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		struct xa_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;

		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				/* The old tree is full; the new slots above it are not. */
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}

		BUG_ON(shift > BITS_PER_LONG);
		if (radix_tree_is_internal_node(entry))
			entry_to_node(entry)->parent = node;
		else if (xa_is_value(entry))
			node->nr_values = 1;
		node->slots[0] = entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);
}

/*
 * Makes the path to index exist, down to the leaf level or an item in the
 * root pointer; returns 0 with the slot and its node, or -ENOMEM.
 */
int __radix_tree_create(struct xarray *root, unsigned long index, struct xa_node **nodep, void ***slotp)
{
	struct xa_node *node = nullptr, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex;
	unsigned int offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	unsigned int shift = radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex) {
		int height = radix_tree_extend(root, gfp, index, shift);
		if (height < 0)
			return height;
		shift = static_cast<unsigned int>(height);
		child = static_cast<struct xa_node *>(rcu_dereference_raw(root->xa_head));
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return -ENOMEM;
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	*nodep = node;
	*slotp = slot;
	return 0;
}

/* Publishes item in slot, adjusting the node's counts first. */
void replace_slot(void **slot, void *item, struct xa_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count = static_cast<unsigned char>(node->count + count);
		node->nr_values = static_cast<unsigned char>(node->nr_values + values);
	}
	rcu_assign_pointer(*slot, item);
}

/*
 * After a deletion left a root node with one entry in slot 0, moves that
 * entry up into the root pointer, as often as it applies.
 */
bool radix_tree_shrink(struct xarray *root)
{
	bool shrunk = false;

	for (;;) {
		void *entry = rcu_dereference_raw(root->xa_head);
		if (!radix_tree_is_internal_node(entry))
			break;
		struct xa_node *node = entry_to_node(entry);
		if (node->count != 1)
			break;
		void *child = rcu_dereference_raw(node->slots[0]);
		if (!child)
			break;
		/* A pointer in an IDR's root could be taken for a node. */
		if (!node->shift && is_idr(root))
			break;

		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;
		rcu_assign_pointer(root->xa_head, child);
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		node->count = 0;
		/* Readers still on the old leaf must start over from the root. */
		if (!radix_tree_is_internal_node(child))
			WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

/* Frees node and each ancestor left empty; shrinks the tree at a root still in use. */
bool delete_node(struct xarray *root, struct xa_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node_to_entry(node) == rcu_dereference_raw(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		struct xa_node *parent = node->parent;
		if (parent) {
			WRITE_ONCE(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			/* An IDR keeps its free summary: every index is free again. */
			if (!is_idr(root))
				root_tag_clear_all(root);
			WRITE_ONCE(root->xa_head, nullptr);
		}
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);

	return deleted;
}

/* Removes the entry in slot; returns whether a node was freed. */
bool __radix_tree_delete(struct xarray *root, struct xa_node *node, void **slot)
{
	void *old = rcu_dereference_raw(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = node ? get_slot_offset(node, slot) : 0;

	if (is_idr(root)) {
		node_tag_set(root, node, IDR_FREE, offset);
	} else {
		/* Tags go before the item, so a tagged walk never meets a tagged NULL. */
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	}
	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

/*
 * The change of count when item replaces old: in an IDR a slot counts
 * while it is allocated (free tag clear), whatever it holds.
 */
int calculate_count(const struct xarray *root, const struct xa_node *node, void **slot, void *item, void *old)
{
	if (is_idr(root)) {
		unsigned int offset = node ? get_slot_offset(node, slot) : 0;
		bool free = node_tag_get(root, node, IDR_FREE, offset);
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void set_iter_tags(struct radix_tree_iter *iter, const struct xa_node *node, unsigned int offset,
	unsigned int tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	iter->tags = node->tags[tag][0] >> offset;
}

} // namespace

extern "C" {
struct kmem_cache *radix_tree_node_cachep;

/* Every node leaves the cache zeroed: freeing clears what it used. */
void radix_tree_node_ctor(void *arg)
{
	auto *node = static_cast<struct xa_node *>(arg);
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_rcu_free(struct callback_head *head)
{
	struct xa_node *node = container_of(head, struct xa_node, callback_head);
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->tags, 0, sizeof(node->tags));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
	/* Reserved nodes serve whoever inserts next: charge them to nobody. */
	gfp_mask &= ~__GFP_ACCOUNT;

	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		auto *node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
		if (!node)
			return -ENOMEM;
		/* The allocation may have slept: look at this CPU's reserve again. */
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	return 0;
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, cpu);
	while (rtp->nr) {
		struct xa_node *node = rtp->nodes;
		rtp->nodes = node->parent;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

int radix_tree_insert(struct xarray *root, unsigned long index, void *item)
{
	struct xa_node *node;
	void **slot;

	BUG_ON(radix_tree_is_internal_node(item));

	int error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;

	if (node) {
		unsigned int offset = get_slot_offset(node, slot);
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(tag_get(node, tag, offset));
		rcu_assign_pointer(*slot, item);
		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
	} else {
		BUG_ON(root_tags_get(root));
		rcu_assign_pointer(*slot, item);
	}
	return 0;
}

void *__radix_tree_lookup(const struct xarray *root, unsigned long index, struct xa_node **nodep, void ***slotp)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;
	void **slot;

restart:
	parent = nullptr;
	slot = const_cast<void **>(&root->xa_head);
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		if (node == RADIX_TREE_RETRY)
			goto restart;
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(const struct xarray *root, unsigned long index)
{
	void **slot;
	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const struct xarray *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void __radix_tree_replace(struct xarray *root, struct xa_node *node, void **slot, void *item)
{
	void *old = rcu_dereference_raw(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	/* Counts live in nodes: a slot without one can only be the root pointer. */
	WARN_ON_ONCE(!node && slot != &root->xa_head && (count || values));
	replace_slot(slot, item, node, count, values);
	if (!node)
		return;
	delete_node(root, node);
}

void radix_tree_replace_slot(struct xarray *root, void **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(struct xarray *root, const struct radix_tree_iter *iter, void **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

void *radix_tree_delete_item(struct xarray *root, unsigned long index, void *item)
{
	struct xa_node *node = nullptr;
	void **slot = nullptr;

	void *entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	/* In an IDR a NULL that is not free is an allocated ID. */
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
		return nullptr;
	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(struct xarray *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_iter_delete(struct xarray *root, struct radix_tree_iter *iter, void **slot)
{
	if (__radix_tree_delete(root, iter->node, slot)) {
		/* The chunk's node is gone: its slots and tags must not be followed. */
		iter->index = iter->next_index;
		iter->tags = 0;
	}
}

void *radix_tree_tag_set(struct xarray *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		struct xa_node *parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}
	/* A summary without an item would be a lie (the empty tree included). */
	BUG_ON(!node);

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void *radix_tree_tag_clear(struct xarray *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node, *parent = nullptr;
	unsigned long maxindex;
	unsigned int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}
	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

void radix_tree_iter_tag_set(struct xarray *root, const struct radix_tree_iter *iter, unsigned int tag)
{
	node_tag_set(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

void radix_tree_iter_tag_clear(struct xarray *root, const struct radix_tree_iter *iter, unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const struct xarray *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		struct xa_node *parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		if (node == RADIX_TREE_RETRY)
			break;
	}
	return 1;
}

int radix_tree_tagged(const struct xarray *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

void **radix_tree_next_chunk(const struct xarray *root, struct radix_tree_iter *iter, unsigned flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct xa_node *node, *child;
	unsigned long index, maxindex;
	unsigned int offset;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	/* next_index 0 after a chunk that began elsewhere: the last chunk ended at the largest index. */
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		/* A single item in the root pointer: a chunk of one slot. */
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return const_cast<void **>(&root->xa_head);
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;

			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = find_next_tagged(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference_raw(node->slots[offset]))
						break;
			}
			index = next_index(index, node, offset);
			if (!index)
				return nullptr; // wrapped past the largest index
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = static_cast<struct xa_node *>(rcu_dereference_raw(node->slots[offset]));
		}

		if (!child)
			goto restart;
		if (child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | offset;
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;
	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);
	return node->slots + offset;
}

void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter)
{
	(void)slot;
	/*
	 * Only next_index moves: after the largest index it wraps to 0 while
	 * index does not, which ends the walk instead of starting it over.
	 */
	iter->next_index = iter->index + 1;
	iter->tags = 0;
	return nullptr;
}

unsigned int radix_tree_gang_lookup(const struct xarray *root, void **results, unsigned long first_index,
	unsigned int max_items)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			/* A node or the retry entry: the tree changed under us. */
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(const struct xarray *root, void **results, unsigned long first_index,
	unsigned int max_items, unsigned int tag)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = rcu_dereference_raw(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct xarray *root, void ***results,
	unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}
	return ret;
}

void **idr_get_free(struct xarray *root, struct radix_tree_iter *iter, gfp_t gfp, unsigned long max)
{
	struct xa_node *node = nullptr, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!radix_tree_tagged(root, IDR_FREE))
		start = max(start, maxindex + 1);
	if (start > max)
		return static_cast<void **>(ERR_PTR(-ENOSPC));

	if (start > maxindex) {
		int height = radix_tree_extend(root, gfp, start, shift);
		if (height < 0)
			return static_cast<void **>(ERR_PTR(height));
		shift = static_cast<unsigned int>(height);
		child = static_cast<struct xa_node *>(rcu_dereference_raw(root->xa_head));
	}
	/* ID 0 lives in a leaf node, never in the root pointer. */
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return static_cast<void **>(ERR_PTR(-ENOMEM));
			all_tag_set(child, IDR_FREE);
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = find_next_tagged(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return static_cast<void **>(ERR_PTR(-ENOSPC));
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1U;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = static_cast<struct xa_node *>(rcu_dereference_raw(node->slots[offset]));
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min(max, start | node_maxindex(node));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

void radix_tree_free_nodes(void *entry)
{
	struct xa_node *top = entry_to_node(entry);
	struct xa_node *node = top;
	unsigned int offset = 0;

	/* Depth first, each node after its children. */
	for (;;) {
		void *child = node->slots[offset];
		if (node->shift && radix_tree_is_internal_node(child)) {
			node = entry_to_node(child);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct xa_node *done = node;
			offset = node->offset + 1U;
			node = node->parent;
			radix_tree_node_free(done);
			if (done == top)
				return;
		}
	}
}

void __init radix_tree_init(void)
{
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct xa_node), 0,
		SLAB_PANIC_ON_ERROR | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead);
	BUG_ON(ret);
}
}
