/*
 * What the slab allocator's files share among themselves: the per-CPU
 * and per-node state of a cache, the node list steps, and the nodes
 * that get node structures.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/mmzone.h>
#include <tovek/mutex.h>
#include <tovek/nodemask.h>
#include <tovek/slub_def.h>

struct page;

struct workqueue_struct;

extern "C" {
/* Nodes with normal memory; every cache has a node structure for each. */
extern nodemask_t slab_nodes;
/* "slub_flushwq", where the flushes of other CPUs' slabs run. */
extern struct workqueue_struct *flushwq;
extern struct kmem_cache *kmem_cache_node;
/* Serialises cache creation, merging and destruction (slab_common.cpp). */
extern struct mutex slab_mutex;

void __kmem_cache_do_shrink(struct kmem_cache *s);

/* A random value for a cache's pointer mixing and free-list order. */
u64 slab_random_u64(void);
/* A random permutation of 0 .. count-1 as the cache's random_seq; none below 2 objects. */
int cache_random_seq_create(struct kmem_cache *cachep, unsigned int count, gfp_t gfp);
void cache_random_seq_destroy(struct kmem_cache *cachep);

/* A name merged into a cache before sysfs could link it; the name is the entry's own copy. */
struct saved_alias {
	struct kmem_cache *s;
	const char *name;
	struct saved_alias *next;
};
/* Newest first. */
extern struct saved_alias *alias_list __guarded_by(slab_mutex);

/* Sysfs side of a cache. */
int sysfs_slab_add(struct kmem_cache *s);
int sysfs_slab_alias(struct kmem_cache *s, const char *name) __must_hold(slab_mutex);
void sysfs_slab_unlink(struct kmem_cache *s) __must_not_hold(slab_mutex);
void sysfs_slab_release(struct kmem_cache *s);
/* Prints a count over all nodes, then each nonzero node; flags are slab_stat_type bits. */
ssize_t show_slab_objects(struct kmem_cache *s, char *buf, unsigned long flags);
}

/* What show_slab_objects counts: bit numbers of its flags. */
enum slab_stat_type {
	SL_ALL = 0,      // all listed and counted slabs
	SL_PARTIAL = 1,  // partial slabs
	SL_CPU = 2,      // CPU slabs
	SL_OBJECTS = 3,  // objects in use
	SL_TOTAL = 4,    // all objects
};

/* The allocation or free site recorded for an entry point's caller. */
#define caller_address() reinterpret_cast<unsigned long>(__builtin_return_address(0))

/* This CPU's kmem_cache_cpu of the cache, and a given CPU's. */
struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s);
struct kmem_cache_cpu *cpu_slab_of(struct kmem_cache *s, unsigned int cpu);

/*
 * Transaction ids step by a power of two at least the number of CPUs:
 * the low bits always name the CPU, so an exchange prepared on one CPU
 * never matches another CPU's pair, however many changes either made.
 */
constexpr unsigned long TID_STEP = NR_CPUS;
static_assert((TID_STEP & (TID_STEP - 1)) == 0, "tids keep the CPU number in their low bits");

static inline unsigned long init_tid(unsigned int cpu)
{
	return cpu;
}

static inline unsigned long next_tid(unsigned long tid)
{
	return tid + TID_STEP;
}

/*
 * A cache's node structure, or NULL. Descriptors end after nr_node_ids
 * node pointers, so no higher node is ever looked up.
 */
static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node)
{
	return static_cast<unsigned int>(node) < nr_node_ids ? s->node[node] : nullptr;
}

/* Each node structure n of cache s, with its node number. */
#define for_each_kmem_cache_node(s, node, n) \
	for ((node) = 0; (node) < static_cast<int>(nr_node_ids); (node)++) \
		if (((n) = get_node((s), (node))) == nullptr) {} else
/* A node in slab_nodes: one whose node structures exist. */
bool slab_node_ok(int node);
void init_kmem_cache_node(struct kmem_cache_node *n);
void add_partial(struct kmem_cache_node *n, struct page *page, bool to_tail) __must_hold(n->list_lock);
void remove_partial(struct kmem_cache_node *n, struct page *page) __must_hold(n->list_lock);
/* Empties c: its CPU slab goes back to the node lists, its partial chain is unfrozen. */
void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c);
void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr);
void slab_free_one(struct kmem_cache *s, struct page *page, void *object, unsigned long addr);

/*
 * Gives the cache a zeroed kmem_cache_cpu for every possible CPU, each
 * tid at its CPU's start; false when the per-CPU allocator has no room.
 */
bool alloc_kmem_cache_cpus(struct kmem_cache *s);
void free_kmem_cache_cpus(struct kmem_cache *s);
