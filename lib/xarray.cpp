/*
 * The XArray's walk, stores, marks and node memory.
 *
 * Writers hold xa_lock and change counts and mark bits with plain
 * read-modify-writes. Readers walk under RCU only, so every slot and head
 * update is one release store of a complete entry or node, marks are
 * cleared before an entry goes away, slots of nodes that leave the tree
 * get retry entries, and nodes are freed only after a grace period.
 */
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/xarray.h>

#include "xarray_internal.h"

using namespace xarray_detail;

namespace {

struct xarray *const NODE_HANDED_TO_RCU = reinterpret_cast<struct xarray *>(1UL);

/* For multi-slot stores: the mark of any following slot moves to the canonical one. */
void xas_squash_marks(const struct xa_state *xas)
{
	unsigned int first = xas->xa_offset;
	unsigned int end = first + xas->xa_sibs;
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		unsigned long *marks = node_marks(xas->xa_node, mark);
		if (find_next_bit(marks, end + 1, first + 1) == end + 1)
			continue;
		__set_bit(first, marks);
		bitmap_clear(marks, first + 1, xas->xa_sibs);
	}
}

/* The largest index the store touches. */
unsigned long xas_max(const struct xa_state *xas)
{
	unsigned long max = xas->xa_index;
	if (xas->xa_shift || xas->xa_sibs) {
		unsigned long mask = ((xas->xa_sibs + 1UL) << xas->xa_shift) - 1;
		max |= mask;
		/*
		 * An extent starting at 0 still needs a node at its own level;
		 * one covering every index already gets the tallest tree.
		 */
		if (mask == max && max != ~0UL)
			max++;
	}
	return max;
}

/*
 * Grows the tree until the head covers the store. Returns the number of
 * index bits the head covers (0 for index 0 only), or -ENOMEM.
 */
