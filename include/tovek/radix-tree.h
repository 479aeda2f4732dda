/*
 * The radix tree: the older interface to the XArray's tree. The root is an
 * xarray, the nodes are xa_nodes from the shared node cache and the three
 * tags are the XArray's marks. It has no lock of its own: callers
 * serialise writers themselves, and readers may walk it under RCU.
 * Node allocations use the gfp stored in the root; a caller that inserts
 * under a spinlock preloads nodes beforehand so the insertion cannot fail.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>
#include <tovek/xarray.h>

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS

/* Levels of the deepest tree: 64 index bits, 6 per level. */
#define RADIX_TREE_INDEX_BITS 64
#define RADIX_TREE_MAX_PATH DIV_ROUND_UP(RADIX_TREE_INDEX_BITS, RADIX_TREE_MAP_SHIFT)

/* Two paths of the deepest tree that share their root. */
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
static_assert(RADIX_TREE_MAX_PATH == 11 && RADIX_TREE_PRELOAD_SIZE == 21);

/* A slot word whose low bits are 10 is a node pointer plus 2. */
#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

/* Root flags: the node gfp below bit 23 (zone bits ignored), the IDR flag, tag summaries from bit 23. */
#define ROOT_IS_IDR XA_FLAGS_TRACK_FREE
#define ROOT_TAG_SHIFT 23U
/* In an IDR root, tag 0 marks free indices. */
#define IDR_FREE 0U
#define RADIX_TREE_GFP_MASK ((1U << ROOT_TAG_SHIFT) - 1 - GFP_ZONEMASK)
static_assert(RADIX_TREE_GFP_MASK == 0x7ffff0 && XA_FLAGS_MARK(0) == 1U << ROOT_TAG_SHIFT);

/* Flags of radix_tree_next_chunk. */
#define RADIX_TREE_ITER_TAG_MASK 0x0fU
#define RADIX_TREE_ITER_TAGGED 0x10U
#define RADIX_TREE_ITER_CONTIG 0x20U

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) struct xarray name = RADIX_TREE_INIT(name, mask)

static inline void INIT_RADIX_TREE(struct xarray *root, gfp_t mask)
{
	spin_lock_init(&root->xa_lock);
	root->xa_flags = mask;
	root->xa_head = nullptr;
	root->xarray_size_qv = 0;
}

/* A walk over the tree one chunk (the slots of one leaf node) at a time. */
struct radix_tree_iter {
	unsigned long index;       // index of the current slot
	unsigned long next_index;  // one past the last index of the chunk
	unsigned long tags;        // tagged slots from the current one on, bit 0 = current
	struct xa_node *node;      // node of the chunk, NULL for the root pointer
	u32 qv_reserved_shift;
	u64 radix_tree_iter_size_qv;
};

/* The per-CPU reserve of nodes, chained through their parent fields. */
struct radix_tree_preload {
	unsigned int nr;
	struct xa_node *nodes;
};

extern "C" {
int radix_tree_insert(struct xarray *root, unsigned long index, void *item);
void *__radix_tree_lookup(const struct xarray *root, unsigned long index, struct xa_node **nodep,
	void ***slotp);
void *radix_tree_lookup(const struct xarray *root, unsigned long index);
void **radix_tree_lookup_slot(const struct xarray *root, unsigned long index);
void *radix_tree_delete_item(struct xarray *root, unsigned long index, void *item);
void *radix_tree_delete(struct xarray *root, unsigned long index);
void __radix_tree_replace(struct xarray *root, struct xa_node *node, void **slot, void *item);
void radix_tree_replace_slot(struct xarray *root, void **slot, void *item);
void radix_tree_iter_replace(struct xarray *root, const struct radix_tree_iter *iter, void **slot,
	void *item);

void *radix_tree_tag_set(struct xarray *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(struct xarray *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const struct xarray *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const struct xarray *root, unsigned int tag);
void radix_tree_iter_tag_set(struct xarray *root, const struct radix_tree_iter *iter, unsigned int tag);
void radix_tree_iter_tag_clear(struct xarray *root, const struct radix_tree_iter *iter, unsigned int tag);

void **radix_tree_next_chunk(const struct xarray *root, struct radix_tree_iter *iter, unsigned flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter);
void radix_tree_iter_delete(struct xarray *root, struct radix_tree_iter *iter, void **slot);

unsigned int radix_tree_gang_lookup(const struct xarray *root, void **results, unsigned long first_index,
	unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const struct xarray *root, void **results,
	unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const struct xarray *root, void ***results,
	unsigned long first_index, unsigned int max_items, unsigned int tag);

[[nodiscard]] int radix_tree_preload(gfp_t gfp_mask);
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp_mask);
/* Fills this CPU's reserve to nr nodes; the IDR preloads through it too. */
int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr);
int radix_tree_cpu_dead(unsigned int cpu);
void radix_tree_node_ctor(void *arg);

/* Used by the IDR: the first free slot at or after iter->next_index, at most max. */
void **idr_get_free(struct xarray *root, struct radix_tree_iter *iter, gfp_t gfp, unsigned long max);
/* Frees a whole unpublished subtree, given as its node entry. */
void radix_tree_free_nodes(void *entry);
}

/* Kernel code is not preempted, so the preload section has nothing to undo. */
static inline void radix_tree_preload_end(void)
{
}

static inline bool radix_tree_empty(const struct xarray *root)
{
	return root->xa_head == nullptr;
}

static inline bool radix_tree_is_internal_node(const void *ptr)
{
	return (reinterpret_cast<unsigned long>(ptr) & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}

/* A slot read under RCU that holds the retry entry: the walk must start again. */
static inline bool radix_tree_deref_retry(const void *arg)
{
	return unlikely(radix_tree_is_internal_node(arg));
}

static inline void **radix_tree_iter_init(struct radix_tree_iter *iter, unsigned long start)
{
	/* index 0 with next_index start: the first chunk is fetched at start. */
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}

/* Fetch the current chunk again (after a concurrent change was seen). */
[[nodiscard]] static inline void **radix_tree_iter_retry(struct radix_tree_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

static inline long radix_tree_chunk_size(const struct radix_tree_iter *iter)
{
	return static_cast<long>(iter->next_index - iter->index);
}

/* The next slot of the chunk, or NULL when the chunk is done. */
static inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter, unsigned flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (unlikely(!iter->tags))
			return nullptr;
		if (likely(iter->tags & 1UL)) {
			iter->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			unsigned int offset = static_cast<unsigned int>(__builtin_ctzl(iter->tags));
			iter->tags >>= offset++;
			iter->index += offset;
			return slot + offset;
		}
		return nullptr;
	}
	long count = radix_tree_chunk_size(iter);
	while (--count > 0) {
		slot++;
		iter->index++;
		if (likely(READ_ONCE(*slot)))
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			/* A hole ends a contiguous walk: no further chunk either. */
			iter->next_index = 0;
			break;
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start)                                  \
	for (slot = radix_tree_iter_init(iter, start);                                      \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0));                         \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_contig(slot, root, iter, start)                                \
	for (slot = radix_tree_iter_init(iter, start);                                      \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_CONTIG));    \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_CONTIG))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                           \
	for (slot = radix_tree_iter_init(iter, start);                                      \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
