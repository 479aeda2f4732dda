/*
 * Slab cache geometry and new slabs: where each byte of an object slot
 * goes, which page order a cache's slabs take, and how a fresh block of
 * pages becomes a slab with every object on its free list.
 */
#include "slub.h"

#include <tovek/bug.h>
#include <tovek/cmdline.h>
#include <tovek/cpumask.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/mmzone.h>
#include <tovek/page-flags.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/slub_def.h>
#include <tovek/kstrtox.h>
#include <tovek/string.h>
#include <tovek/vmstat.h>
#include <uapi/tovek/errno.h>

extern "C" {
unsigned int slub_min_order;
unsigned int slub_max_order = 3;
unsigned int slub_min_objects;
int disable_higher_order_debug;
bool slub_debug_enabled;
}

namespace {

/* The caller's bits that may reach the page allocator; no zone bits, no __GFP_ZERO. */
constexpr gfp_t slab_page_gfp_mask = 0x6f3ee0;
/* Bits a slab allocation must never carry. */
constexpr gfp_t slab_bad_gfp_mask = __GFP_HIGHMEM | __GFP_DMA32 | ~__GFP_BITS_MASK;

constexpr unsigned int freeptr_size = sizeof(void *);
constexpr unsigned int track_pair_size = 2 * sizeof(struct track);

/* Objects of size bytes that a block of the order holds. */
unsigned int order_objects(unsigned int order, unsigned long size)
{
	return static_cast<unsigned int>((PAGE_SIZE << order) / size);
}

/*
 * The first order from the lowest that holds min_objects whose unused
 * tail is at most 1/fraction of the block; max_order + 1 if none is.
 */
int calc_slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order, unsigned int fraction)
{
	if (order_objects(slub_min_order, size) > MAX_OBJS_PER_PAGE)
		return static_cast<int>(get_order(static_cast<unsigned long>(size) * MAX_OBJS_PER_PAGE)) - 1;

	unsigned int order = get_order(static_cast<unsigned long>(min_objects) * size);
	if (order < slub_min_order)
		order = slub_min_order;
	for (; order <= max_order; order++) {
		/* A slab counts its objects in 15 bits: more would wrap to a slab of none. */
		if (order_objects(order, size) > MAX_OBJS_PER_PAGE)
			break;
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size % size <= slab_size / fraction)
			return static_cast<int>(order);
	}
	return static_cast<int>(max_order) + 1;
}

int calculate_order(unsigned int size)
{
	unsigned int min_objects = slub_min_objects;
	if (!min_objects) {
		unsigned int cpus = cpumask_weight(cpu_present_mask);
		if (cpus <= 1)
			cpus = nr_cpu_ids;
		min_objects = 4 * (fls(cpus) + 1);
	}
	unsigned int max_objects = order_objects(slub_max_order, size);
	if (min_objects > max_objects)
		min_objects = max_objects;

	for (; min_objects > 1; min_objects--) {
		static const unsigned int fractions[] = { 16, 8, 4 };
		for (unsigned int fraction : fractions) {
			int order = calc_slab_order(size, min_objects, slub_max_order, fraction);
			if (order <= static_cast<int>(slub_max_order))
				return order;
		}
	}
	int order = calc_slab_order(size, 1, slub_max_order, 1);
	if (order <= static_cast<int>(slub_max_order))
		return order;
	order = calc_slab_order(size, 1, MAX_ORDER, 1);
	if (order < MAX_ORDER)
		return order;
	return -ENOSYS;
}

/* Red zones, poison and track records of a fresh object. */
void setup_object(struct kmem_cache *s, void *object)
{
	/* PENDING(mm-debug): the debug preparation of free objects (slab debugging). */
	if (s->ctor)
		s->ctor(object);
}

struct page *alloc_slab_page(gfp_t flags, int node, struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);
	if (node == NUMA_NO_NODE)
		return alloc_pages_current(flags, order);
	return __alloc_pages_nodemask(flags, order, node, nullptr);
}

/* The next table entry that falls inside this slab. */
unsigned int next_random_offset(const struct kmem_cache *s, unsigned int *pos, unsigned int count,
				unsigned long limit)
{
	unsigned int offset;
	do {
		offset = s->random_seq[*pos];
		if (++*pos >= count)
			*pos = 0;
	} while (offset >= limit);
	return offset;
}