int xas_expand(struct xa_state *xas, void *head)
{
	struct xarray *xa = xas->xa;
	unsigned long max = xas_max(xas);
	unsigned int shift = 0;

	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		return static_cast<int>(shift + XA_CHUNK_SHIFT);
	}
	if (xa_is_node(head))
		shift = xa_to_node(head)->shift + XA_CHUNK_SHIFT;
	xas->xa_node = nullptr;

	while (max > max_index(head)) {
		struct xa_node *node = xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		RCU_INIT_POINTER(node->slots[0], head);

		/* The old head's marks are the array's summary. */
		for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
			if (track_free(xa) && mark == XA_FREE_MARK) {
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					summary_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}

		if (xa_is_node(head)) {
			struct xa_node *child = xa_to_node(head);
			child->offset = 0;
			rcu_assign_pointer(child->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}
	xas->xa_node = nullptr;
	return static_cast<int>(shift);
}

/* Once a deletion reached the root: a root holding only slot 0 gives way to it. */
void xas_shrink(struct xa_state *xas)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;

	for (;;) {
		if (node->count != 1)
			break;
		void *entry = xa_entry_locked(xa, node, 0);
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && zero_busy(xa))
			entry = nullptr;
		xas->xa_node = XAS_BOUNDS;

		/* A reader that finds the entry in the head must also see what it points at. */
		rcu_assign_pointer(xa->xa_head, entry);
		if (track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			summary_clear(xa, XA_FREE_MARK);

		node->count = 0;
		node->nr_values = 0;
		/* Readers still standing on the old root walk again from the top. */
		if (!xa_is_node(entry))
			RCU_INIT_POINTER(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		node->parent = nullptr;
	}
}

/* Frees empty nodes upwards from the state's node, then shrinks the root. */
void xas_delete_node(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	for (;;) {
		if (node->count)
			break;
		struct xa_node *parent = xa_parent_locked(xas->xa, node);
		unsigned char offset = node->offset;
		xas->xa_node = parent;
		xas->xa_offset = offset;
		if (!parent) {
			RCU_INIT_POINTER(xas->xa->xa_head, nullptr);
			xas->xa_node = XAS_BOUNDS;
			node_free(node);
			return;
		}
		RCU_INIT_POINTER(parent->slots[offset], nullptr);
		parent->count--;
		node_free(node);
		node = parent;
		xas_update(xas, node);
	}

	if (!node->parent)
		xas_shrink(xas);
}

void update_node(struct xa_state *xas, struct xa_node *node, int count, int values)
{
	if (!node || (!count && !values))
		return;
	node->count = static_cast<unsigned char>(node->count + count);
	node->nr_values = static_cast<unsigned char>(node->nr_values + values);
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

} // namespace

namespace xarray_detail {

void node_free(struct xa_node *node)
{
	node->array = NODE_HANDED_TO_RCU;
	call_rcu(&node->callback_head, radix_tree_node_rcu_free);
}

void xas_destroy(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_alloc;
	while (node) {
		struct xa_node *next = node->parent;
		/*
		 * Never published, so no reader can hold one; they still leave
		 * the way every node does, which also zeroes prefilled slots.
		 */
		node_free(node);
		node = next;
	}
	xas->xa_alloc = nullptr;
}

void *xas_descend(struct xa_state *xas, struct xa_node *node)
{
	unsigned int offset = get_offset(xas->xa_index, node);
	void *entry = xa_entry(xas->xa, node, offset);

	xas->xa_node = node;
	if (xa_is_sibling(entry)) {
		offset = static_cast<unsigned int>(xa_to_sibling(entry));
		entry = xa_entry(xas->xa, node, offset);
	}
	xas->xa_offset = static_cast<unsigned char>(offset);
	return entry;
}

} // namespace xarray_detail

extern "C" {

void _xa_init_flags(struct xarray *, unsigned int)
{
}

void *xas_start(struct xa_state *xas)
{
	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return nullptr;

	void *entry = xa_head(xas->xa);
	if (!xa_is_node(entry)) {
		if (xas->xa_index)
			return set_bounds(xas);
	} else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	xas->xa_node = nullptr;
	return entry;
}

void *xas_load(struct xa_state *xas)
{
	void *entry = xas_start(xas);

	while (xa_is_node(entry)) {
		struct xa_node *node = xa_to_node(entry);
		if (xas->xa_shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

struct xa_node *xas_alloc(struct xa_state *xas, unsigned int shift)
{
	struct xa_node *parent = xas->xa_node;
	struct xa_node *node = xas->xa_alloc;

	if (xas_invalid(xas))
		return nullptr;

	if (node) {
		xas->xa_alloc = node->parent;
	} else {
		gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
		if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
			gfp |= __GFP_ACCOUNT;
		node = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}

	if (parent) {
		node->offset = xas->xa_offset;
		parent->count++;
		xas_update(xas, parent);
	}
	node->shift = static_cast<unsigned char>(shift);
	node->count = 0;
	node->nr_values = 0;
	RCU_INIT_POINTER(node->parent, parent);
	node->array = xas->xa;
	return node;
}

void *xas_create(struct xa_state *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	struct xa_node *node = xas->xa_node;
	unsigned int order = xas->xa_shift;
	void **slot;
	void *entry;
	int shift;

	if (xas_top(node)) {
		entry = xa_head_locked(xa);
		xas->xa_node = nullptr;
		if (!entry && zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return nullptr;
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	} else if (xas_error(xas)) {
		return nullptr;
	} else {
		unsigned int offset = xas->xa_offset;
		shift = node->shift;
		entry = xa_entry_locked(xa, node, offset);
		slot = &node->slots[offset];
	}

	while (shift > static_cast<int>(order)) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = xas_alloc(xas, static_cast<unsigned int>(shift));
			if (!node)
				break;
			if (track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->xa_offset];
	}
	return entry;
}

void xas_free_nodes(struct xa_state *xas, struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *node = top;

	for (;;) {
		void *entry = xa_entry_locked(xas->xa, node, offset);

		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			RCU_INIT_POINTER(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			struct xa_node *parent = xa_parent_locked(xas->xa, node);
			offset = node->offset + 1u;
			node->count = 0;
			node->nr_values = 0;
			xas_update(xas, node);
			bool last = node == top;
			node_free(node);
			if (last)
				return;
			node = parent;
		}
	}
}

void *xas_store(struct xa_state *xas, void *entry)
{
	void **slot = &xas->xa->xa_head;
	bool value = xa_is_value(entry);
	void *first;

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
		first = xas_create(xas, allow_root);
	} else {
		first = xas_load(xas);
	}

	if (xas_invalid(xas))
		return first;
	struct xa_node *node = xas->xa_node;
	/* A larger entry covers the index: only its canonical slot changes. */
	if (node && xas->xa_shift < node->shift)
		xas->xa_sibs = 0;
	if (first == entry && !xas->xa_sibs)
		return first;

	void *next = first;
	unsigned int offset = xas->xa_offset;
	unsigned int max = xas->xa_offset + xas->xa_sibs;
	int count = 0;
	int values = 0;
	if (node) {
		slot = &node->slots[offset];
		if (xas->xa_sibs)
			xas_squash_marks(xas);
	}
	/* A marked search must never find a marked NULL slot. */
	if (!entry)
		xas_init_marks(xas);

	for (;;) {
		rcu_assign_pointer(*slot, entry);
		/* Every index an erase frees is free again, not only the canonical one. */
		if (!entry && node && offset != xas->xa_offset && track_free(xas->xa))
			__set_bit(offset, node_marks(node, XA_FREE_MARK));
		if (xa_is_node(next) && (!node || node->shift))
			xas_free_nodes(xas, xa_to_node(next));
		if (!node)
			break;
		count += !next - !entry;
		values += !xa_is_value(first) - !value;
		if (entry) {
			if (offset == max)
				break;
			if (!xa_is_sibling(entry))
				entry = xa_mk_sibling(xas->xa_offset);
		} else {
			if (offset == XA_CHUNK_MASK)
				break;
		}
		next = xa_entry_locked(xas->xa, node, ++offset);
		if (!xa_is_sibling(next)) {
			if (!entry && offset > max)
				break;
			first = next;
		}
		slot++;
	}

	update_node(xas, node, count, values);
	return first;
}

bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	if (!xas->xa_node)
		return xa_marked(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(xas->xa, node);
	}
	summary_set(xas->xa, mark);
}

void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark)
{
	struct xa_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(xas->xa, node);
	}
	summary_clear(xas->xa, mark);
}

void xas_init_marks(const struct xa_state *xas)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (track_free(xas->xa) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

bool xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	xas->xa_alloc = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
	if (!xas->xa_alloc)
		return false;
	xas->xa_alloc->parent = nullptr;
	xas->xa_node = XAS_RESTART;
	return true;
}

bool __xas_nomem(struct xa_state *xas, gfp_t gfp)
{
	unsigned int type = lock_type(xas->xa);

	if (xas->xa_node != XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	if (gfpflags_allow_blocking(gfp)) {
		xas_unlock_type(xas, type);
		xas->xa_alloc = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
		xas_lock_type(xas, type);
	} else {
		xas->xa_alloc = static_cast<struct xa_node *>(kmem_cache_alloc(radix_tree_node_cachep, gfp));
	}
	if (!xas->xa_alloc)
		return false;
	xas->xa_alloc->parent = nullptr;
	xas->xa_node = XAS_RESTART;
	return true;
}

/* ------------------------------------------------------ normal interface */

void *xa_load(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		entry = zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	return zero_to_null(xas_store(&xas, nullptr));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	xa_lock(xa);
	void *entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	spin_assert_held(&xas.xa->xa_lock); // the caller's xa_lock, under the cursor's name
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	/* An allocating array keeps the index allocated. */
	if (track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		if (track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	void *curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	spin_assert_held(&xas.xa->xa_lock); // the caller's xa_lock, under the cursor's name
	void *curr;

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);

	do {
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	spin_assert_held(&xas.xa->xa_lock); // the caller's xa_lock, under the cursor's name

	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		void *curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	bool found = false;

	rcu_read_lock();
	void *entry = xas_start(&xas);
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry)) {
			found = true;
			break;
		}
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	rcu_read_unlock();
	return found;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	if (xas_load(&xas))
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	if (xas_load(&xas))
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_destroy(struct xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;

	xas.xa_node = nullptr;
	xas_lock_irqsave(&xas, flags);
	void *entry = xa_head_locked(xa);
	RCU_INIT_POINTER(xa->xa_head, nullptr);
	xas_init_marks(&xas);
	if (zero_busy(xa))
		summary_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	xas_unlock_irqrestore(&xas, flags);
}

void xa_delete_node(struct xa_node *node, xa_update_node_t update)
{
	/* The state stands at the node's slot in its parent. */
	unsigned int level = node->shift + XA_CHUNK_SHIFT;
	struct xa_state xas = {
		.xa = node->array,
		.xa_index = level < BITS_PER_LONG ? static_cast<unsigned long>(node->offset) << level : 0,
		.xa_shift = static_cast<unsigned char>(level),
		.xa_sibs = 0,
		.xa_offset = node->offset,
		.xa_pad = 0,
		.xa_node = xa_parent_locked(node->array, node),
		.xa_alloc = nullptr,
		.xa_update = update,
	};
	xas_store(&xas, nullptr);
}

} // extern "C"
