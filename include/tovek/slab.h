/*
 * General-purpose kernel allocation: objects of any size, returned
 * aligned to ARCH_KMALLOC_MINALIGN, NULL when memory runs out. A request
 * of 0 bytes returns ZERO_SIZE_PTR, which kfree ignores like NULL.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/compiler.h>
#include <tovek/nodemask.h>

/*
 * The DMA alignment, the largest cache writeback granule DMA allows for:
 * an object never shares a granule with a neighbour, so a write-back of
 * the neighbour cannot undo DMA into the object. Also the smallest size.
 */
#define ARCH_KMALLOC_MINALIGN 128

#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
#define ZERO_OR_NULL_PTR(x) (reinterpret_cast<unsigned long>(x) <= 16UL)

extern "C" {
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *objp);
size_t ksize(const void *objp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
}

/*
 * Whether the slab allocator is up. PENDING: the slab allocator. The
 * interim pool is not it, so boot code keeps using boot memory.
 */
static inline bool slab_is_available(void)
{
	return false;
}

static inline void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags);
}

static inline void *kzalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags | __GFP_ZERO);
}

static inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags, node);
}

static inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags | __GFP_ZERO, node);
}

/* n objects of size bytes, or NULL when the product overflows. */
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc(bytes, flags);
}

static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}

/* Charges the allocation to the caller's caller, for allocating helpers. */
#define kmalloc_track_caller(size, flags) \
	__kmalloc_track_caller((size), (flags), reinterpret_cast<unsigned long>(__builtin_return_address(0)))
