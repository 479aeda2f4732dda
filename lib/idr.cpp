/*
 * The IDR: IDs mapped to pointers in a radix tree whose tag 0 marks free
 * indices. A slot whose free tag is clear is allocated even when it holds
 * NULL. Tree index + idr_base is the ID.
 *
 * The IDA: one bit per ID in 1,024-bit leaves of an allocating XArray,
 * whose mark 0 says that a leaf still has a free bit. A leaf whose IDs
 * all lie below 63 is a value entry and costs no allocation.
 */
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/find.h>
#include <tovek/idr.h>
#include <tovek/radix-tree.h>
#include <tovek/rcupdate.h>
#include <tovek/slab.h>
#include <tovek/xarray.h>

namespace {

constexpr int ID_MAX = __INT_MAX__;
constexpr unsigned long U32_LIMIT = __UINT32_MAX__;

/* A bitmap for a leaf: the one kept from an earlier pass, else one found without sleeping. */
struct ida_bitmap *take_bitmap(struct ida_bitmap **kept)
{
	struct ida_bitmap *bitmap = *kept;
	*kept = nullptr;
	if (!bitmap)
		bitmap = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
	return bitmap;
}

/*
 * A pass that ends without a store gives back the spare node an earlier
 * pass left in the state (the IDA may have changed while unlocked).
 */
void drop_spare_node(struct xa_state *xas)
{
	xas_set_err(xas, -ENOSPC);
	xas_nomem(xas, 0);
}

} // namespace

extern "C" {

void idr_preload(gfp_t gfp_mask)
{
	/* A short reserve is no error: the allocation under the lock may still succeed. */
	(void)__radix_tree_preload(gfp_mask, IDR_PRELOAD_SIZE);
}

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_tree_iter iter;
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	/* A zero-filled IDR that was never initialised. */
	if (WARN_ON_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;

	/* The ID goes back through a 32-bit word; and no ID lies below the base. */
	if (max > U32_LIMIT)
		max = U32_LIMIT;
	if (max < base)
		return -ENOSPC;

	id = id < base ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	void **slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return static_cast<int>(PTR_ERR(slot));

	*nextid = static_cast<u32>(iter.index + base);
	/* Counts the slot as used; the free tag goes after the pointer is published. */
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	if (WARN_ON_ONCE(start < 0))
		return -EINVAL;

	u32 id = static_cast<u32>(start);
	int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? static_cast<unsigned long>(end - 1) : ID_MAX, gfp);
	if (ret)
		return ret;
	return static_cast<int>(id);
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	unsigned long max = end > 0 ? static_cast<unsigned long>(end - 1) : ID_MAX;

	/* idr_next past INT_MAX reads as negative and restarts at start. */
	if (static_cast<int>(id) < start)
		id = static_cast<u32>(start);

	int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && static_cast<int>(id) > start) {
		id = static_cast<u32>(start);
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;

	idr->idr_next = id + 1;
	return static_cast<int>(id);
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	/* An ID below the base wraps to a huge index and finds nothing. */
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct xa_node *node = nullptr;
	void **slot = nullptr;

	id -= idr->idr_base;
	void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);

	__radix_tree_replace(&idr->idr_rt, node, slot, ptr);
	return entry;
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned long base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0) {
		unsigned long id = iter.index + base;
		if (WARN_ON_ONCE(id > static_cast<unsigned long>(ID_MAX)))
			break;
		int ret = fn(static_cast<int>(id), rcu_dereference_raw(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_tree_iter iter;
	void **slot;
	void *entry = nullptr;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = id < base ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id) {
		entry = rcu_dereference_raw(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		/* A node in the root pointer or a retry entry: the tree changed under us. */
		if (slot != &idr->idr_rt.xa_head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = static_cast<unsigned long>(*nextid);
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON_ONCE(id > static_cast<unsigned long>(ID_MAX)))
		return nullptr;
	*nextid = static_cast<int>(id);
	return entry;
}

void idr_destroy(struct idr *idr)
{
	void *head = idr->idr_rt.xa_head;

	WRITE_ONCE(idr->idr_rt.xa_head, nullptr);
	idr->idr_rt.xa_flags |= XA_FLAGS_MARK(IDR_FREE);
	if (radix_tree_is_internal_node(head))
		radix_tree_free_nodes(head);
}

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	/* A zeroed bitmap that is ours and not in the array; freed unless it gets stored. */
	struct ida_bitmap *kept = nullptr;
	struct ida_bitmap *bitmap;
	void *entry;

	if (min > static_cast<unsigned int>(ID_MAX))
		return -ENOSPC;
	if (max > static_cast<unsigned int>(ID_MAX))
		max = ID_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	/* Mark 0 finds leaves with a free bit and empty slots alike. */
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long bits = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			bit = static_cast<unsigned int>(find_next_zero_bit(&bits, BITS_PER_XA_VALUE, bit));
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				bits |= 1UL << bit;
				xas_store(&xas, xa_mk_value(bits));
				goto out;
			}
		}
		/* No room among the value's bits: the leaf becomes a bitmap. */
		bitmap = take_bitmap(&kept);
		if (!bitmap)
			goto alloc;
		bitmap->bitmap[0] = bits;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			bitmap->bitmap[0] = 0;
			kept = bitmap;
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = static_cast<struct ida_bitmap *>(entry);
		bit = static_cast<unsigned int>(find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit));
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;
		__set_bit(bit, bitmap->bitmap);
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else if (bit < BITS_PER_XA_VALUE) {
		xas_store(&xas, xa_mk_value(1UL << bit));
	} else {
		bitmap = take_bitmap(&kept);
		if (!bitmap)
			goto alloc;
		__set_bit(bit, bitmap->bitmap);
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			/* Not in the array: keep it for the next pass rather than lose it. */
			__clear_bit(bit, bitmap->bitmap);
			kept = bitmap;
		}
	}
