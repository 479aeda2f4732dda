/*
 * Test support for the XArray suites: an array emptied at scope exit,
 * distinct fake pointers, and views of the tree's nodes.
 */
#pragma once

#include <tovek/errno.h>
#include <tovek/rcupdate.h>
#include <tovek/xarray.h>

namespace xa_test {

/* An array that is destroyed (every node freed) when the test leaves its scope. */
struct array {
	struct xarray xa;
	explicit array(unsigned int flags = 0) { xa_init_flags(&xa, flags); }
	~array()
	{
		xa_destroy(&xa);
		rcu_barrier();
	}
	array(const array &) = delete;
	array &operator=(const array &) = delete;
};

/* Pointer entries that are never dereferenced, distinct per n. */
inline void *item(unsigned long n)
{
	return reinterpret_cast<void *>(0xffff800000100000UL + (n << 4));
}

inline struct xa_node *root(struct xarray *xa)
{
	return xa_is_node(xa->xa_head) ? xa_to_node(xa->xa_head) : nullptr;
}

inline struct xa_node *child(const struct xa_node *node, unsigned int offset)
{
	void *entry = node ? node->slots[offset] : nullptr;
	return xa_is_node(entry) ? xa_to_node(entry) : nullptr;
}

inline void *store(struct xarray *xa, unsigned long index, void *entry)
{
	return xa_store(xa, index, entry, GFP_KERNEL);
}

/* Stores a multi-index entry of order at index through the advanced interface. */
inline void *store_order(struct xarray *xa, unsigned long index, unsigned int order, void *entry)
{
	XA_STATE_ORDER(xas, xa, index, order);
	void *curr;
	do {
		xas_lock(&xas);
		curr = xas_store(&xas, entry);
		xas_unlock(&xas);
	} while (xas_nomem(&xas, GFP_KERNEL));
	return xas_error(&xas) ? xas.xa_node : curr;
}

} // namespace xa_test
