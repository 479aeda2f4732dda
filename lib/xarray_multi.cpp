/*
 * Multi-index entries: storing a range as a few aligned entries, asking
 * an entry's order, preparing the nodes under a range, and splitting a
 * large entry into smaller ones.
 *
 * An entry of order n lives in the node whose shift is n rounded down to
 * a multiple of 6: a canonical slot and 2^(n mod 6) - 1 siblings after it.
 */
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/xarray.h>

#include "xarray_internal.h"

using namespace xarray_detail;

namespace {

/*
 * Sets the state to the largest aligned power-of-two block that starts at
 * first and ends at or before last. Returns the block's last index.
 */
unsigned long xas_set_range(struct xa_state *xas, unsigned long first, unsigned long last)
{
	unsigned long span = last - first;  // the block count minus one
	unsigned int align = first ? static_cast<unsigned int>(__builtin_ctzl(first)) : BITS_PER_LONG;
	unsigned int fits = span == ~0UL ? BITS_PER_LONG : 63 - static_cast<unsigned int>(__builtin_clzl(span + 1));
	unsigned int order = min(align, fits);

	xas_set_order(xas, first, order);
	return order < BITS_PER_LONG ? first + ((1UL << order) - 1) : ~0UL;
}

unsigned int node_get_marks(const struct xa_node *node, unsigned int offset)
{
	unsigned int marks = 0;
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (node_get_mark(node, offset, mark))
			marks |= 1U << mark;
	}
	return marks;
}

/* Marks one slot, and the canonical slots of a new child below it. */
void node_set_marks(struct xa_node *node, unsigned int offset, struct xa_node *child,
	unsigned int child_sibs, unsigned int marks)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (!(marks & (1U << mark)))
			continue;
		node_set_mark(node, offset, mark);
		if (!child)
			continue;
		/* Marks of a multi-index entry live on its canonical slot only. */
		for (unsigned int i = 0; i < XA_CHUNK_SIZE; i += child_sibs + 1)
			node_set_mark(child, i, mark);
	}
}

unsigned int spare_count(const struct xa_state *xas)
{
	unsigned int n = 0;
	for (const struct xa_node *node = xas->xa_alloc; node; node = node->parent)
		n++;
	return n;
}

} // namespace

extern "C" {

void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry,
	gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON_ONCE(xa_is_internal(entry)))
		return XA_ERROR(-EINVAL);
	if (last < first)
		return XA_ERROR(-EINVAL);

	do {
		xas_lock(&xas);
		if (entry) {
			/* The tallest path the range needs, made once up front. */
			unsigned int order = last == ~0UL ? BITS_PER_LONG
				: static_cast<unsigned int>(__builtin_ctzl(last + 1));
			xas_set_order(&xas, last, order);
			xas_create(&xas, true);
			if (xas_error(&xas))
				goto unlock;
		}
		for (;;) {
			unsigned long end = xas_set_range(&xas, first, last);
			xas_store(&xas, entry);
			if (xas_error(&xas))
				goto unlock;
			/* Stored indices are no longer free for allocation. */
			if (entry && track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
			if (end == last)
				break;
			first = end + 1;
		}
unlock:
		xas_unlock(&xas);
	} while (xas_nomem(&xas, gfp));

	return xas_result(&xas, nullptr);
}

int xa_get_order(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	unsigned int order = 0;
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_load(&xas);
		if (!xa_is_retry(entry))
			break;
		xas_reset(&xas);
	} while (true);

	if (entry && xas.xa_node) {
		for (;;) {
			unsigned int slot = xas.xa_offset + (1U << order);
			if (slot >= XA_CHUNK_SIZE)
				break;
			if (!xa_is_sibling(xa_entry(xa, xas.xa_node, slot)))
				break;
			order++;
		}
		order += xas.xa_node->shift;
	}
	rcu_read_unlock();
	return static_cast<int>(order);
}

