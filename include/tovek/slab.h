/*
 * General-purpose kernel allocation: objects of any size, returned
 * aligned to ARCH_KMALLOC_MINALIGN, NULL when memory runs out. A request
 * of 0 bytes returns ZERO_SIZE_PTR, which kfree ignores like NULL.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/compiler.h>
#include <tovek/nodemask.h>
#include <tovek/types.h>

/*
 * The DMA alignment, the largest cache writeback granule DMA allows for:
 * an object never shares a granule with a neighbour, so a write-back of
 * the neighbour cannot undo DMA into the object. Also the smallest size.
 */
#define ARCH_KMALLOC_MINALIGN 128

/* Slab cache flags. */
typedef u32 slab_flags_t;
#define SLAB_SANITY_CHECKS 0x00000100u
#define SLAB_RED_ZONE 0x00000400u
#define SLAB_POISON 0x00000800u
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_DMA_PAGES 0x00004000u
#define SLAB_DMA32_PAGES 0x00008000u
#define SLAB_STORE_USER 0x00010000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_PANIC_ON_ERROR 0x00040000u
#define SLAB_DESTROY_BY_RCU 0x00080000u
#define SLAB_SPREAD_PAGES 0x00100000u
#define SLAB_TRACE 0x00200000u
#define SLAB_NO_LEAK_SCAN 0x00800000u
#define SLAB_MEMCG_ACCOUNT 0x04000000u
#define SLAB_NO_BOOT_DEBUG 0x10000000u
/* Internal: a slab's freelist and counters change by one 16-byte exchange. */
#define SLAB_CMPXCHG_DOUBLE 0x40000000u
/* Internal: free objects carry poison bytes. */
#define SLAB_OBJECT_POISON 0x80000000u
/* A cache with any of these takes the checked, locked paths. */
#define SLAB_DIAG_FLAGS \
	(SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
static_assert(SLAB_DIAG_FLAGS == 0x210d00u);

/* Bytes written into slab memory. */
#define SLAB_BYTE_FRESH 0x5a      // a new slab of a poisoning cache
#define SLAB_BYTE_FREED 0x6b      // a free object's payload
#define SLAB_BYTE_FREED_END 0xa5  // its last byte
#define SLAB_RED_IDLE 0xbb        // red zones of a free object
#define SLAB_RED_LIVE 0xcc        // red zones of an allocated object

#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
#define ZERO_OR_NULL_PTR(x) (reinterpret_cast<unsigned long>(x) <= 16UL)

struct kmem_cache;

extern "C" {
/* Caches of objects of one size; a cache without a constructor may be merged into a compatible one. */
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
	slab_flags_t flags, void (*ctor)(void *));
struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
	slab_flags_t flags, unsigned int useroffset, unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags);
void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node);
void kmem_cache_free(struct kmem_cache *s, void *x);

/*
 * kmalloc, falling back to vmalloc for a block larger than a page that
 * kmalloc cannot give at once. Only GFP_KERNEL-compatible flags may fall
 * back (vmalloc can sleep and reclaim); others get kmalloc alone.
 */
void *kvmalloc_node(size_t size, gfp_t flags, int node);
/* Frees a kmalloc or a vmalloc block. */
void kvfree(const void *addr);
/* Clears len bytes of a block that held secrets, then frees it; NULL and ZERO_SIZE_PTR are ignored. */
void kvfree_sensitive(const void *addr, size_t len);
/*
 * A block of newsize bytes holding the first oldsize bytes of p, which is
 * freed; p itself when it is large enough already. NULL, p untouched, when
 * no memory could be had.
 */
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);
/* A kvmalloc copy of len bytes of user memory (free with kvfree), or ERR_PTR(-ENOMEM or -EFAULT). */
void *vmemdup_user(const void *src, size_t len);
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order);
size_t __ksize(const void *objp);
void kfree(const void *objp);
size_t ksize(const void *objp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
}

extern "C" {
/* Whether kmalloc works: its caches exist from kmem_cache_init on. */
bool slab_is_available(void);
/* Boot: the caches of caches and the kmalloc caches, before anything allocates. */
void kmem_cache_init(void);
void kmem_cache_init_late(void);
/* CPU hot-plug: gives a dead CPU's slabs of every cache back to their nodes. */
int slub_cpu_dead(unsigned int cpu);
}

static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO);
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

static inline void *kvzalloc_node(size_t size, gfp_t flags, int node)
{
	return kvmalloc_node(size, flags | __GFP_ZERO, node);
}

static inline void *kvzalloc(size_t size, gfp_t flags)
{
	return kvmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE);
}

/* n objects of size bytes, or NULL when the product overflows. */
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc_node(bytes, flags, NUMA_NO_NODE);
}

/* Charges the allocation to the caller's caller, for allocating helpers. */
#define kmalloc_track_caller(size, flags) \
	__kmalloc_track_caller((size), (flags), reinterpret_cast<unsigned long>(__builtin_return_address(0)))