/* Links every object of the slab, in the table's order from a start position. */
void shuffle_freelist(struct kmem_cache *s, struct page *page, char *start)
{
	unsigned int count = oo_objects(s->oo);
	unsigned long limit = static_cast<unsigned long>(page->objects) * s->size;
	/* A start of its own for each slab, so that slabs of one cache differ too. */
	unsigned int pos = static_cast<unsigned int>(slab_random_u64() % count);

	char *cur = start + next_random_offset(s, &pos, count, limit);
	setup_object(s, cur);
	page->freelist = cur;
	for (unsigned int i = 1; i < page->objects; i++) {
		char *next = start + next_random_offset(s, &pos, count, limit);
		setup_object(s, next);
		write_free_link(s, cur, next);
		cur = next;
	}
	write_free_link(s, cur, nullptr);
}

void link_freelist(struct kmem_cache *s, struct page *page, char *start)
{
	char *cur = start;
	page->freelist = cur;
	for (unsigned int i = 0; i < page->objects; i++, cur += s->size) {
		setup_object(s, cur);
		write_free_link(s, cur, i + 1 < page->objects ? cur + s->size : nullptr);
	}
}

enum node_stat_item slab_stat_item(const struct kmem_cache *s)
{
	return (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;
}

void rcu_free_slab(struct callback_head *head)
{
	struct page *page = container_of(head, struct page, callback_head);
	__free_slab(page->slab_cache, page);
}

} // namespace

extern "C" int calculate_sizes(struct kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN(s->object_size, 8u);

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	/* Every red-zoned object gets at least one byte of right red zone. */
	if ((flags & SLAB_RED_ZONE) && size == s->object_size)
		size += 8;
	s->inuse = size;

	/* A free pointer inside the object would be poisoned, constructed over or read under RCU. */
	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) && s->object_size < freeptr_size)) {
		s->offset = size;
		size += freeptr_size;
	} else {
		/* Away from both edges, out of reach of small overruns. */
		s->offset = ALIGN_DOWN(s->object_size / 2, 8u);
	}

	if (flags & SLAB_STORE_USER)
		size += track_pair_size;

	s->red_left_pad = 0;
	if (flags & SLAB_RED_ZONE) {
		/* Keeps the metadata apart from the next slot's left red zone. */
		size += 8;
		s->red_left_pad = ALIGN(8u, s->align);
		size += s->red_left_pad;
	}

	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);

	int order = calculate_order(size);
	if (order < 0)
		return 0;

	s->allocflags = order ? __GFP_COMP : 0;
	if (flags & SLAB_DMA_PAGES)
		s->allocflags |= GFP_DMA;
	if (flags & SLAB_DMA32_PAGES)
		s->allocflags |= GFP_DMA32;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	unsigned int uorder = static_cast<unsigned int>(order);
	s->oo = oo_make(uorder, order_objects(uorder, size));
	unsigned int min_order = get_order(size);
	s->min = oo_make(min_order, order_objects(min_order, size));
	if (oo_objects(s->max) < oo_objects(s->oo))
		s->max = s->oo;

	return oo_objects(s->oo) != 0;
}

extern "C" int init_cache_random_seq(struct kmem_cache *s)
{
	if (s->random_seq)
		return 0;
	unsigned int count = oo_objects(s->oo);
	int err = cache_random_seq_create(s, count, GFP_KERNEL);
	if (err) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return err;
	}
	/* Byte offsets from the first object; none for a cache of one object a slab. */
	if (s->random_seq) {
		for (unsigned int i = 0; i < count; i++)
			s->random_seq[i] *= s->size;
	}
	return 0;
}