void xas_create_range(struct xa_state *xas)
{
	unsigned long index = xas->xa_index;
	unsigned char shift = xas->xa_shift;
	unsigned char sibs = xas->xa_sibs;

	xas->xa_index |= ((sibs + 1UL) << shift) - 1;
	if (xas_is_node(xas) && xas->xa_node->shift == xas->xa_shift)
		xas->xa_offset |= sibs;
	xas->xa_shift = 0;
	xas->xa_sibs = 0;

	/* From the last index down, one leaf chunk at a time. */
	for (;;) {
		xas_create(xas, true);
		if (xas_error(xas))
			goto restore;
		if (xas->xa_index <= (index | XA_CHUNK_MASK))
			goto success;
		xas->xa_index -= XA_CHUNK_SIZE;

		if (!xas_is_node(xas) || xas->xa_node->shift) {
			/* Stopped above the leaves (an entry covers them): walk again. */
			xas_reset(xas);
			continue;
		}
		struct xa_node *node;
		do {
			node = xas->xa_node;
			xas->xa_node = xa_parent_locked(xas->xa, node);
			xas->xa_offset = static_cast<unsigned char>(node->offset - 1);
		} while (node->offset == 0);
	}

restore:
	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
	xas->xa_index = index;
	return;
success:
	xas->xa_index = index;
	if (xas_is_node(xas))
		xas_set_offset(xas);
}

void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp)
{
	unsigned int nodes = 1U << (order % XA_CHUNK_SHIFT);
	unsigned int mask = xas->xa_sibs;

	/* One level down at most: a deeper split would leave entries of the wrong order. */
	if (WARN_ON(xas->xa_shift + 2 * XA_CHUNK_SHIFT <= order))
		goto nomem;
	if (xas->xa_shift + XA_CHUNK_SHIFT > order)
		return;

	while (nodes--) {
		auto *node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
		if (!node)
			goto nomem;
		node->array = xas->xa;
		void *sibling = nullptr;
		for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
			if ((i & mask) == 0) {
				RCU_INIT_POINTER(node->slots[i], entry);
				sibling = xa_mk_sibling(i);
			} else {
				RCU_INIT_POINTER(node->slots[i], sibling);
			}
		}
		RCU_INIT_POINTER(node->parent, xas->xa_alloc);
		xas->xa_alloc = node;
	}
	return;

nomem:
	xas_destroy(xas);
	xas_set_err(xas, -ENOMEM);
}

void xas_split(struct xa_state *xas, void *entry, unsigned int order)
{
	unsigned int sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
	void *curr = xas_load(xas);
	struct xa_node *node = xas->xa_node;
	int values = 0;

	if (xas_top(node) || xas_invalid(xas))
		return;
	/* Splitting down a level takes the nodes xas_split_alloc prepared. */
	if (xas->xa_shift < node->shift && WARN_ON_ONCE(spare_count(xas) < sibs + 1)) {
		xas_set_err(xas, -ENOMEM);
		return;
	}

	unsigned int marks = node_get_marks(node, xas->xa_offset);
	unsigned int offset = xas->xa_offset + sibs;
	/* From the last sibling down, so readers of a sibling always find a whole entry. */
	do {
		if (xas->xa_shift < node->shift) {
			struct xa_node *child = xas->xa_alloc;
			xas->xa_alloc = child->parent;
			child->shift = static_cast<unsigned char>(node->shift - XA_CHUNK_SHIFT);
			child->offset = static_cast<unsigned char>(offset);
			child->count = XA_CHUNK_SIZE;
			child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
			RCU_INIT_POINTER(child->parent, node);
			node_set_marks(node, offset, child, xas->xa_sibs, marks);
			rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
			if (xa_is_value(curr))
				values--;
			xas_update(xas, child);
		} else {
			unsigned int canon = offset - xas->xa_sibs;
			node_set_marks(node, canon, nullptr, 0, marks);
			rcu_assign_pointer(node->slots[canon], entry);
			while (offset > canon)
				rcu_assign_pointer(node->slots[offset--], xa_mk_sibling(canon));
			values += (static_cast<int>(xa_is_value(entry)) - static_cast<int>(xa_is_value(curr))) *
				(xas->xa_sibs + 1);
		}
	} while (offset-- > xas->xa_offset);

	node->nr_values = static_cast<unsigned char>(node->nr_values + values);
	xas_update(xas, node);
}

} // extern "C"
