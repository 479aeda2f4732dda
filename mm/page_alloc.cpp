/*
 * Taking pages from the buddy allocator: the entry every page allocation
 * goes through, the walk over a zonelist, order-0 pages from the per-CPU
 * lists, larger blocks from the zone's free lists, splitting, stealing
 * from other migrate types, the high-atomic reserve, and the preparation
 * of a block before it is handed out.
 */
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/sched.h>
#include <tovek/swap.h>
#include <tovek/topology.h>
#include <asm/irqflags.h>

extern "C" {
/* Whom each migrate type steals from, in order; MIGRATE_TYPES ends a row. */
const int fallbacks[MIGRATE_TYPES][4] = {
	{ MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES, 0 },
	{ MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES, 0 },
	{ MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES, 0 },
	{ 0, 0, 0, 0 },
	{ MIGRATE_TYPES, 0, 0, 0 },
};
}

/* ---------------------------------------------------------------- new-page checks */

/* A page fit to hand out: unmapped, unreferenced, no flags, no cgroup. */
static bool page_expected_state(struct page *page)
{
	return page_mapcount_raw(page) == -1 && !page->mapping && page_ref_count(page) == 0 &&
	       !(page->flags & PAGEFLAGS_MASK) && !page->memcg_data;
}

/* True when the page is bad; it is reported (or, when poisoned, silently dropped). */
static bool check_new_page(struct page *page)
{
	if (likely(page_expected_state(page)))
		return false;
	check_new_page_bad(page);
	return true;
}

static bool check_new_pages(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		if (unlikely(check_new_page(page + i)))
			return true;
	}
	return false;
}

/* ---------------------------------------------------------------- taking and splitting */

/*
 * Split a block of order high down to order low: each upper half goes to
 * the head of its list, so recently split memory is reused first.
 */
static void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int migratetype)
	__must_hold(zone->lock)
{
	unsigned long size = 1UL << high;

	while (high > low) {
		high--;
		size >>= 1;
		add_to_free_list(&page[size], zone, high, migratetype);
		set_buddy_order(&page[size], high);
	}
}

/* The smallest free block of this type that fits, split to the requested order. */
static struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
	__must_hold(zone->lock)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		struct page *page = get_page_from_free_area(area, migratetype);
		if (!page)
			continue;
		del_page_from_free_list(page, zone, current_order);
		expand(zone, page, order, current_order, migratetype);
		set_pcppage_migratetype(page, migratetype);
		return page;
	}
	return nullptr;
}

/* ---------------------------------------------------------------- stealing */

/*
 * Moves the free blocks of [start_pfn, end_pfn] to the type's lists; the
 * pages moved. Pages in use that could move count into num_movable.
 */
static int move_freepages(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn, int migratetype,
			  int *num_movable) __must_hold(zone->lock)
{
	int pages_moved = 0;

	for (unsigned long pfn = start_pfn; pfn <= end_pfn;) {
		if (!pfn_valid(pfn)) {
			pfn++;
			continue;
		}
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page)) {
			if (num_movable &&
			    (PageLRU(compound_head(page)) || page_mapping_flags(page) == PAGE_MAPPING_MOVABLE))
				(*num_movable)++;
			pfn++;
			continue;
		}
		unsigned int order = buddy_order(page);
		move_to_free_list(page, zone, order, migratetype);
		pfn += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

extern "C" int move_freepages_block(struct zone *zone, struct page *page, int migratetype, int *num_movable)
	__must_hold(zone->lock)
{
	if (num_movable)
		*num_movable = 0;

	unsigned long pfn = page_to_pfn(page);
	unsigned long start_pfn = pfn & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;

	// A pageblock that crosses the zone boundary is only partly ours.
	if (!zone_spans_pfn(zone, start_pfn))
		start_pfn = pfn;
	if (!zone_spans_pfn(zone, end_pfn))
		return 0;
	return move_freepages(zone, start_pfn, end_pfn, migratetype, num_movable);
}

static void change_pageblock_range(struct page *pageblock_page, unsigned int start_order, int migratetype)
{
	unsigned long nr_pageblocks = 1UL << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

/*
 * Whether a request of start_type may claim the whole pageblock it steals
 * from: large blocks, and the types that fragment memory worst, do.
 */
static bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
	    page_group_by_mobility_disabled)
		return true;
	return false;
}

