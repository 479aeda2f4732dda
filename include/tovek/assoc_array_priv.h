/*
 * Inside an associative array: nodes, shortcuts and edit scripts, and
 * the tagged pointers that link them. Only the array's own code and its
 * tests look in here.
 *
 * A tagged pointer with bit 0 clear is a leaf (the user's object as it
 * is); with bit 0 set it is metadata: bit 1 clear a node (address + 1),
 * bit 1 set a shortcut (address + 3). NULL is an empty slot.
 */
#pragma once

#include <tovek/assoc_array.h>
#include <tovek/types.h>

#define ASSOC_ARRAY_FAN_OUT 16                              // slots per node
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4                            // key bits per level
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 64                       // bits per key chunk
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 6
static_assert(ASSOC_ARRAY_FAN_OUT == 1 << ASSOC_ARRAY_LEVEL_STEP);
static_assert(ASSOC_ARRAY_KEY_CHUNK_SIZE == 1 << ASSOC_ARRAY_KEY_CHUNK_SHIFT);

#define ASSOC_ARRAY_PTR_TYPE_MASK 0x1UL
#define ASSOC_ARRAY_PTR_LEAF_TYPE 0x0UL
#define ASSOC_ARRAY_PTR_META_TYPE 0x1UL
#define ASSOC_ARRAY_PTR_SUBTYPE_MASK 0x2UL
#define ASSOC_ARRAY_PTR_NODE_SUBTYPE 0x0UL
#define ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE 0x2UL

struct assoc_array_node {
	struct assoc_array_ptr *back_pointer;  // parent node or shortcut; NULL for the root
	u8 parent_slot;                        // slot in the parent node; 0 under a shortcut
	struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;     // leaves in this subtree
};

/* Stands where a node would be and skips straight to the level of next_node. */
struct assoc_array_shortcut {
	struct assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;                // key bit at which next_node begins; a multiple of 4
	struct assoc_array_ptr *next_node;
	unsigned long index_key[];        // the key's bits below skip_to_level, zero above
};

/* A prepared change: everything allocated, the stores listed in the order apply makes them. */
struct assoc_array_edit {
	struct callback_head rcu;
	struct assoc_array *array;
	const struct assoc_array_ops *ops;
	const struct assoc_array_ops *ops_for_excised_subtree;  // frees the leaves of excised_subtree, or NULL
	struct assoc_array_ptr *leaf;
	struct assoc_array_ptr **leaf_p;
	struct assoc_array_ptr *dead_leaf;
	struct assoc_array_ptr *new_meta[3];
	struct assoc_array_ptr *excised_meta[2];  // a replaced node, and a shortcut that led to it
	struct assoc_array_ptr *excised_subtree;
	struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	struct assoc_array_ptr *set_backpointers_to;
	struct assoc_array_node *adjust_count_on;
	long adjust_count_by;
	struct {
		struct assoc_array_ptr **ptr;
		struct assoc_array_ptr *to;
	} set[2];
	struct {
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<unsigned long>(x) & ASSOC_ARRAY_PTR_TYPE_MASK;
}

static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
	return !assoc_array_ptr_is_meta(x);
}

/* Only for metadata pointers. */
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<unsigned long>(x) & ASSOC_ARRAY_PTR_SUBTYPE_MASK;
}

static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
	return !assoc_array_ptr_is_shortcut(x);
}

static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
	return const_cast<struct assoc_array_ptr *>(x);
}

static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<struct assoc_array_node *>(reinterpret_cast<unsigned long>(x) &
							   ~(ASSOC_ARRAY_PTR_TYPE_MASK | ASSOC_ARRAY_PTR_SUBTYPE_MASK));
}

static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
	return reinterpret_cast<struct assoc_array_shortcut *>(reinterpret_cast<unsigned long>(x) &
							       ~(ASSOC_ARRAY_PTR_TYPE_MASK | ASSOC_ARRAY_PTR_SUBTYPE_MASK));
}

static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
	return reinterpret_cast<struct assoc_array_ptr *>(const_cast<void *>(p));
}

static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
	return reinterpret_cast<struct assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) |
							  ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}

static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
	return reinterpret_cast<struct assoc_array_ptr *>(reinterpret_cast<unsigned long>(p) |
							  ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}

/* Words of index key a shortcut to skip_to_level holds. */
static inline int assoc_array_shortcut_key_words(int skip_to_level)
{
	return (skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}
