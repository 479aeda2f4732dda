/*
 * The per-CPU structures of slab caches: one kmem_cache_cpu for every
 * possible CPU, from the per-CPU allocator.
 */
#include "slab_common.h"
#include "slub.h"

#include <tovek/cpumask.h>
#include <tovek/gfp.h>
#include <tovek/percpu.h>

/* Every CPU's tid starts at its own number, so no two CPUs' tids are ever equal. */
static void init_kmem_cache_cpus(struct kmem_cache *s)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = init_tid(cpu);
}

bool alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	/*
	 * The bootstrap caches come before vmalloc: they must not ask for a
	 * new chunk. The first chunk is populated from the start, so an
	 * allocation that may not sleep is served from it.
	 */
	gfp_t gfp = slab_state < UP ? GFP_NOWAIT : GFP_KERNEL;
	/* Aligned to its size: (freelist, tid) is one double-word exchange. */
	s->cpu_slab = static_cast<struct kmem_cache_cpu *>(
		__alloc_percpu_gfp(sizeof(struct kmem_cache_cpu), 2 * sizeof(void *), gfp));
	if (!s->cpu_slab)
		return false;
	init_kmem_cache_cpus(s);
	return true;
}

void free_kmem_cache_cpus(struct kmem_cache *s)
{
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
}
