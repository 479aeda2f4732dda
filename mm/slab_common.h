/*
 * The allocator-independent slab layer: kmalloc size classes, the list
 * of caches, cache creation, merging and destruction.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/types.h>

enum slab_state {
	DOWN = 0,
	PARTIAL = 1,
	PARTIAL_NODE = 2,
	UP = 3,
	FULL = 4,
};

/* This build has no DMA zone: DMA requests use the normal caches. */
enum kmalloc_cache_type {
	KMALLOC_NORMAL = 0,
	KMALLOC_DMA = 0,
	KMALLOC_CGROUP = 1,
	KMALLOC_RECLAIM = 2,
	NR_KMALLOC_TYPES = 3,
};

#define KMALLOC_SHIFT_LOW 7
#define KMALLOC_SHIFT_HIGH 17
#define KMALLOC_MIN_SIZE (1u << KMALLOC_SHIFT_LOW)
#define KMALLOC_MAX_CACHE_SIZE (1u << KMALLOC_SHIFT_HIGH)
#define KMALLOC_INFO_ENTRIES 27
#define KMALLOC_CACHE_SLOTS (KMALLOC_SHIFT_HIGH + 1)

/* Flag bits a creator may not pass, and those a created cache keeps. */
#define SLAB_CREATE_REFUSED 0xeb4012ffu
#define SLAB_CREATE_KEPT 0x14afed00u
#define SLAB_NEVER_MERGE \
	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_DESTROY_BY_RCU | SLAB_TRACE | SLAB_NO_LEAK_SCAN)
#define SLAB_MERGE_SAME (SLAB_DMA_PAGES | SLAB_DMA32_PAGES | SLAB_RECLAIM_ACCOUNT | SLAB_MEMCG_ACCOUNT)
static_assert(SLAB_NEVER_MERGE == 0xa90c00u && SLAB_MERGE_SAME == 0x402c000u);

/* The numbers of one cache's line in the slabinfo report. */
struct slabinfo {
	unsigned long active_objs;
	unsigned long num_objs;
	unsigned long active_slabs;
	unsigned long num_slabs;
	unsigned long shared_avail;
	unsigned int limit;
	unsigned int batchcount;
	unsigned int shared;
	unsigned int objects_per_slab;
	unsigned int cache_order;
};

struct kmalloc_info_struct {
	const char *name[NR_KMALLOC_TYPES];
	u32 size;
};

extern "C" {
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern enum slab_state slab_state;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_CACHE_SLOTS];
extern u8 size_index[24];
extern const struct kmalloc_info_struct kmalloc_info[KMALLOC_INFO_ENTRIES];
extern bool slab_nomerge;
extern struct list_head slab_caches_to_rcu_destroy;

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
int slab_unmergeable(struct kmem_cache *s);
struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
	const char *name, void (*ctor)(void *));
void setup_kmalloc_cache_index_table(void);
void create_kmalloc_caches(slab_flags_t flags);
struct kmem_cache *create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags,
	unsigned int useroffset, unsigned int usersize);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
	unsigned int useroffset, unsigned int usersize);
void slab_kmem_cache_release(struct kmem_cache *s);
void slab_caches_to_rcu_destroy_workfn(void);

/* The cache internals of the object allocator. */
int __kmem_cache_create(struct kmem_cache *s, slab_flags_t flags);
struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
	slab_flags_t flags, void (*ctor)(void *)) __must_hold(slab_mutex);
int __kmem_cache_shrink(struct kmem_cache *s);
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name);
void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo);
}

/* The size-class index for a request of 1 to KMALLOC_MAX_CACHE_SIZE bytes. */
static inline unsigned int kmalloc_size_index(size_t size)
{
	if (size <= 192)
		return size_index[(size - 1) / 8];
	return 64 - static_cast<unsigned int>(__builtin_clzl(size - 1));
}

/* Reclaimable wins over accounted when both are asked for. */
static inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (__builtin_expect(!(flags & (__GFP_RECLAIMABLE | __GFP_ACCOUNT)), 1))
		return KMALLOC_NORMAL;
	return (flags & __GFP_RECLAIMABLE) ? KMALLOC_RECLAIM : KMALLOC_CGROUP;
}

/*
 * Clears a whitelist that does not fit inside an object of size bytes;
 * true (after a warning) when it had to.
 */
bool slab_fix_usercopy(unsigned int size, unsigned int *useroffset, unsigned int *usersize);