extern "C" int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype,
				      bool only_stealable, bool *can_steal)
{
	*can_steal = false;
	if (area->nr_free == 0)
		return -1;

	for (int i = 0; i < 4; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (fallback_mt == MIGRATE_TYPES)
			break;
		if (free_area_empty(area, fallback_mt))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable || *can_steal)
			return fallback_mt;
	}
	return -1;
}

/*
 * After a fragmenting fallback, raise the watermarks for a while so that
 * kswapd frees whole pageblocks again. True when a boost was applied.
 * The zone lock serialises the boost's read-modify-write.
 */
static bool boost_watermark(struct zone *zone) __must_hold(zone->lock)
{
	if (!watermark_boost_factor)
		return false;
	// Small zones would spend most of their memory on the boost.
	if (pageblock_nr_pages * 4 > zone_managed_pages(zone))
		return false;

	unsigned long max_boost = mult_frac_ul(zone->_watermark[WMARK_HIGH],
					       static_cast<unsigned long>(watermark_boost_factor), 10000);
	if (!max_boost)
		return false;
	if (max_boost < pageblock_nr_pages)
		max_boost = pageblock_nr_pages;
	unsigned long boost = zone->watermark_boost + pageblock_nr_pages;
	zone->watermark_boost = boost < max_boost ? boost : max_boost;
	return true;
}

/*
 * Takes a block of another type for start_type: the pageblock too when
 * whole_block allows it and enough of it is free or compatible, else
 * only the block itself.
 */
static void steal_suitable_fallback(struct zone *zone, struct page *page, unsigned int alloc_flags, int start_type,
				    bool whole_block) __must_hold(zone->lock)
{
	unsigned int current_order = buddy_order(page);
	int old_block_type = get_pageblock_migratetype(page);

	// A high-atomic pageblock goes back only through unreserving.
	if (is_migrate_highatomic(old_block_type))
		goto single_page;

	if (current_order >= pageblock_order) {
		change_pageblock_range(page, current_order, start_type);
		goto single_page;
	}

	if (boost_watermark(zone) && (alloc_flags & ALLOC_WAKE_KSWAPD))
		set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);

	if (!whole_block)
		goto single_page;

	{
		int movable_pages;
		int free_pages = move_freepages_block(zone, page, start_type, &movable_pages);
		int alike_pages;
		if (start_type == MIGRATE_MOVABLE)
			alike_pages = movable_pages;
		else if (old_block_type == MIGRATE_MOVABLE)
			alike_pages = static_cast<int>(pageblock_nr_pages) - (free_pages + movable_pages);
		else
			alike_pages = 0;

		// The pageblock crosses the zone boundary: move just this block.
		if (!free_pages)
			goto single_page;

		if (free_pages + alike_pages >= static_cast<int>(1UL << (pageblock_order - 1)) ||
		    page_group_by_mobility_disabled)
			set_pageblock_migratetype(page, start_type);
		return;
	}

single_page:
	move_to_free_list(page, zone, current_order, start_type);
}

/*
 * Moves a block of another migrate type to start_migratetype's lists;
 * true when something moved. Large blocks are taken first, except that a
 * movable request that may not claim a pageblock takes the smallest.
 */
static bool __rmqueue_fallback(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags)
	__must_hold(zone->lock)
{
	int min_order = order;
	int current_order;
	int fallback_mt = -1;
	bool can_steal = false;
	struct free_area *area = nullptr;

	// Without fragmenting: whole pageblocks only.
	if (alloc_flags & ALLOC_NO_FRAGMENT)
		min_order = pageblock_order;

	for (current_order = MAX_ORDER - 1; current_order >= min_order; current_order--) {
		area = &zone->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, static_cast<unsigned int>(current_order), start_migratetype,
						     false, &can_steal);
		if (fallback_mt == -1)
			continue;
		if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
			goto find_smallest;
		goto do_steal;
	}
	return false;