out:
	xas_unlock_irqrestore(&xas, flags);
	if (xas_nomem(&xas, gfp)) {
		xas_set(&xas, min / IDA_BITMAP_BITS);
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	kfree(kept);
	if (xas_error(&xas))
		return xas_error(&xas);
	return static_cast<int>(xas.xa_index * IDA_BITMAP_BITS + bit);

alloc:
	/* A bitmap was needed and none could be had without sleeping. */
	xas_unlock_irqrestore(&xas, flags);
	kept = static_cast<struct ida_bitmap *>(kzalloc(sizeof(*kept), gfp));
	if (!kept) {
		drop_spare_node(&xas);
		return -ENOMEM;
	}
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;

nospc:
	xas_unlock_irqrestore(&xas, flags);
	kfree(kept);
	drop_spare_node(&xas);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	unsigned long flags;

	BUG_ON(id > static_cast<unsigned int>(ID_MAX));

	xas_lock_irqsave(&xas, flags);
	void *entry = xas_load(&xas);
	if (xa_is_value(entry)) {
		unsigned long bits = xa_to_value(entry);
		if (bit >= BITS_PER_XA_VALUE || !(bits & (1UL << bit)))
			goto not_allocated;
		bits &= ~(1UL << bit);
		xas_store(&xas, bits ? xa_mk_value(bits) : nullptr);
	} else {
		auto *bitmap = static_cast<struct ida_bitmap *>(entry);
		if (!bitmap || !test_bit(bit, bitmap->bitmap))
			goto not_allocated;
		__clear_bit(bit, bitmap->bitmap);
		xas_set_mark(&xas, XA_FREE_MARK);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			xas_store(&xas, nullptr);
			kfree(bitmap);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;

not_allocated:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.\n", static_cast<int>(id));
}

void ida_destroy(struct ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ~0UL) {
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}

} // extern "C"
