/*
 * The XArray: a resizable array of pointers indexed by an unsigned long,
 * built as a radix tree of 64-slot nodes. Readers walk it under RCU
 * without locks; writers hold xa_lock. The radix-tree, IDR and IDA
 * interfaces share its node type and node cache.
 *
 * This header holds the types, the entry encoding, the cursor (xa_state)
 * helpers and the declarations of the normal interface (xa_*, which locks
 * and retries allocations itself) and the advanced one (xas_*, where the
 * caller holds xa_lock or the RCU read side and calls xas_nomem).
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/bottom_half.h>
#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/list.h>
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>
#include <asm/bitops.h>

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
#define XA_LIMIT(_min, _max) (xa_limit{ (_max), (_min) })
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

/* A loop that runs under the lock pauses and reschedules this often. */
#define XA_CHECK_SCHED 4096

/* How errors travel inside pointers: -errno * 4 + 2. */
#define XA_ERROR(err) (static_cast<struct xa_node *>(xa_mk_internal(static_cast<unsigned long>(err))))

/* ---------------------------------------------------------------- arrays */

extern "C" void _xa_init_flags(struct xarray *xa, unsigned int flags);

static inline void xa_init_flags(struct xarray *xa, unsigned int flags)
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = nullptr;
	xa->xarray_size_qv = 0;
	_xa_init_flags(xa, flags);
}

static inline void xa_init(struct xarray *xa)
{
	xa_init_flags(xa, 0);
}

static inline bool xa_empty(const struct xarray *xa)
{
	return READ_ONCE(xa->xa_head) == nullptr;
}

/* Whether some entry of the array carries mark. */
static inline bool xa_marked(const struct xarray *xa, xa_mark_t mark)
{
	return xa->xa_flags & XA_FLAGS_MARK(mark);
}

/* Lock wrappers. Arrays also changed from interrupts say so in their lock type. */
#define xa_trylock(xa) spin_trylock(&(xa)->xa_lock)
#define xa_lock(xa) spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa) spin_unlock(&(xa)->xa_lock)
#define xa_lock_bh(xa) do { local_bh_disable(); spin_lock(&(xa)->xa_lock); } while (0)
#define xa_unlock_bh(xa) do { spin_unlock(&(xa)->xa_lock); local_bh_enable(); } while (0)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->xa_lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)

#define xas_trylock(xas) xa_trylock((xas)->xa)
#define xas_lock(xas) xa_lock((xas)->xa)
#define xas_unlock(xas) xa_unlock((xas)->xa)
#define xas_lock_bh(xas) xa_lock_bh((xas)->xa)
#define xas_unlock_bh(xas) xa_unlock_bh((xas)->xa)
#define xas_lock_irq(xas) xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->xa)
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->xa, flags)

/* ------------------------------------------------------- tree access */

/* Readers hold the RCU read side; the _locked forms are for writers. */
static inline void *xa_head(const struct xarray *xa)
{
	return rcu_dereference(xa->xa_head);
}

static inline void *xa_head_locked(const struct xarray *xa)
{
	return xa->xa_head;
}

static inline void *xa_entry(const struct xarray *, const struct xa_node *node, unsigned int offset)
{
	return rcu_dereference(node->slots[offset]);
}

static inline void *xa_entry_locked(const struct xarray *, const struct xa_node *node, unsigned int offset)
{
	return node->slots[offset];
}

static inline struct xa_node *xa_parent(const struct xarray *, const struct xa_node *node)
{
	return rcu_dereference(node->parent);
}

static inline struct xa_node *xa_parent_locked(const struct xarray *, const struct xa_node *node)
{
	return node->parent;
}

/* ---------------------------------------------------------- the cursor */

#define __XA_STATE(array, index, shift, sibs)                                          \
	{ .xa = (array), .xa_index = (index), .xa_shift = (shift), .xa_sibs = (sibs), \
	  .xa_offset = 0, .xa_pad = 0, .xa_node = XAS_RESTART, .xa_alloc = nullptr,  \
	  .xa_update = nullptr }

/* The first index of the 2^order block holding index (order 64: the whole space). */
static inline unsigned long xa_order_base(unsigned long index, unsigned int order)
{
	return order < BITS_PER_LONG ? (index >> order) << order : 0;
}

#define XA_STATE(name, array, index) struct xa_state name = __XA_STATE(array, index, 0, 0)
#define XA_STATE_ORDER(name, array, index, order)                                       \
	struct xa_state name = __XA_STATE(array, xa_order_base(index, order),           \
		static_cast<unsigned char>((order) - ((order) % XA_CHUNK_SHIFT)),       \
		static_cast<unsigned char>((1U << ((order) % XA_CHUNK_SHIFT)) - 1))

static inline int xas_error(const struct xa_state *xas)
{
	return xa_err(xas->xa_node);
}

/* Every further operation on the state does nothing until it is reset. */
static inline void xas_set_err(struct xa_state *xas, long err)
{
	xas->xa_node = XA_ERROR(err);
}

/* Bounds, restart or an error. */
static inline bool xas_invalid(const struct xa_state *xas)
{
	return reinterpret_cast<unsigned long>(xas->xa_node) & 3;
}

static inline bool xas_valid(const struct xa_state *xas)
{
	return !xas_invalid(xas);
}

static inline bool xas_is_node(const struct xa_state *xas)
{
	return xas_valid(xas) && xas->xa_node;
}

