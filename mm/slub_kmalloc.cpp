/*
 * kmalloc and kfree on top of the slab caches: requests up to the
 * largest size class come from its cache, larger ones are whole
 * compound blocks straight from the page allocator.
 */
#include "slab_common.h"
#include "slub.h"

#include <tovek/bug.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/mmzone.h>
#include <tovek/page-flags.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/topology.h>
#include <tovek/vmstat.h>
#include <asm/irqflags.h>

namespace {

/* Flags a block of pages cannot honour: high memory, DMA32 and bits no one defined. */
constexpr gfp_t large_bad_gfp_mask = 0xff800006u;

void mod_large_bytes(struct page *page, long bytes)
{
	unsigned long flags;
	local_irq_save(flags);
	__mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE_B, bytes);
	local_irq_restore(flags);
}

void *kmalloc_common(size_t size, gfp_t flags, int node, unsigned long caller)
{
	(void)caller;
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_large_node(size, flags, node);
	struct kmem_cache *s = kmalloc_slab(size, flags);
	if (ZERO_OR_NULL_PTR(s))
		return s;
	return slab_alloc_node(s, flags, node, caller);
}

} // namespace

extern "C" {

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
	(void)size;
	/* A WARN and the mask stand in for kmalloc_fix_flags' repair report. */
	if (WARN_ON_ONCE(flags & large_bad_gfp_mask))
		flags &= ~large_bad_gfp_mask;
	/* PENDING(numa): the task's memory policy (memory policies); the local node first. */
	struct page *page = alloc_pages(flags | __GFP_COMP, order);
	if (!page)
		return nullptr;
	mod_large_bytes(page, static_cast<long>(PAGE_SIZE << order));
	return page_address(page);
}

void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
	/* PENDING(trace): the kmalloc trace event (tracing). */
	return kmalloc_order(size, flags, order);
}

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);
	if (node == NUMA_NO_NODE)
		node = numa_mem_id();
	struct page *page = __alloc_pages_nodemask(flags | __GFP_COMP, order, node, nullptr);
	if (!page)
		return nullptr;
	mod_large_bytes(page, static_cast<long>(PAGE_SIZE << order));
	return page_address(page);
}

void *__kmalloc(size_t size, gfp_t flags)
{
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_order_trace(size, flags, get_order(size));
	return kmalloc_common(size, flags, NUMA_NO_NODE, caller_address());
}

void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	return kmalloc_common(size, flags, node, caller_address());
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_order_trace(size, flags, get_order(size));
	return kmalloc_common(size, flags, NUMA_NO_NODE, caller);
}

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return kmalloc_common(size, flags, node, caller);
}

void kfree(const void *objp)
{
	/* PENDING(trace): the kfree trace event (tracing). */
	if (ZERO_OR_NULL_PTR(objp))
		return;
	void *object = const_cast<void *>(objp);
	struct page *page = compound_head(virt_to_page(object));
	if (!PageSlab(page)) {
		static bool reported;
		if (!PageCompound(page) && !reported) {
			reported = true;
			WARN_ON(1);
			pr_warn("object pointer: 0x%p\n", object);
		}
		unsigned int order = compound_order(page);
		mod_large_bytes(page, -static_cast<long>(PAGE_SIZE << order));
		__free_pages(page, order);
		return;
	}
	slab_free_one(page->slab_cache, page, object, caller_address());
}

size_t __ksize(const void *objp)
{
	if (objp == ZERO_SIZE_PTR)
		return 0;
	struct page *page = compound_head(virt_to_page(objp));
	if (!PageSlab(page)) {
		WARN_ON(!PageCompound(page));
		return PAGE_SIZE << compound_order(page);
	}
	struct kmem_cache *s = page->slab_cache;
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

size_t ksize(const void *objp)
{
	if (ZERO_OR_NULL_PTR(objp))
		return 0;
	return __ksize(objp);
}

} // extern "C"
