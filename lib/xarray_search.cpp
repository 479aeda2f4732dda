/*
 * Moving through the XArray: stepping, searches for the next present or
 * marked entry, and the lookups by range built on them.
 *
 * Searches run under the RCU read side or xa_lock. A node freed under a
 * reader holds retry entries; the range lookups reset and go on.
 */
#include <tovek/rcupdate.h>
#include <tovek/xarray.h>

#include "xarray_internal.h"

using namespace xarray_detail;

namespace {

/* The next slot at or after the state's offset (after it when advancing) carrying mark; 64 for none. */
unsigned int next_marked_slot(const struct xa_state *xas, bool advance, xa_mark_t mark)
{
	unsigned int offset = xas->xa_offset + (advance ? 1u : 0u);
	if (offset >= XA_CHUNK_SIZE)
		return XA_CHUNK_SIZE;
	return static_cast<unsigned int>(find_next_bit(xas->xa_node->marks[mark], XA_CHUNK_SIZE, offset));
}

/* Standing in a sibling slot of an entry that began before the state's index. */
bool xas_sibling(const struct xa_state *xas)
{
	const struct xa_node *node = xas->xa_node;
	if (!node)
		return false;
	unsigned long mask = (XA_CHUNK_SIZE << node->shift) - 1;
	return (xas->xa_index & mask) > (static_cast<unsigned long>(xas->xa_offset) << node->shift);
}

void *find_filtered(struct xa_state *xas, unsigned long max, xa_mark_t filter)
{
	if (filter <= XA_MARK_MAX)
		return xas_find_marked(xas, max, filter);
	return xas_find(xas, max);
}

} // namespace

extern "C" {

void *xas_find(struct xa_state *xas, unsigned long max)
{
	if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
		return nullptr;
	if (xas->xa_index > max)
		return set_bounds(xas);

	if (!xas->xa_node) {
		/* The head entry was seen already. */
		xas->xa_index = 1;
		return set_bounds(xas);
	}
	if (xas->xa_node == XAS_RESTART) {
		void *entry = xas_load(xas);
		if (entry || xas_not_node(xas->xa_node))
			return entry;
	} else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
		/* The caller moved the index: continue after its slot. */
		xas->xa_offset = static_cast<unsigned char>(xas->xa_index & XA_CHUNK_MASK);
	}

	xas_advance(xas);
	while (xas->xa_node && xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
			xas->xa_offset = static_cast<unsigned char>(xas->xa_node->offset + 1);
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			continue;
		}
		void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas->xa_offset = 0;
			continue;
		}
		if (entry && !xa_is_sibling(entry))
			return entry;
		xas_advance(xas);
	}

	if (!xas->xa_node)
		xas->xa_node = XAS_BOUNDS;
	return nullptr;
}

void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	bool advance = true;
	void *entry;

	if (xas_error(xas))
		return nullptr;
	if (xas->xa_index > max)
		goto max;

	if (!xas->xa_node) {
		xas->xa_index = 1;
		goto out;
	}
	if (xas_top(xas->xa_node)) {
		advance = false;
		entry = xa_head(xas->xa);
		xas->xa_node = nullptr;
		if (xas->xa_index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked(xas->xa, mark))
				return entry;
			xas->xa_index = 1;
			goto out;
		}
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}

	while (xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
			/* The index already moved on to the parent's next slot. */
			xas->xa_offset = static_cast<unsigned char>(xas->xa_node->offset + 1);
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			if (!xas->xa_node)
				break;
			advance = false;
			continue;
		}

		if (!advance) {
			entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
			if (xa_is_sibling(entry)) {
				xas->xa_offset = static_cast<unsigned char>(xa_to_sibling(entry));
				xas_move_index(xas, xas->xa_offset);
			}
		}

		unsigned int offset = next_marked_slot(xas, advance, mark);
		if (offset > xas->xa_offset) {
			xas_move_index(xas, offset);
			/* Past max, or wrapped past the last index. */
			if (xas->xa_index - 1 >= max)
				goto max;
			xas->xa_offset = static_cast<unsigned char>(offset);
			if (offset == XA_CHUNK_SIZE) {
				advance = false;
				continue;
			}
		}

		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas_set_offset(xas);
			advance = false;
			continue;
		}
		/* An empty slot is a result only as a free index. */
		if ((!entry && !(track_free(xas->xa) && mark == XA_FREE_MARK)) || xa_is_sibling(entry)) {
			advance = true;
			continue;
		}
		return entry;
	}