/* Not standing in a node: at the head, or invalid. */
static inline bool xas_not_node(const struct xa_node *node)
{
	return (reinterpret_cast<unsigned long>(node) & 3) || !node;
}

/* Restart or error: the index must not move. */
static inline bool xas_frozen(const struct xa_node *node)
{
	return reinterpret_cast<unsigned long>(node) & 2;
}

/* At the head, restart or bounds: the next operation starts from xa_head. */
static inline bool xas_top(const struct xa_node *node)
{
	return node <= XAS_RESTART;
}

static inline void xas_reset(struct xa_state *xas)
{
	xas->xa_node = XAS_RESTART;
}

/* In loops: skip a zero entry, and walk again from the top after a retry entry. */
static inline bool xas_retry(struct xa_state *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

static inline void xas_set(struct xa_state *xas, unsigned long index)
{
	xas->xa_index = index;
	xas->xa_node = XAS_RESTART;
}

static inline void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
	xas->xa_index = xa_order_base(index, order);
	xas->xa_shift = static_cast<unsigned char>(order - (order % XA_CHUNK_SHIFT));
	xas->xa_sibs = static_cast<unsigned char>((1U << (order % XA_CHUNK_SHIFT)) - 1);
	xas->xa_node = XAS_RESTART;
}

static inline void xas_set_update(struct xa_state *xas, xa_update_node_t update)
{
	xas->xa_update = update;
}

/* The entry at the state's slot again, without walking (the state must be valid). */
static inline void *xas_reload(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	if (!node)
		return xa_head(xas->xa);
	unsigned int offset = (xas->xa_index >> node->shift) & XA_CHUNK_MASK;
	void *entry = xa_entry(xas->xa, node, offset);
	if (!xa_is_sibling(entry))
		return entry;
	return xa_entry(xas->xa, node, static_cast<unsigned int>(xa_to_sibling(entry)));
}

/* ------------------------------------------------------- declarations */

extern "C" {
/* Normal interface. */
void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
/* The __xa_ forms are the xa_ ones without the locking; they may drop xa_lock to sleep. */
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp) __must_hold(xa->xa_lock);
void *xa_erase(struct xarray *xa, unsigned long index);
void *__xa_erase(struct xarray *xa, unsigned long index) __must_hold(xa->xa_lock);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
	__must_hold(xa->xa_lock);
int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp) __must_hold(xa->xa_lock);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark) __must_hold(xa->xa_lock);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark) __must_hold(xa->xa_lock);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct xa_node *node, xa_update_node_t update);

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
	__must_hold(xa->xa_lock);
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next,
	gfp_t gfp) __must_hold(xa->xa_lock);
void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry,
	gfp_t gfp);
int xa_get_order(struct xarray *xa, unsigned long index);
void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
	unsigned int n, xa_mark_t filter);

/* Advanced interface. */
void *xas_load(struct xa_state *xas);
void *xas_store(struct xa_state *xas, void *entry);
bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_state *xas);
bool xas_nomem(struct xa_state *xas, gfp_t gfp);

void *xas_find(struct xa_state *xas, unsigned long max);
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_state *xas);
void *__xas_next(struct xa_state *xas);
void *__xas_prev(struct xa_state *xas);
void xas_pause(struct xa_state *xas);
void xas_create_range(struct xa_state *xas);
void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(struct xa_state *xas, void *entry, unsigned int order);
}

/* ------------------------------------------- locked normal-interface forms */

/* 0, -EBUSY when the index is occupied, -ENOMEM or -EINVAL. */
static inline int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}

static inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}

/* Keeps index occupied (loads read NULL) without storing anything yet. */
static inline int xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}

/* Gives up a reservation that was never filled. */
static inline void xa_release(struct xarray *xa, unsigned long index)
{
	xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0);
}

static inline int xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock(xa);
	return err;
}

static inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit,
	u32 *next, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
	xa_unlock(xa);
	return err;
}

/* ------------------------------------------------------------ stepping */

/* The entry at index + 1; stays inside a leaf without calling out. */
static inline void *xas_next(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == XA_CHUNK_MASK))
		return __xas_next(xas);
	xas->xa_index++;
	xas->xa_offset++;
	return xa_entry(xas->xa, node, xas->xa_offset);
}

/* The entry at index - 1. */
static inline void *xas_prev(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == 0))
		return __xas_prev(xas);
	xas->xa_index--;
	xas->xa_offset--;
	return xa_entry(xas->xa, node, xas->xa_offset);
}

/* ----------------------------------------------------------- iteration */

/* Every present entry up to max; zero and retry entries reach the body (use xas_retry). */
#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))

#define xas_for_each_marked(xas, entry, max, mark) \
	for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))

/* Every entry inside the range the state is about to store over. */
#define xas_for_each_conflict(xas, entry) while ((entry = xas_find_conflict(xas)))

/* Under the RCU read side taken per step; the body may sleep or drop locks. */
#define xa_for_each_range(xa, index, entry, start, last)                        \
	for (index = (start), entry = xa_find(xa, &index, last, XA_PRESENT); entry; \
	     entry = xa_find_after(xa, &index, last, XA_PRESENT))

#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ~0UL)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)

#define xa_for_each_marked(xa, index, entry, filter)                            \
	for (index = 0, entry = xa_find(xa, &index, ~0UL, filter); entry;       \
	     entry = xa_find_after(xa, &index, ~0UL, filter))
