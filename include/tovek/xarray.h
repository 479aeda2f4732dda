/*
 * The XArray: a resizable array of pointers indexed by an unsigned long,
 * built as a radix tree of 64-slot nodes. Readers walk it under RCU
 * without locks; writers hold xa_lock. The radix-tree, IDR and IDA
 * interfaces share its node type and node cache.
 *
 * This header holds the types and the entry encoding; the operations are
 * declared below them.
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/list.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>

/* Node geometry: 6 index bits per level, 64 slots, 3 marks. */
#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS 1

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0U
#define XA_MARK_1 1U
#define XA_MARK_2 2U
#define XA_PRESENT 8U
#define XA_MARK_MAX XA_MARK_2
#define XA_FREE_MARK XA_MARK_0

/* xa_flags. */
#define XA_LOCK_IRQ 1U
#define XA_LOCK_BH 2U
#define XA_FLAGS_LOCK_MASK 3U
#define XA_FLAGS_TRACK_FREE (1U << 2)
#define XA_FLAGS_ZERO_BUSY (1U << 3)
#define XA_FLAGS_ALLOC_WRAPPED (1U << 4)
#define XA_FLAGS_ACCOUNT (1U << 5)
#define XA_FLAGS_MARK(mark) (1U << (23 + (mark)))
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

struct xarray {
	spinlock_t xa_lock;
	u32 xa_flags;
	void *xa_head;
	u64 xarray_size_qv;
};
static_assert(sizeof(spinlock_t) == 4, "the lock is one 32-bit word");
static_assert(__builtin_offsetof(struct xarray, xa_flags) == 4 && __builtin_offsetof(struct xarray, xa_head) == 8 &&
	sizeof(struct xarray) == 24, "the array's layout");

#define XARRAY_INIT(name, flags) { __SPIN_LOCK_UNLOCKED(name.xa_lock), (flags), nullptr, 0 }
#define DEFINE_XARRAY_FLAGS(name, flags) struct xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

struct xa_node {
	unsigned char shift;      // index bits below this node's slots
	unsigned char offset;     // slot number in the parent
	unsigned char count;      // non-NULL slots
	unsigned char nr_values;  // value entries among them
	struct xa_node *parent;   // NULL for the root; the next spare while preallocated
	struct xarray *array;     // owner; 1 once handed to RCU for freeing
	union {
		struct list_head private_list;
		struct callback_head callback_head;
	};
	void *slots[XA_CHUNK_SIZE];
	union {
		unsigned long tags[XA_MAX_MARKS][XA_MARK_LONGS];
		unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
	};
};
static_assert(sizeof(struct xa_node) == 24 + 16 + 64 * 8 + 3 * 8, "one node is 576 bytes");

/* Entry encoding: low bits 00 pointer, x1 value, 10 internal. */
static inline void *xa_mk_value(unsigned long v)
{
	WARN_ON(static_cast<long>(v) < 0);
	return reinterpret_cast<void *>((v << 1) | 1);
}

static inline unsigned long xa_to_value(const void *entry)
{
	return reinterpret_cast<unsigned long>(entry) >> 1;
}

static inline bool xa_is_value(const void *entry)
{
	return reinterpret_cast<unsigned long>(entry) & 1;
}

static inline void *xa_mk_internal(unsigned long v)
{
	return reinterpret_cast<void *>((v << 2) | 2);
}

static inline unsigned long xa_to_internal(const void *entry)
{
	return reinterpret_cast<unsigned long>(entry) >> 2;
}

static inline bool xa_is_internal(const void *entry)
{
	return (reinterpret_cast<unsigned long>(entry) & 3) == 2;
}

#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)

static inline bool xa_is_zero(const void *entry)
{
	return entry == XA_ZERO_ENTRY;
}

static inline bool xa_is_retry(const void *entry)
{
	return entry == XA_RETRY_ENTRY;
}

static inline bool xa_is_err(const void *entry)
{
	/* -errno * 4 + 2 for errno 1 to 4095. */
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) >= 0xffffffffffffc006UL;
}

static inline int xa_err(void *entry)
{
	return xa_is_err(entry) ? static_cast<int>(reinterpret_cast<long>(entry) >> 2) : 0;
}

static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && reinterpret_cast<unsigned long>(entry) > 4096;
}

static inline void *xa_mk_node(const struct xa_node *node)
{
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(node) | 2);
}

static inline struct xa_node *xa_to_node(const void *entry)
{
	return reinterpret_cast<struct xa_node *>(reinterpret_cast<unsigned long>(entry) - 2);
}

static inline void *xa_mk_sibling(unsigned int offset)
{
	return xa_mk_internal(offset);
}

static inline unsigned long xa_to_sibling(const void *entry)
{
	return xa_to_internal(entry);
}

static inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) && entry < xa_mk_sibling(XA_CHUNK_SIZE - 1);
}

/* Entries only the advanced interface may store: internal entries up to the retry entry. */
static inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) && entry <= XA_RETRY_ENTRY;
}

static_assert(XA_CHUNK_SIZE == 64, "sibling entries end below 254");

/* The inclusive range of IDs an allocation may use. */
struct xa_limit {
	u32 max;
	u32 min;
};
#define XA_LIMIT(_min, _max) (struct xa_limit{ (_max), (_min) })
#define xa_limit_32b XA_LIMIT(0, 0xffffffffu)
#define xa_limit_31b XA_LIMIT(0, 0x7fffffffu)
#define xa_limit_16b XA_LIMIT(0, 0xffffu)

typedef void (*xa_update_node_t)(struct xa_node *node);

/* The cursor of the advanced interface. */
struct xa_state {
	struct xarray *xa;
	unsigned long xa_index;
	unsigned char xa_shift;
	unsigned char xa_sibs;
	unsigned char xa_offset;
	unsigned char xa_pad;
	struct xa_node *xa_node;
	struct xa_node *xa_alloc;
	xa_update_node_t xa_update;
};

/* Special values of xa_node: the walk ran off the end, or must start over. */
#define XAS_BOUNDS (reinterpret_cast<struct xa_node *>(1UL))
#define XAS_RESTART (reinterpret_cast<struct xa_node *>(3UL))

extern "C" {
/* The node cache shared with the radix-tree interface (created by radix_tree_init). */
extern struct kmem_cache *radix_tree_node_cachep;
/* Frees a node after a grace period: call_rcu(&node->callback_head, radix_tree_node_rcu_free). */
void radix_tree_node_rcu_free(struct callback_head *head);
void radix_tree_init(void);
}