out:
	if (xas->xa_index > max)
		goto max;
	return set_bounds(xas);
max:
	xas->xa_node = XAS_RESTART;
	return nullptr;
}

void *xas_find_conflict(struct xa_state *xas)
{
	void *curr;

	if (xas_error(xas))
		return nullptr;
	if (!xas->xa_node)
		return nullptr;

	if (xas_top(xas->xa_node)) {
		curr = xas_start(xas);
		if (!curr)
			return nullptr;
		while (xa_is_node(curr))
			curr = xas_descend(xas, xa_to_node(curr));
		if (curr)
			return curr;
	}

	if (xas->xa_node->shift > xas->xa_shift)
		return nullptr;

	for (;;) {
		if (xas->xa_node->shift == xas->xa_shift) {
			if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
				break;
		} else if (xas->xa_offset == XA_CHUNK_MASK) {
			xas->xa_offset = xas->xa_node->offset;
			xas->xa_node = xa_parent_locked(xas->xa, xas->xa_node);
			if (!xas->xa_node)
				break;
			continue;
		}
		curr = xa_entry_locked(xas->xa, xas->xa_node, ++xas->xa_offset);
		if (xa_is_sibling(curr))
			continue;
		while (xa_is_node(curr)) {
			xas->xa_node = xa_to_node(curr);
			xas->xa_offset = 0;
			curr = xa_entry_locked(xas->xa, xas->xa_node, 0);
		}
		if (curr)
			return curr;
	}
	/* Back at the canonical slot, ready for the store. */
	xas->xa_offset = static_cast<unsigned char>(xas->xa_offset - xas->xa_sibs);
	return nullptr;
}

void *__xas_next(struct xa_state *xas)
{
	if (!xas_frozen(xas->xa_node)) {
		xas->xa_index++;
		/* Past the last index: a root of shift 60 has slots beyond it. */
		if (xas->xa_index == 0)
			return set_bounds(xas);
	}
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset++;

	while (xas->xa_offset == XA_CHUNK_SIZE) {
		xas->xa_offset = static_cast<unsigned char>(xas->xa_node->offset + 1);
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

void *__xas_prev(struct xa_state *xas)
{
	if (!xas_frozen(xas->xa_node)) {
		xas->xa_index--;
		if (xas->xa_index == ~0UL)
			return set_bounds(xas);
	}
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset--;

	/* The offset is a byte: stepping back from slot 0 gives 255. */
	while (xas->xa_offset == 255) {
		xas->xa_offset = static_cast<unsigned char>(xas->xa_node->offset - 1);
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

void xas_pause(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	if (xas_invalid(xas))
		return;

	xas->xa_node = XAS_RESTART;
	if (node) {
		unsigned int offset = xas->xa_offset;
		while (++offset < XA_CHUNK_SIZE) {
			if (!xa_is_sibling(xa_entry(xas->xa, node, offset)))
				break;
		}
		/* Resume at the start of the next slot, not inside it. */
		xas->xa_index &= ~0UL << node->shift;
		xas->xa_index += static_cast<unsigned long>(offset - xas->xa_offset) << node->shift;
		if (xas->xa_index == 0)
			xas->xa_node = XAS_BOUNDS;
	} else {
		xas->xa_index++;
	}
}

/* ---------------------------------------------------- lookups by range */

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		entry = find_filtered(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	unsigned long start = *indexp + 1;
	XA_STATE(xas, xa, start);
	void *entry;

	if (start == 0)
		return nullptr;

	rcu_read_lock();
	for (;;) {
		entry = find_filtered(&xas, max, filter);
		if (xas_invalid(&xas))
			break;
		/*
		 * An entry that began before start is the one *indexp stood in:
		 * a marked search reports it at its canonical index.
		 */
		if (xas_sibling(&xas) || (entry && xas.xa_index < start))
			continue;
		if (!xas_retry(&xas, entry))
			break;
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
	unsigned int n, xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	unsigned int copied = 0;

	if (!n)
		return 0;

	rcu_read_lock();
	for (void *entry = find_filtered(&xas, max, filter); entry;
	     entry = find_filtered(&xas, max, filter)) {
		if (xas_retry(&xas, entry))
			continue;
		dst[copied++] = entry;
		if (copied == n)
			break;
	}
	rcu_read_unlock();
	return copied;
}

} // extern "C"
