/*
 * A slab cache's life beyond the allocation paths: opening it with its
 * node and per-CPU structures, merging a new name into it, shrinking
 * its partial lists, shutting it down and releasing what it holds.
 */
#include "slab_common.h"
#include "slub.h"

#include <tovek/cpu.h>
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/list.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/mmzone.h>
#include <tovek/page-flags.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

namespace {

/* Free objects of one slab, marked while its live ones are listed. */
constexpr unsigned int object_map_bits = 32768;
DEFINE_SPINLOCK(object_map_lock);
unsigned long object_map[BITS_TO_LONGS(object_map_bits)] __guarded_by(object_map_lock);

/* Slabs with this many free objects or fewer are sorted by it when shrinking. */
constexpr unsigned int shrink_promote_max = 32;

/*
 * The first node structure of kmem_cache_node comes from its own first
 * slab: there is no cache to take it from yet. Nothing else runs.
 */
void early_kmem_cache_node_alloc(int node)
	__no_lock_check("boot: the node structure and its slab are not reachable by anyone else yet")
{
	struct kmem_cache *s = kmem_cache_node;
	BUG_ON(s->size < sizeof(struct kmem_cache_node));

	struct page *page = new_slab(s, GFP_NOWAIT, node);
	BUG_ON(!page);
	if (page_to_nid(page) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
	}
	auto *n = static_cast<struct kmem_cache_node *>(page->freelist);
	BUG_ON(!n);
	/* PENDING(mm-debug): red zones and tracking of the first object (slab debugging). */
	page->freelist = read_free_link(s, n);
	page->inuse = 1;
	page->frozen = 0;
	s->node[node] = n;
	init_kmem_cache_node(n);
	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(page->objects, &n->total_objects);
	add_partial(n, page, false);
}

void free_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		s->node[node] = nullptr;
		kmem_cache_free(kmem_cache_node, n);
	}
}