find_smallest:
	for (current_order = order; current_order < MAX_ORDER; current_order++) {
		area = &zone->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, static_cast<unsigned int>(current_order), start_migratetype,
						     false, &can_steal);
		if (fallback_mt != -1)
			break;
	}
	// The search above found a block at a larger order, so this one does too.
	if (WARN_ON_ONCE(current_order == MAX_ORDER))
		return false;

do_steal: {
	struct page *page = get_page_from_free_area(area, fallback_mt);
	steal_suitable_fallback(zone, page, alloc_flags, start_migratetype, can_steal);
	// PENDING(trace): trace event mm_page_alloc_extfrag (page, order, current_order, start_migratetype, fallback_mt).
	return true;
}
}

/* The normal path: smallest fit, then stealing. */
static struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags)
	__must_hold(zone->lock)
{
	for (;;) {
		struct page *page = __rmqueue_smallest(zone, order, migratetype);
		if (page)
			return page;
		if (!__rmqueue_fallback(zone, static_cast<int>(order), migratetype, alloc_flags))
			return nullptr;
	}
}

/*
 * Moves up to count order-0 pages to a per-CPU list, in ascending order
 * within each split block; the number listed. Interrupts off.
 */
static int rmqueue_bulk(struct zone *zone, unsigned int order, int count, struct list_head *list, int migratetype,
			unsigned int alloc_flags)
{
	int i, alloced = 0;

	spin_lock(&zone->lock);
	for (i = 0; i < count; i++) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags);
		if (unlikely(!page))
			break;
		// A bad page is off the free lists but never listed.
		if (unlikely(check_new_pages(page, order)))
			continue;
		list_add_tail(&page->lru, list);
		alloced++;
		// PENDING(trace): trace event mm_page_alloc_zone_locked (page, order, migratetype).
	}
	// Every page taken off the free lists, good or bad, is no longer free.
	__mod_zone_page_state(zone, NR_FREE_PAGES, -(static_cast<long>(i) << order));
	spin_unlock(&zone->lock);
	return alloced;
}

/* ---------------------------------------------------------------- counters */

static void zone_statistics(struct zone *preferred_zone, struct zone *z)
{
	if (!sysctl_vm_numa_stat)
		return;

	enum numa_stat_item local_stat = zone_to_nid(z) == numa_node_id() ? NUMA_LOCAL : NUMA_OTHER;
	if (zone_to_nid(z) == zone_to_nid(preferred_zone)) {
		__inc_numa_state(z, NUMA_HIT);
	} else {
		__inc_numa_state(z, NUMA_MISS);
		__inc_numa_state(preferred_zone, NUMA_FOREIGN);
	}
	__inc_numa_state(z, local_stat);
}

/* ---------------------------------------------------------------- taking from a zone */

static struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone, gfp_t gfp_flags,
				    int migratetype, unsigned int alloc_flags)
{
	unsigned long flags;
	struct page *page = nullptr;

	(void)gfp_flags;
	local_irq_save(flags);
	struct per_cpu_pages *pcp = this_cpu_zone_pcp(zone);
	struct list_head *list = &pcp->lists[migratetype];
	if (list_empty(list))
		pcp->count += rmqueue_bulk(zone, 0, READ_ONCE(pcp->batch), list, migratetype, alloc_flags);
	if (!list_empty(list)) {
		page = list_first_entry(list, struct page, lru);
		list_del(&page->lru);
		pcp->count--;
		__count_zid_vm_events(PGALLOC_DMA32, page_zonenum(page), 1);
		zone_statistics(preferred_zone, zone);
	}
	local_irq_restore(flags);
	return page;
}

static struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order, gfp_t gfp_flags,
			    unsigned int alloc_flags, int migratetype)
{
	unsigned long flags;
	struct page *page;

	if (likely(order == 0)) {
		page = rmqueue_pcplist(preferred_zone, zone, gfp_flags, migratetype, alloc_flags);
		goto out;
	}

	// Looping for a large block that must not fail is best avoided: warn the caller.
	WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);

	{
		long dropped = 0;
		spin_lock_irqsave(&zone->lock, flags);
		for (;;) {
			page = nullptr;
			if (alloc_flags & ALLOC_TRY_HARD) {
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
				// PENDING(trace): trace event mm_page_alloc_zone_locked (page, order, migratetype) on success.
			}
			if (!page)
				page = __rmqueue(zone, order, migratetype, alloc_flags);
			if (!page || !check_new_pages(page, order))
				break;
			// The block holds a bad page: it stays out of the allocator, and out of the free count.
			dropped += 1L << order;
		}
		spin_unlock(&zone->lock);
		if (dropped)
			__mod_zone_page_state(zone, NR_FREE_PAGES, -dropped);
		if (!page) {
			local_irq_restore(flags);
			return nullptr;
		}
		__mod_zone_freepage_state(zone, -(1L << order), get_pcppage_migratetype(page));
		__count_zid_vm_events(PGALLOC_DMA32, page_zonenum(page), 1L << order);
		zone_statistics(preferred_zone, zone);
		local_irq_restore(flags);
	}

out:
	// A boost asked kswapd to restore whole pageblocks.
	if ((alloc_flags & ALLOC_WAKE_KSWAPD) && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags))) {
		clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
		wakeup_kswapd(zone, 0, 0, static_cast<enum zone_type>(zone_idx(zone)));
	}
	return page;
}

/* ---------------------------------------------------------------- high-atomic reserve */

/* Keep a pageblock for high-order atomic requests, up to 1 % of the zone plus one pageblock. */
static void reserve_highatomic_pageblock(struct page *page, struct zone *zone)
{
	unsigned long max_managed = zone_managed_pages(zone) / 100 + pageblock_nr_pages;
	// A cheap first look; the count is checked again under the lock.
	if (racy_read(zone->nr_reserved_highatomic) >= max_managed)
		return;

	unsigned long flags;
	spin_lock_irqsave(&zone->lock, flags);
	if (zone->nr_reserved_highatomic < max_managed) {
		int mt = get_pageblock_migratetype(page);
		if (!is_migrate_highatomic(mt) && !is_migrate_isolate(mt)) {
			zone->nr_reserved_highatomic += pageblock_nr_pages;
			set_pageblock_migratetype(page, MIGRATE_HIGHATOMIC);
			move_freepages_block(zone, page, MIGRATE_HIGHATOMIC, nullptr);
		}
	}
	spin_unlock_irqrestore(&zone->lock, flags);
}

extern "C" bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zone *zone;
	struct zoneref *z;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		// Keep one pageblock unless the pressure is severe. A stale count
		// only makes this pass skip a zone or lock it for nothing.
		if (!force && racy_read(zone->nr_reserved_highatomic) <= pageblock_nr_pages)
			continue;

		unsigned long flags;
		spin_lock_irqsave(&zone->lock, flags);
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			struct page *page = get_page_from_free_area(&zone->free_area[order], MIGRATE_HIGHATOMIC);
			if (!page)
				continue;

			// The pageblock may have been stolen since; count only a block still reserved.
			if (is_migrate_highatomic(get_pageblock_migratetype(page))) {
				unsigned long n = zone->nr_reserved_highatomic;
				zone->nr_reserved_highatomic -= n < pageblock_nr_pages ? n : pageblock_nr_pages;
			}
			set_pageblock_migratetype(page, ac->migratetype);
			if (move_freepages_block(zone, page, ac->migratetype, nullptr)) {
				spin_unlock_irqrestore(&zone->lock, flags);
				return true;
			}
		}
		spin_unlock_irqrestore(&zone->lock, flags);
	}
	return false;
}

/* ---------------------------------------------------------------- preparing a block */

extern "C" void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	set_page_private(page, 0);
	set_page_refcounted(page);
	// PENDING(mm-debug): check and clear the pages' poison (page poisoning is off).
	// Pages freed with init-on-free are zero already.
	if (!want_init_on_free() && want_init_on_alloc(gfp_flags))
		kernel_init_free_pages(page, 1 << order);
	// PENDING(mm-debug): record the owner (page-owner tracking is off).
}

extern "C" void prep_compound_page(struct page *page, unsigned int order)
{
	unsigned int nr_pages = 1U << order;

	__SetPageHead(page);
	for (unsigned int i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
	}
	page[1].compound_dtor = COMPOUND_PAGE_DTOR;
	page[1].compound_order = static_cast<unsigned char>(order);
	page[1].compound_nr = nr_pages;
	// The field held whatever index the page had while free; an odd count would stall readers.
	page[1].mapcount_seqcount = 0;
	atomic_set(&page[1].compound_mapcount, -1);
	if (order > 1)
		atomic_set(&page[2].hpage_pinned_refcount, 0);
}