extern "C" struct page *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	struct kmem_cache_order_objects oo = s->oo;

	flags &= slab_page_gfp_mask;
	flags = (flags & gfp_allowed_mask) | s->allocflags;

	/* The preferred order is a wish: it neither waits nor digs into reserves. */
	gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((first & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		first = (first | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

	struct page *page = alloc_slab_page(first, node, oo);
	if (!page) {
		oo = s->min;
		page = alloc_slab_page(flags, node, oo);
		if (!page)
			return nullptr;
	}

	/* Granted from the reserves: read before freelist reuses the word. */
	bool pfmemalloc = page->index == ~0UL;

	page->objects = oo_objects(oo);
	page->inuse = 0;
	page->frozen = 0;
	/* PENDING(memcg): the per-object cgroup vector of accounted caches (memory cgroups). */
	mod_node_page_state(page_pgdat(page), slab_stat_item(s), static_cast<long>(PAGE_SIZE << oo_order(oo)));

	page->slab_cache = s;
	__SetPageSlab(page);
	if (pfmemalloc)
		page->flags |= 1UL << PG_active;

	char *base = static_cast<char *>(page_address(page));
	if ((s->flags & SLAB_POISON) && slub_debug_enabled)
		memset(base, SLAB_BYTE_FRESH, PAGE_SIZE << oo_order(oo));

	char *start = base + s->red_left_pad;
	if (s->random_seq && page->objects >= 2)
		shuffle_freelist(s, page, start);
	else
		link_freelist(s, page, start);
	return page;
}

extern "C" struct page *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	/* A WARN and the mask stand in for kmalloc_fix_flags' repair report. */
	if (WARN_ON_ONCE(flags & slab_bad_gfp_mask))
		flags &= ~slab_bad_gfp_mask;
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	return allocate_slab(s, flags, node);
}

extern "C" void __free_slab(struct kmem_cache *s, struct page *page)
{
	unsigned int order = compound_order(page);

	/* PENDING(mm-debug): the padding and free-object checks of sanity-checked caches (slab debugging). */
	page->flags &= ~(1UL << PG_active);
	__ClearPageSlab(page);
	/* The page allocator expects mapping, which slab_cache shares, to be NULL. */
	page->slab_cache = nullptr;
	/* PENDING(reclaim): crediting the reclaiming task's reclaimed-slab count (reclaim). */
	mod_node_page_state(page_pgdat(page), slab_stat_item(s), -static_cast<long>(PAGE_SIZE << order));
	__free_pages(page, order);
}

extern "C" void free_slab(struct kmem_cache *s, struct page *page)
{
	if (s->flags & SLAB_DESTROY_BY_RCU) {
		call_rcu(&page->callback_head, rcu_free_slab);
		return;
	}
	__free_slab(s, page);
}

extern "C" void discard_slab(struct kmem_cache *s, struct page *page)
{
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	if (n) {
		atomic_long_dec(&n->nr_slabs);
		atomic_long_sub(page->objects, &n->total_objects);
	}
	free_slab(s, page);
}

extern "C" int setup_slub_min_order(char *str)
{
	int v;
	// The whole value, in any base the command line takes: "7junk" is no order.
	int err = str ? kstrtoint(str, 0, &v) : -EINVAL;
	if (err == -EINVAL) {
		pr_err("SLUB: slub_min_order=%s refused: not a number\n", str ? str : "");
		return 1;
	}
	/*
	 * No block is larger than order MAX_ORDER - 1: a higher minimum would
	 * leave no order for any cache, and the boot would stop at the first
	 * kmalloc cache. Unsigned, so a negative value is refused too, as is
	 * one beyond int (-ERANGE).
	 */
	if (err || static_cast<unsigned int>(v) > MAX_ORDER - 1) {
		pr_err("SLUB: slub_min_order=%s refused: the largest order is %d\n", str, MAX_ORDER - 1);
		return 1;
	}
	slub_min_order = static_cast<unsigned int>(v);
	// The maximum follows a minimum above it, whichever option came first.
	if (slub_max_order < slub_min_order) {
		pr_info("SLUB: slub_min_order=%s raises slub_max_order to %u\n", str, slub_min_order);
		slub_max_order = slub_min_order;
	}
	return 1;
}

extern "C" int setup_slub_max_order(char *str)
{
	const char *given = str ? str : "";
	int v = 0;
	get_option(&str, &v);
	slub_max_order = static_cast<unsigned int>(v);
	/* Unsigned, so a negative value is capped too. */
	if (slub_max_order > MAX_ORDER - 1)
		slub_max_order = MAX_ORDER - 1;
	// The minimum follows a maximum below it, whichever option came first.
	if (slub_min_order > slub_max_order) {
		pr_info("SLUB: slub_max_order=%s lowers slub_min_order to %u\n", given, slub_max_order);
		slub_min_order = slub_max_order;
	}
	return 1;
}

extern "C" int setup_slub_min_objects(char *str)
{
	int v = 0;
	get_option(&str, &v);
	slub_min_objects = static_cast<unsigned int>(v);
	return 1;
}

__setup("slub_min_order=", setup_slub_min_order);
__setup("slub_max_order=", setup_slub_max_order);
__setup("slub_min_objects=", setup_slub_min_objects);
