/*
 * What the XArray's own sources share: the walk and creation steps, node
 * marks and the small index arithmetic of a cursor. Users of the array
 * see none of it.
 */
#pragma once

#include <tovek/bitmap.h>
#include <tovek/find.h>
#include <tovek/xarray.h>
#include <uapi/tovek/errno.h>

extern "C" {
/* Begins a walk: the head entry, or the current slot of a valid state. */
void *xas_start(struct xa_state *xas);
/* Makes the slot for a store exist; returns what is there. */
void *xas_create(struct xa_state *xas, bool allow_root);
/* One node for the state (its spare, or a non-sleeping allocation). */
struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift);
/* Frees a whole subtree, leaving retry entries for readers still inside. */
void xas_free_nodes(struct xa_state *xas, struct xa_node *top);
/* xas_nomem for the normal interface: drops xa_lock around an allocation that may sleep. */
bool __xas_nomem(struct xa_state *xas, gfp_t gfp) __must_hold(xas->xa->xa_lock);
}

namespace xarray_detail {

inline bool track_free(const struct xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_TRACK_FREE;
}

inline bool zero_busy(const struct xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_ZERO_BUSY;
}

inline unsigned int lock_type(const struct xarray *xa)
{
	return xa->xa_flags & XA_FLAGS_LOCK_MASK;
}

inline void summary_set(struct xarray *xa, xa_mark_t mark)
{
	xa->xa_flags |= XA_FLAGS_MARK(mark);
}

inline void summary_clear(struct xarray *xa, xa_mark_t mark)
{
	xa->xa_flags &= ~XA_FLAGS_MARK(mark);
}

inline unsigned long *node_marks(struct xa_node *node, xa_mark_t mark)
{
	return node->marks[mark];
}

inline bool node_get_mark(const struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	return test_bit(offset, node->marks[mark]);
}

/* Returns whether the bit was already set. */
inline bool node_set_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	bool was = test_bit(offset, node->marks[mark]);
	__set_bit(offset, node->marks[mark]);
	return was;
}

/* Returns whether the bit was set. */
inline bool node_clear_mark(struct xa_node *node, unsigned int offset, xa_mark_t mark)
{
	bool was = test_bit(offset, node->marks[mark]);
	__clear_bit(offset, node->marks[mark]);
	return was;
}

inline bool node_any_mark(const struct xa_node *node, xa_mark_t mark)
{
	return !bitmap_empty(node->marks[mark], XA_CHUNK_SIZE);
}

inline void node_mark_all(struct xa_node *node, xa_mark_t mark)
{
	bitmap_fill(node->marks[mark], XA_CHUNK_SIZE);
}

/* The largest index an entry in xa_head can reach. */
inline unsigned long max_index(const void *entry)
{
	if (!xa_is_node(entry))
		return 0;
	return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

inline unsigned int get_offset(unsigned long index, const struct xa_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}

inline void xas_set_offset(struct xa_state *xas)
{
	xas->xa_offset = static_cast<unsigned char>(get_offset(xas->xa_index, xas->xa_node));
}

/* Moves the index to slot offset of the state's node (64 carries into the parent). */
inline void xas_move_index(struct xa_state *xas, unsigned long offset)
{
	unsigned int shift = xas->xa_node->shift;
	xas->xa_index &= ~XA_CHUNK_MASK << shift;
	xas->xa_index += offset << shift;
}

inline void xas_advance(struct xa_state *xas)
{
	xas->xa_offset++;
	xas_move_index(xas, xas->xa_offset);
}

inline void *set_bounds(struct xa_state *xas)
{
	xas->xa_node = XAS_BOUNDS;
	return nullptr;
}

inline void xas_update(const struct xa_state *xas, struct xa_node *node)
{
	if (xas->xa_update)
		xas->xa_update(node);
}

inline void *zero_to_null(void *entry)
{
	return xa_is_zero(entry) ? nullptr : entry;
}

/* The error of a failed operation travels instead of the old entry. */
inline void *xas_result(const struct xa_state *xas, void *curr)
{
	if (xas_error(xas))
		return xas->xa_node;
	return curr;
}

/* Takes the lock of the array's lock type again, or drops it. */
inline void xas_lock_type(struct xa_state *xas, unsigned int type) __acquires(xas->xa->xa_lock)
{
	if (type == XA_LOCK_IRQ)
		xas_lock_irq(xas);
	else if (type == XA_LOCK_BH)
		xas_lock_bh(xas);
	else
		xas_lock(xas);
}

inline void xas_unlock_type(struct xa_state *xas, unsigned int type) __releases(xas->xa->xa_lock)
{
	if (type == XA_LOCK_IRQ)
		xas_unlock_irq(xas);
	else if (type == XA_LOCK_BH)
		xas_unlock_bh(xas);
	else
		xas_unlock(xas);
}

/* Hands a node to RCU; readers standing on it may finish their walk. */
void node_free(struct xa_node *node);
/* Returns the spare nodes the state holds. */
void xas_destroy(struct xa_state *xas);
/* Walks down one level: the entry at the index's slot, following a sibling to its canonical slot. */
void *xas_descend(struct xa_state *xas, struct xa_node *node);

} // namespace xarray_detail