extern "C" void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags)
{
	post_alloc_hook(page, order, gfp_flags);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	// A page from the emergency reserves is marked so its user can give it back soon.
	page->index = (alloc_flags & ALLOC_IGNORE_MARKS) ? ~0UL : 0;
}

/* ---------------------------------------------------------------- the zone walk */

/* The order-0 test first, which avoids walking the free areas; then the full check. */
static bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
				unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));

	if (!order) {
		long reserved = 0;
		// Read without the zone lock, like every watermark input.
		if (likely(!(alloc_flags & (ALLOC_TRY_HARD | ALLOC_OOM_VICTIM))))
			reserved = static_cast<long>(racy_read(z->nr_reserved_highatomic));
		long usable = free_pages - (free_pages < reserved ? free_pages : reserved);
		if (usable > static_cast<long>(mark) + z->lowmem_reserve[highest_zoneidx])
			return true;
	}

	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;

	// An atomic order-0 request may ignore the boost: it is a wish, the min watermark is not.
	if (unlikely(!order && (gfp_mask & __GFP_ATOMIC) && z->watermark_boost &&
		     (alloc_flags & ALLOC_MARK_MASK) == ALLOC_MARK_MIN)) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
	}
	return false;
}

/* Whether node reclaim on the zone's node made it usable for this request. */
static bool node_reclaim_made_room(struct zone *preferred_zone, struct zone *zone, unsigned int order,
				   unsigned long mark, const struct alloc_context *ac, gfp_t gfp_mask,
				   unsigned int alloc_flags)
{
	if (node_reclaim_mode == 0)
		return false;
	if (__node_distance(zone_to_nid(preferred_zone), zone_to_nid(zone)) > node_reclaim_distance)
		return false;

	switch (node_reclaim(zone->zone_pgdat, gfp_mask, order)) {
	case NODE_RECLAIM_NOSCAN:
	case NODE_RECLAIM_FULL:
		return false;
	default:
		return zone_watermark_ok(zone, order, mark, ac->highest_zoneidx, alloc_flags);
	}
}

extern "C" struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					       const struct alloc_context *ac)
{
	struct pglist_data *last_pgdat_dirty_limit = nullptr;

retry:
	bool no_fallback = alloc_flags & ALLOC_NO_FRAGMENT;
	struct zoneref *z = ac->preferred_zoneref;
	struct zone *zone;

	for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask) {
		// PENDING(cgroup): the cpuset check (__cpuset_node_allowed with ALLOC_CHECK_CPUSET); cpusets are not in use.

		// Spread pages about to be dirtied over the nodes within their dirty limits.
		if (ac->spread_dirty_pages) {
			if (last_pgdat_dirty_limit == zone->zone_pgdat)
				continue;
			if (!node_dirty_ok(zone->zone_pgdat)) {
				last_pgdat_dirty_limit = zone->zone_pgdat;
				continue;
			}
		}

		// Locality matters more than avoiding fragmentation: retry before leaving the node.
		if (no_fallback && nr_online_nodes > 1 && zone != ac->preferred_zoneref->zone &&
		    zone_to_nid(zone) != zone_to_nid(ac->preferred_zoneref->zone)) {
			alloc_flags &= ~ALLOC_NO_FRAGMENT;
			goto retry;
		}

		unsigned long mark = wmark_pages(zone, static_cast<enum zone_watermarks>(alloc_flags & ALLOC_MARK_MASK));
		if (!zone_watermark_fast(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask) &&
		    !(alloc_flags & ALLOC_IGNORE_MARKS) &&
		    !node_reclaim_made_room(ac->preferred_zoneref->zone, zone, order, mark, ac, gfp_mask, alloc_flags))
			continue;

		struct page *page = rmqueue(ac->preferred_zoneref->zone, zone, order, gfp_mask, alloc_flags,
					    ac->migratetype);
		if (page) {
			prep_new_page(page, order, gfp_mask, alloc_flags);
			if (unlikely(order && (alloc_flags & ALLOC_TRY_HARD)))
				reserve_highatomic_pageblock(page, zone);
			return page;
		}
	}

	if (no_fallback) {
		alloc_flags &= ~ALLOC_NO_FRAGMENT;
		goto retry;
	}
	return nullptr;
}

