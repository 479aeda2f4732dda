/*
 * The slab cache descriptor and its per-CPU and per-node companions.
 * A cache hands out objects of one size from slabs: blocks of 2^order
 * pages whose head page descriptor carries the slab's state.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/gfp_types.h>
#include <tovek/kobject.h>
#include <tovek/list.h>
#include <tovek/reciprocal_div.h>
#include <tovek/slab.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>

struct page;

/* Order in the upper 16 bits, objects per slab in the lower 16. */
struct kmem_cache_order_objects {
	unsigned int x;
};

/* Held for the memory cgroup interface; never used. */
struct memcg_cache_params {
	unsigned long qv_reserved_;
};

/* Takes nothing but disabled local interrupts in this build. */
struct local_lock_t {};

/* One per CPU per cache; freelist and tid change by one 16-byte exchange. */
struct alignas(16) kmem_cache_cpu {
	void **freelist;
	unsigned long tid;
	struct page *page;
	struct page *partial;
	[[no_unique_address]] local_lock_t lock;
};
static_assert(__builtin_offsetof(struct kmem_cache_cpu, tid) == 8, "freelist and tid form one aligned pair");

/* One per node with normal memory per cache. */
struct kmem_cache_node {
	/* Taken with interrupts masked. */
	spinlock_t list_lock;
	unsigned long nr_partial __guarded_by(list_lock);
	struct list_head partial __guarded_by(list_lock);
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	/* Only caches that store users keep full slabs here. */
	struct list_head full __guarded_by(list_lock);
};

#define SLUB_MAX_NODES 8

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab;  // per-CPU
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;         // slot size, metadata and alignment included
	unsigned int object_size;  // what the user asked for
	unsigned int offset;       // free pointer's offset from the object
	unsigned int cpu_partial;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects max;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *object);
	unsigned int inuse;  // first metadata byte after the object
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;
	struct kobject kobj;
	union {
		struct reciprocal_value reciprocal_size;
		unsigned long qv_reserved_reciprocal_;
	};
	struct memcg_cache_params qv_reserved_memcg_params;
	unsigned int qv_reserved_max_attr_size;
	union {
		unsigned long random;  // mixed into every stored free pointer
		unsigned long qv_reserved_random_;
	};
	unsigned int remote_node_defrag_ratio;
	unsigned int *random_seq;  // byte offsets of a shuffled free list
	unsigned int useroffset;
	unsigned int usersize;
	struct kmem_cache_node *node[SLUB_MAX_NODES];
};

/* A slab's guaranteed object count: the 15-bit objects field. */
#define MAX_OBJS_PER_PAGE 32767
#define OO_SHIFT 16
#define OO_MASK ((1u << OO_SHIFT) - 1)

static inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int objects)
{
	return { (order << OO_SHIFT) + objects };
}

static inline unsigned int oo_order(struct kmem_cache_order_objects x)
{
	return x.x >> OO_SHIFT;
}

static inline unsigned int oo_objects(struct kmem_cache_order_objects x)
{
	return x.x & OO_MASK;
}

/* One allocation or free record of a cache that stores users. */
#define TRACK_ADDRS_COUNT 16
struct track {
	unsigned long addr;
	unsigned long addrs[TRACK_ADDRS_COUNT];
	int cpu;
	int pid;
	unsigned long when;
};
static_assert(sizeof(struct track) == 152, "two records take 304 bytes of a slot");
enum track_item { TRACK_ALLOC, TRACK_FREE };

extern "C" {
extern unsigned int slub_min_order;
extern unsigned int slub_max_order;
extern unsigned int slub_min_objects;
extern int disable_higher_order_debug;
extern bool slub_debug_enabled;

int calculate_sizes(struct kmem_cache *s);
int kmem_cache_open(struct kmem_cache *s, slab_flags_t flags);
int init_cache_random_seq(struct kmem_cache *s);
struct page *new_slab(struct kmem_cache *s, gfp_t flags, int node);
struct page *allocate_slab(struct kmem_cache *s, gfp_t flags, int node);
void discard_slab(struct kmem_cache *s, struct page *page);
/* Frees a slab already taken off its node's counts, after a grace period for RCU caches. */
void free_slab(struct kmem_cache *s, struct page *page);
void __free_slab(struct kmem_cache *s, struct page *page);
int setup_slub_min_order(char *str);

void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t gfpflags, size_t size);
void *kmem_cache_alloc_node_trace(struct kmem_cache *s, gfp_t gfpflags, int node, size_t size);
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain);
void flush_all_cpus_locked(struct kmem_cache *s);
void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid);
int __kmem_cache_shutdown(struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
bool __kmem_cache_empty(struct kmem_cache *s);
int setup_slub_max_order(char *str);
int setup_slub_min_objects(char *str);
}

/* Decodes the free pointer stored in object. */
static inline void *read_free_link(const struct kmem_cache *s, void *object)
{
	unsigned long where = reinterpret_cast<unsigned long>(object) + s->offset;
	unsigned long stored = *reinterpret_cast<unsigned long *>(where);
	return reinterpret_cast<void *>(stored ^ s->random ^ __builtin_bswap64(where));
}

/* Stores ptr as object's free pointer; linking an object to itself means a double free. */
static inline void write_free_link(const struct kmem_cache *s, void *object, void *ptr)
{
	BUG_ON(object == ptr);
	unsigned long where = reinterpret_cast<unsigned long>(object) + s->offset;
	*reinterpret_cast<unsigned long *>(where) = reinterpret_cast<unsigned long>(ptr) ^ s->random ^ __builtin_bswap64(where);
}
