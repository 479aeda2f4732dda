/*
 * Bringing the slab allocator up before anything else can allocate, and
 * keeping every cache's per-CPU and per-node state right as CPUs die and
 * nodes gain or lose normal memory.
 */
#include "slab_common.h"
#include "slub.h"

#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/workqueue.h>
#include <tovek/list.h>
#include <tovek/memory.h>
#include <tovek/mmzone.h>
#include <tovek/mutex.h>
#include <tovek/notifier.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

extern "C" {
nodemask_t slab_nodes;
struct kmem_cache *kmem_cache_node;
}

namespace {

/* The first two caches live here until they can hold copies of themselves. */
struct kmem_cache boot_kmem_cache __initdata;
struct kmem_cache boot_kmem_cache_node __initdata;

/* Copies a boot descriptor into an object of kmem_cache and points its slabs at the copy. */
struct kmem_cache *__init bootstrap(struct kmem_cache *static_cache)
{
	auto *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_NOWAIT));
	BUG_ON(!s);
	memcpy(s, static_cache, kmem_cache->object_size);

	/* Only this CPU runs and interrupts are off: nothing else touches its slabs. */
	flush_slab(s, this_cpu_slab(s));
	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		struct page *p;
		list_for_each_entry(p, &n->partial, slab_list)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, slab_list)
			p->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	return s;
}

int slab_mem_going_online(int nid)
{
	if (nid < 0)
		return 0;
	/* Descriptors end after nr_node_ids node pointers: a higher node has no slot. */
	if (WARN_ON_ONCE(static_cast<unsigned int>(nid) >= nr_node_ids))
		return -EINVAL;
	mutex_lock(&slab_mutex);
	int ret = 0;
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		/* Caches that got one before a failed attempt keep it. */
		if (get_node(s, nid))
			continue;
		auto *n = static_cast<struct kmem_cache_node *>(kmem_cache_alloc(kmem_cache_node, GFP_KERNEL));
		if (!n) {
			ret = -ENOMEM;
			goto out;
		}
		init_kmem_cache_node(n);
		s->node[nid] = n;
	}
	node_set(nid, slab_nodes);
out:
	mutex_unlock(&slab_mutex);
	return ret;
}

void slab_mem_going_offline(void)
{
	mutex_lock(&slab_mutex);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		flush_all_cpus_locked(s);
		__kmem_cache_do_shrink(s);
	}
	mutex_unlock(&slab_mutex);
}

/* The node's structures stay: code may still reach them without locks. */
void slab_mem_offline(int nid)
{
	if (nid < 0)
		return;
	mutex_lock(&slab_mutex);
	node_clear(nid, slab_nodes);
	mutex_unlock(&slab_mutex);
}

} // namespace

extern "C" {

void __init kmem_cache_init(void)
{
	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	nodes_clear(slab_nodes);
	for (int node = 0; node < MAX_NUMNODES; node++) {
		if (node_state(node, N_NORMAL_MEMORY))
			node_set(node, slab_nodes);
	}

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node), SLAB_HWCACHE_ALIGN,
		0, 0);
	/* PENDING(memhotplug): registering slab_memory_callback on the memory notifier chain (memory hot-plug). */
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
		__builtin_offsetof(struct kmem_cache, node) + nr_node_ids * sizeof(struct kmem_cache_node *),
		SLAB_HWCACHE_ALIGN, 0, 0);
	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	setup_kmalloc_cache_index_table();
	create_kmalloc_caches(0);

	mutex_lock(&slab_mutex);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		init_cache_random_seq(s);
	mutex_unlock(&slab_mutex);

	/* slub_cpu_dead is the tear-down of "slub:dead" in the CPU hot-plug table. */
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", ARCH_KMALLOC_MINALIGN,
		slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids, nr_node_ids);
}

struct workqueue_struct *flushwq;

void __init kmem_cache_init_late(void)
{
	/* Flushes must progress under memory pressure: the queue has a rescuer. */
	flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!flushwq);
}

int slub_cpu_dead(unsigned int cpu)
{
	/* The CPU no longer runs: its structures are ours without disabling its interrupts. */
	mutex_lock(&slab_mutex);
	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list)
		flush_slab(s, cpu_slab_of(s, cpu));
	mutex_unlock(&slab_mutex);
	return 0;
}

int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	(void)self;
	auto *marg = static_cast<struct memory_notify *>(arg);
	int ret = 0;
	switch (action) {
	case MEM_GOING_ONLINE:
		ret = slab_mem_going_online(marg->status_change_nid_normal);
		break;
	case MEM_GOING_OFFLINE:
		slab_mem_going_offline();
		break;
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		slab_mem_offline(marg->status_change_nid_normal);
		break;
	default:
		break;
	}
	return notifier_from_errno(ret);
}

} // extern "C"