/* ---------------------------------------------------------------- the entry */

/* The request's flags narrowed by the task's no-I/O, no-FS and no-movable scopes. */
static gfp_t current_gfp_context(gfp_t flags)
{
	unsigned int pflags = READ_ONCE(current->flags);

	if (pflags & PF_MEMALLOC_NOIO)
		flags &= ~(__GFP_IO | __GFP_FS);
	else if (pflags & PF_MEMALLOC_NOFS)
		flags &= ~__GFP_FS;
	if (pflags & PF_MEMALLOC_NOCMA)
		flags &= ~__GFP_MOVABLE;
	return flags;
}

/*
 * Keep pageblocks of different types apart where that costs no locality:
 * on the Normal zone, when the node has a DMA32 zone to fall back to or
 * there is no other node.
 */
static unsigned int alloc_flags_nofragment(struct zone *zone, gfp_t gfp_mask)
{
	unsigned int alloc_flags = (gfp_mask & __GFP_KSWAPD_RECLAIM) ? ALLOC_WAKE_KSWAPD : 0;

	if (!zone || zone_idx(zone) != ZONE_NORMAL)
		return alloc_flags;
	static_assert(ZONE_NORMAL - ZONE_DMA32 == 1, "the node's DMA32 zone is the one below");
	if (nr_online_nodes > 1 && !populated_zone(zone - 1))
		return alloc_flags;
	return alloc_flags | ALLOC_NO_FRAGMENT;
}

extern "C" bool should_fail_alloc_page(gfp_t gfp_mask, unsigned int order)
{
	(void)gfp_mask;
	(void)order;
	// Fault injection is built as a stub: no allocation is made to fail.
	return false;
}

extern "C" struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, int preferred_nid,
					       nodemask_t *nodemask)
{
	if (unlikely(order >= MAX_ORDER)) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}

	gfp &= gfp_allowed_mask;
	gfp_t alloc_gfp = gfp;

	struct alloc_context ac = {};
	ac.highest_zoneidx = gfp_zone(gfp);
	ac.zonelist = node_zonelist(preferred_nid, gfp);
	ac.nodemask = nodemask;
	ac.migratetype = gfp_migratetype(gfp);
	unsigned int alloc_flags = ALLOC_MARK_LOW;
	// PENDING(cgroup): cpusets (__GFP_HARDWALL, ALLOC_CHECK_CPUSET and the task's allowed nodes); not in use.

	if (gfp & __GFP_DIRECT_RECLAIM)
		_cond_resched();
	if (should_fail_alloc_page(gfp, order))
		return nullptr;

	ac.spread_dirty_pages = gfp & __GFP_WRITE;
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, ac.nodemask);

	alloc_flags |= alloc_flags_nofragment(zonelist_zone(ac.preferred_zoneref), gfp);

	struct page *page = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
	if (unlikely(!page)) {
		alloc_gfp = current_gfp_context(gfp);
		ac.spread_dirty_pages = false;
		ac.nodemask = nodemask;
		page = __alloc_pages_slowpath(alloc_gfp, order, &ac);
	}

	// PENDING(memcg): charge __GFP_ACCOUNT pages to the memory cgroup (memory cgroups); nothing is charged.
	// PENDING(trace): trace event mm_page_alloc (page, order, alloc_gfp, ac.migratetype).
	return page;
}

extern "C" struct page *alloc_pages_current(gfp_t gfp, unsigned int order)
{
	// PENDING(numa): memory policies; every task allocates on its local node.
	return __alloc_pages_nodemask(gfp, order, numa_node_id(), nullptr);
}

extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *page = alloc_pages(gfp, order);
	if (!page)
		return 0;
	return reinterpret_cast<unsigned long>(page_address(page));
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp)
{
	return __get_free_pages(gfp | __GFP_ZERO, 0);
}
