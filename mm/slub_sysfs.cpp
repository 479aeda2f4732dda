/*
 * A slab cache as a kernel object: the object's life, the names merged
 * into a cache, and the counts that the cache's files and the slabinfo
 * report show.
 * PENDING(sysfs): sysfs. Without it there is no /sys/kernel/slab: each cache's
 * object is only initialised, alias names wait on alias_list until
 * their cache goes, and the allocator stays in state UP.
 */
#include "slab_common.h"
#include "slub.h"

#include <tovek/cpumask.h>
#include <tovek/kernel.h>
#include <tovek/kobject.h>
#include <tovek/list.h>
#include <tovek/mm_types.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

extern "C" {
struct saved_alias *alias_list;
}

namespace {

void kmem_cache_release(struct kobject *k)
{
	slab_kmem_cache_release(container_of(k, struct kmem_cache, kobj));
}

const struct kobj_type slab_ktype = { kmem_cache_release };

/* Sums value(slab) over a node's partial slabs, in one pass under its lock. */
template <typename Value>
unsigned long sum_partial(struct kmem_cache_node *n, Value value)
{
	unsigned long x = 0, irqflags;
	spin_lock_irqsave(&n->list_lock, irqflags);
	struct page *page;
	list_for_each_entry(page, &n->partial, slab_list)
		x += value(page);
	spin_unlock_irqrestore(&n->list_lock, irqflags);
	return x;
}

/* What one node's partial slabs add to a count; flags are bits of slab_stat_type. */
unsigned long count_partial(struct kmem_cache_node *n, unsigned long flags)
{
	if (flags & (1UL << SL_TOTAL))
		return sum_partial(n, [](struct page *p) -> unsigned long { return p->objects; });
	if (flags & (1UL << SL_OBJECTS))
		return sum_partial(n, [](struct page *p) -> unsigned long { return p->inuse; });
	// A report's snapshot needs no lock for a single count.
	return racy_read(n->nr_partial);
}

/* One pass: two sums taken apart could see different slabs and wrap below zero. */
unsigned long free_in_partial(struct kmem_cache_node *n)
{
	return sum_partial(n, [](struct page *p) -> unsigned long { return p->objects - p->inuse; });
}

/* Slabs of a node past nr_node_ids have no slot: they are not counted. */
void count_on_node(unsigned long *nodes, struct page *page, unsigned long x)
{
	unsigned int nid = static_cast<unsigned int>(page_to_nid(page));
	if (nid < nr_node_ids)
		nodes[nid] += x;
}

} // namespace

extern "C" {

int sysfs_slab_add(struct kmem_cache *s)
{
	kobject_init(&s->kobj, &slab_ktype);
	return 0;
}

int sysfs_slab_alias(struct kmem_cache *s, const char *name)
{
	auto *al = static_cast<struct saved_alias *>(kmalloc(sizeof(struct saved_alias), GFP_KERNEL));
	if (!al)
		return -ENOMEM;
	/* The link is made later, when the caller's string may be gone. */
	al->name = kstrdup_const(name, GFP_KERNEL);
	if (!al->name) {
		kfree(al);
		return -ENOMEM;
	}
	al->s = s;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

/*
 * Before sysfs is up there is no directory to delete, but the aliases
 * waiting for one must not outlive the cache.
 */
void sysfs_slab_unlink(struct kmem_cache *s)
{
	mutex_lock(&slab_mutex);
	for (struct saved_alias **link = &alias_list; *link;) {
		struct saved_alias *al = *link;
		if (al->s != s) {
			link = &al->next;
			continue;
		}
		*link = al->next;
		kfree_const(al->name);
		kfree(al);
	}
	mutex_unlock(&slab_mutex);
}

/*
 * Drops the object's reference. A cache destroyed before sysfs is up is
 * released here too: nothing else would ever free it.
 */
void sysfs_slab_release(struct kmem_cache *s)
{
	kobject_put(&s->kobj);
}

ssize_t show_slab_objects(struct kmem_cache *s, char *buf, unsigned long flags)
{
	auto *nodes = static_cast<unsigned long *>(kcalloc(nr_node_ids, sizeof(unsigned long), GFP_KERNEL));
	if (!nodes)
		return -ENOMEM;

	if (flags & (1UL << SL_CPU)) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
			struct page *page = READ_ONCE(c->page);
			if (page) {
				unsigned long x = 1;
				if (flags & (1UL << SL_TOTAL))
					x = page->objects;
				else if (flags & (1UL << SL_OBJECTS))
					x = page->inuse;
				count_on_node(nodes, page, x);
			}
			struct page *partial = READ_ONCE(c->partial);
			if (partial)
				count_on_node(nodes, partial, partial->pages);
		}
	}

	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		if (flags & (1UL << SL_ALL)) {
			if (flags & (1UL << SL_TOTAL))
				nodes[node] += atomic_long_read(&n->total_objects);
			else if (flags & (1UL << SL_OBJECTS))
				nodes[node] += atomic_long_read(&n->total_objects) - free_in_partial(n);
			else
				nodes[node] += atomic_long_read(&n->nr_slabs);
		} else if (flags & (1UL << SL_PARTIAL)) {
			nodes[node] += count_partial(n, flags);
		}
	}

	unsigned long total = 0;
	for (unsigned int node = 0; node < nr_node_ids; node++)
		total += nodes[node];
	int len = snprintf(buf, PAGE_SIZE, "%lu", total);
	for (unsigned int node = 0; node < nr_node_ids; node++) {
		if (nodes[node])
			len += snprintf(buf + len, PAGE_SIZE - len, " N%u=%lu", node, nodes[node]);
	}
	len += snprintf(buf + len, PAGE_SIZE - len, "\n");
	kfree(nodes);
	return len;
}

void get_slabinfo(struct kmem_cache *s, struct slabinfo *sinfo)
{
	unsigned long nr_slabs = 0, nr_objs = 0, nr_free = 0;
	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		nr_slabs += atomic_long_read(&n->nr_slabs);
		nr_objs += atomic_long_read(&n->total_objects);
		nr_free += free_in_partial(n);
	}
	sinfo->active_objs = nr_objs - nr_free;
	sinfo->num_objs = nr_objs;
	sinfo->active_slabs = nr_slabs;
	sinfo->num_slabs = nr_slabs;
	sinfo->objects_per_slab = oo_objects(s->oo);
	sinfo->cache_order = oo_order(s->oo);
}

} // extern "C"