int init_kmem_cache_nodes(struct kmem_cache *s)
{
	for (int node = 0; node < static_cast<int>(nr_node_ids); node++) {
		if (!node_isset(node, slab_nodes))
			continue;
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		auto *n = static_cast<struct kmem_cache_node *>(kmem_cache_alloc_node(kmem_cache_node, GFP_KERNEL, node));
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

/*
 * The report of a slab error: a banner naming the cache, the stack, and
 * the bad-page taint.
 * PENDING(mm-debug): the slab's page information (slab debugging).
 */
void report_slab_error(struct kmem_cache *s, const char *what)
{
	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %s\n", s->name, print_tainted(), what);
	pr_err("-----------------------------------------------------------------------------\n\n");
	dump_stack();
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

/* Lists the live objects of a slab that should have none left. */
void list_slab_objects(struct kmem_cache *s, struct page *page)
{
	char what[100];
	snprintf(what, sizeof(what), "Objects remaining in %s on __kmem_cache_shutdown()", s->name);
	report_slab_error(s, what);
	char *base = static_cast<char *>(page_address(page)) + s->red_left_pad;
	unsigned long flags;
	spin_lock_irqsave(&object_map_lock, flags);
	bitmap_zero(object_map, page->objects);
	for (void *p = page->freelist; p; p = read_free_link(s, p))
		__set_bit((static_cast<char *>(p) - base) / s->size, object_map);
	for (unsigned int i = 0; i < page->objects; i++) {
		if (test_bit(i, object_map))
			continue;
		char *object = base + i * s->size;
		pr_err("Object 0x%p @offset=%tu\n", object, object - static_cast<char *>(page_address(page)));
		/* PENDING(mm-debug): the object's allocation and free records (slab debugging). */
	}
	spin_unlock_irqrestore(&object_map_lock, flags);
}

} // namespace

extern "C" {

/* PENDING(mm-debug): the "slub_debug" command-line flags (slab debugging); none apply yet. */
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name)
{
	(void)object_size;
	(void)name;
	return flags;
}

int kmem_cache_open(struct kmem_cache *s, slab_flags_t flags)
{
	s->flags = kmem_cache_flags(s->size, flags, s->name);
	s->random = slab_random_u64();

	if (!calculate_sizes(s))
		goto error;
	if (disable_higher_order_debug) {
		if (get_order(s->size) > get_order(s->object_size)) {
			s->flags &= ~(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
			s->offset = 0;
			if (!calculate_sizes(s))
				goto error;
		}
	}
	if (!(s->flags & (SLAB_SANITY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	{
		unsigned int log2 = s->size ? 31 - static_cast<unsigned int>(__builtin_clz(s->size)) : 0;
		unsigned long min_partial = log2 / 2;
		if (min_partial < 5)
			min_partial = 5;
		if (min_partial > 10)
			min_partial = 10;
		s->min_partial = min_partial;
	}
	if (s->flags & SLAB_DIAG_FLAGS)
		s->cpu_partial = 0;
	else if (s->size >= 65536)
		s->cpu_partial = 2;
	else if (s->size >= 1024)
		s->cpu_partial = 6;
	else if (s->size >= 256)
		s->cpu_partial = 13;
	else
		s->cpu_partial = 30;
	s->remote_node_defrag_ratio = 1000;

	/* Caches opened before the kmalloc caches get theirs from the boot code. */
	if (slab_state >= UP && init_cache_random_seq(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;

	static_assert(alignof(struct kmem_cache_cpu) == 16, "the (freelist, tid) pair is one aligned exchange");
	if (!alloc_kmem_cache_cpus(s))
		goto error;
	return 0;

error:
	__kmem_cache_release(s);
	return -EINVAL;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_kmem_cache_cpus(s);
	free_kmem_cache_nodes(s);
}

/* A snapshot: the answer lasts only while the caller keeps the cache idle. */
bool __kmem_cache_empty(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		if (racy_read(n->nr_partial) || atomic_long_read(&n->nr_slabs))
			return false;
	}
	return true;
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	flush_all_cpus_locked(s);
	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		struct list_head discard;
		INIT_LIST_HEAD(&discard);
		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		struct page *page, *h;
		list_for_each_entry_safe(page, h, &n->partial, slab_list) {
			if (!page->inuse) {
				remove_partial(n, page);
				list_add(&page->slab_list, &discard);
			} else {
				list_slab_objects(s, page);
			}
		}
		spin_unlock_irqrestore(&n->list_lock, flags);
		list_for_each_entry_safe(page, h, &discard, slab_list)
			discard_slab(s, page);
		// A cache being shut down has no users left to change its lists.
		if (racy_read(n->nr_partial) || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

int __kmem_cache_create(struct kmem_cache *s, slab_flags_t flags)
{
	int err = kmem_cache_open(s, flags);
	if (err)
		return err;
	/*
	 * PENDING(sysfs): sysfs. Caches made before it is up would get their object in
	 * slab_sysfs_init; with no sysfs, every cache gets it here, unlisted.
	 */
	err = sysfs_slab_add(s);
	if (err)
		__kmem_cache_release(s);
	return err;
}

struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
	void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (!s)
		return nullptr;
	s->refcount++;
	/* Zeroing allocations must clear everything the new user asked for. */
	if (s->object_size < size)
		s->object_size = size;
	unsigned int inuse = (size + 7) & ~7u;
	if (s->inuse < inuse)
		s->inuse = inuse;
	if (sysfs_slab_alias(s, name)) {
		s->refcount--;
		return nullptr;
	}
	return s;
}

void __kmem_cache_do_shrink(struct kmem_cache *s)
{
	struct list_head discard;
	struct list_head promote[shrink_promote_max];

	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		INIT_LIST_HEAD(&discard);
		for (auto &bucket : promote)
			INIT_LIST_HEAD(&bucket);

		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		struct page *page, *t;
		list_for_each_entry_safe(page, t, &n->partial, slab_list) {
			/* Remote frees may only raise it meanwhile; a stale value just sorts it early. */
			int free = static_cast<int>(page->objects) - static_cast<int>(page->inuse);
			/* A full slab on the partial list breaks the list invariant. */
			BUG_ON(free <= 0);
			if (free == static_cast<int>(page->objects)) {
				list_move(&page->slab_list, &discard);
				n->nr_partial--;
				atomic_long_dec(&n->nr_slabs);
				atomic_long_sub(page->objects, &n->total_objects);
			} else if (free <= static_cast<int>(shrink_promote_max)) {
				list_move(&page->slab_list, &promote[free - 1]);
			}
		}
		/* The fullest slabs go first, so allocations drain them before the emptier ones. */
		for (int i = shrink_promote_max - 1; i >= 0; i--)
			list_splice(&promote[i], &n->partial);
		spin_unlock_irqrestore(&n->list_lock, flags);

		list_for_each_entry_safe(page, t, &discard, slab_list)
			free_slab(s, page);
	}
}

int __kmem_cache_shrink(struct kmem_cache *s)
{
	cpus_read_lock();
	flush_all_cpus_locked(s);
	cpus_read_unlock();
	__kmem_cache_do_shrink(s);
	int node;
	struct kmem_cache_node *n;
	for_each_kmem_cache_node(s, node, n) {
		if (atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

} // extern "C"
