/*
 * Taking pages: splitting, per-CPU refill, stealing from other migrate
 * types and watermark boosts, the no-fragment walk, compound layout,
 * zeroing, the high-atomic reserve, bad pages, and a round trip of every
 * order on the real zones.
 */
#include "../internal.h"
#include "page_test_helpers.h"

#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

/* ---------------------------------------------------------------- helpers */

/* A free block a test puts into a pageblock, at a page offset. */
struct free_piece {
	unsigned long offset;
	unsigned int order;
	int migratetype;
};

/* Takes every free block of the pageblock off the free lists. */
static void take_free_blocks(struct zone *zone, struct page *block) __must_hold(zone->lock)
{
	unsigned long pfn = page_to_pfn(block);
	unsigned long end = pfn + pageblock_nr_pages;

	while (pfn < end) {
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		unsigned int order = buddy_order(page);
		del_page_from_free_list(page, zone, order);
		__mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
		pfn += 1UL << order;
	}
}

/* Leaves only the given blocks of the pageblock free, as if the rest were in use. */
static void lay_out_pageblock(struct zone *zone, struct page *block, int block_type, const free_piece *pieces,
			      size_t nr_pieces)
{
	spin_irqsave_guard g(&zone->lock);
	take_free_blocks(zone, block);
	for (size_t i = 0; i < nr_pieces; i++) {
		struct page *page = block + pieces[i].offset;
		set_buddy_order(page, pieces[i].order);
		add_to_free_list(page, zone, pieces[i].order, pieces[i].migratetype);
		__mod_zone_page_state(zone, NR_FREE_PAGES, 1L << pieces[i].order);
	}
	set_pageblock_migratetype(block, block_type);
}

/* Makes the pageblock one whole free block again, once the test gave back what it took. */
static void restore_pageblock(struct zone *zone, struct page *block)
{
	spin_irqsave_guard g(&zone->lock);
	take_free_blocks(zone, block);
	set_buddy_order(block, pageblock_order);
	add_to_free_list(block, zone, pageblock_order, MIGRATE_MOVABLE);
	__mod_zone_page_state(zone, NR_FREE_PAGES, static_cast<long>(pageblock_nr_pages));
	set_pageblock_migratetype(block, MIGRATE_MOVABLE);
}

/* The pages on the test node zone's free lists, counted from the lists; only the test changes them. */
static unsigned long pages_in_free_lists(struct zone *zone)
{
	unsigned long sum = 0;
	for (unsigned int order = 0; order < MAX_ORDER; order++)
		sum += racy_read(zone->free_area[order].nr_free) << order;
	return sum;
}

/* ---------------------------------------------------------------- splitting and refill */

KTEST(page_alloc, split_returns_the_lower_half_and_queues_the_upper_halves)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);

	struct page *page = n.alloc(GFP_KERNEL | __GFP_MOVABLE, 3);
	ASSERT_EQ(page, block);
	EXPECT_EQ(page_ref_count(page), 1);
	EXPECT_FALSE(PageBuddy(page));
	EXPECT_EQ(page_private(page), 0UL);
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		EXPECT_EQ(n.nr_free(ZONE_NORMAL, order), (order >= 3 && order < pageblock_order) ? 1UL : 0UL);
		if (order < 3 || order >= pageblock_order)
			continue;
		struct page *half = block + (1UL << order);
		EXPECT_EQ(get_page_from_free_area(&zone->free_area[order], MIGRATE_MOVABLE), half);
		EXPECT_TRUE(PageBuddy(half));
		EXPECT_EQ(buddy_order(half), order);
	}
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), pageblock_nr_pages - 8);

	__free_pages(page, 3);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(page_alloc, refill_lists_pages_in_ascending_order_and_only_of_the_requested_type)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	n.set_pcp(64, 3);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);
	struct per_cpu_pages *pcp = this_cpu_zone_pcp(zone);

	struct page *first = n.alloc(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_EQ(first, block);
	EXPECT_EQ(pcp->count, 2);
	struct list_head *movable = &pcp->lists[MIGRATE_MOVABLE];
	EXPECT_EQ(list_first_entry(movable, struct page, lru), block + 1);
	EXPECT_EQ(list_last_entry(movable, struct page, lru), block + 2);
	EXPECT_EQ((block + 1)->index, static_cast<unsigned long>(MIGRATE_MOVABLE));

	// An empty unmovable list refills from the buddy lists, never from the movable list.
	struct page *other = n.alloc(GFP_KERNEL, 0);
	ASSERT_TRUE(other != nullptr);
	EXPECT_TRUE(other != block + 1 && other != block + 2);
	EXPECT_EQ(list_first_entry(movable, struct page, lru), block + 1);
	EXPECT_EQ(pcp->count, 4);

	__free_pages(first, 0);
	__free_pages(other, 0);
}

KTEST(page_alloc, order_above_the_largest_fails_with_one_warning)
{
	ktest_capture_start();
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU"), 0);

	// The warning comes once per boot; an earlier oversized request may have had it.
	ktest_capture_start();
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 5), nullptr);
	ktest_capture_stop();
	EXPECT_LE(ktest_capture_count("WARNING: CPU"), 1);
}

KTEST(page_alloc, numa_counters_of_a_remote_preferred_node)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	int saved = sysctl_vm_numa_stat;
	sysctl_vm_numa_stat = 1;

	struct page *page = n.alloc(GFP_KERNEL | __GFP_MOVABLE, 2);
	ASSERT_TRUE(page != nullptr);
	// Preferred and used node agree (a hit), but it is not this CPU's node.
	EXPECT_EQ(zone_numa_state(zone, NUMA_HIT), 1UL);
	EXPECT_EQ(zone_numa_state(zone, NUMA_MISS), 0UL);
	EXPECT_EQ(zone_numa_state(zone, NUMA_OTHER), 1UL);
	EXPECT_EQ(zone_numa_state(zone, NUMA_LOCAL), 0UL);

	sysctl_vm_numa_stat = 0;
	__free_pages(page, 2);
	page = n.alloc(GFP_KERNEL | __GFP_MOVABLE, 2);
	EXPECT_EQ(zone_numa_state(zone, NUMA_HIT), 1UL);
	sysctl_vm_numa_stat = saved;
	__free_pages(page, 2);
}

/* ---------------------------------------------------------------- stealing */

static const struct {
	int start;
	unsigned int free_types; // bit per migrate type with a block on the list
	unsigned int order;
	bool only_stealable;
	int found;
	bool can_steal;
} fallback_cases[] = {
	// A movable request may take a small foreign block, but not its pageblock.
	{ MIGRATE_MOVABLE, 1u << MIGRATE_UNMOVABLE, 5, false, MIGRATE_UNMOVABLE, false },
	{ MIGRATE_MOVABLE, 1u << MIGRATE_UNMOVABLE, 5, true, -1, false },
	{ MIGRATE_MOVABLE, 1u << MIGRATE_UNMOVABLE, 6, true, MIGRATE_UNMOVABLE, true },
	// The row's order decides between two candidates.
	{ MIGRATE_MOVABLE, 1u << MIGRATE_UNMOVABLE | 1u << MIGRATE_RECLAIMABLE, 0, false, MIGRATE_RECLAIMABLE, false },
	{ MIGRATE_UNMOVABLE, 1u << MIGRATE_MOVABLE, 0, true, MIGRATE_MOVABLE, true },
	{ MIGRATE_RECLAIMABLE, 1u << MIGRATE_MOVABLE | 1u << MIGRATE_UNMOVABLE, 3, false, MIGRATE_UNMOVABLE, true },
	// Reserved and isolated blocks are never stolen.
	{ MIGRATE_UNMOVABLE, 1u << MIGRATE_HIGHATOMIC | 1u << MIGRATE_ISOLATE, 13, false, -1, false },
	{ MIGRATE_MOVABLE, 0, 13, false, -1, false },
};
KTEST_TABLE(page_alloc, find_suitable_fallback_follows_the_table, fallback_cases, c)
{
	// Small machines turn grouping off at boot; the table is about how it keeps types apart.
	scoped_restore<int> grouping(page_group_by_mobility_disabled, 0);
	static struct free_area area;
	static struct page pages[MIGRATE_TYPES];

	area.nr_free = 0;
	for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
		INIT_LIST_HEAD(&area.free_list[mt]);
		if (c.free_types & (1u << mt)) {
			list_add(&pages[mt].lru, &area.free_list[mt]);
			area.nr_free++;
		}
	}
	bool can_steal = !c.can_steal;
	EXPECT_EQ(find_suitable_fallback(&area, c.order, c.start, c.only_stealable, &can_steal), c.found);
	EXPECT_EQ(can_steal, c.can_steal);
}

static const struct {
	const char *what;
	unsigned long managed; // pages the zone pretends to manage
	unsigned long high;
	unsigned long boost_before;
	unsigned long boost_after;
} boost_cases[] = {
	{ "boost of one pageblock, above high x 1.5", 4 * pageblock_nr_pages, 4000, 0, pageblock_nr_pages },
	{ "boost capped at high x 1.5", 4 * pageblock_nr_pages, 10000, pageblock_nr_pages, 15000 },
	{ "no high watermark, no boost", 4 * pageblock_nr_pages, 0, 0, 0 },
	{ "a small zone is never boosted", 4 * pageblock_nr_pages - 1, 10000, 0, 0 },
};
KTEST_TABLE(page_alloc, small_foreign_block_moves_alone_and_boosts, boost_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);
	const free_piece piece = { 32, 5, MIGRATE_UNMOVABLE };
	lay_out_pageblock(zone, block, MIGRATE_UNMOVABLE, &piece, 1);

	long managed = atomic_long_read(&zone->managed_pages);
	atomic_long_set(&zone->managed_pages, static_cast<long>(c.managed));
	zone->_watermark[WMARK_HIGH] = c.high;
	zone->watermark_boost = c.boost_before;

	// Marks are ignored so an earlier boost does not hide the zone.
	struct alloc_context ac = n.context(GFP_KERNEL | __GFP_MOVABLE);
	struct page *page = get_page_from_freelist(GFP_KERNEL | __GFP_MOVABLE, 0, ALLOC_IGNORE_MARKS, &ac);
	EXPECT_EQ(zone->watermark_boost, c.boost_after);
	zone->watermark_boost = 0;
	zone->_watermark[WMARK_HIGH] = 0;
	atomic_long_set(&zone->managed_pages, managed);

	ASSERT_EQ(page, block + 32);
	// Only the block moved: the pageblock keeps its type, the split halves are movable.
	EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_UNMOVABLE);
	for (unsigned int order = 0; order < 5; order++)
		EXPECT_EQ(get_page_from_free_area(&zone->free_area[order], MIGRATE_MOVABLE), block + 32 + (1UL << order));
	EXPECT_TRUE(free_area_empty(&zone->free_area[5], MIGRATE_UNMOVABLE));

	__free_pages(page, 0);
	restore_pageblock(zone, block);
}

KTEST(page_alloc, movable_request_splits_the_smallest_foreign_block)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);
	// Both too small to claim the pageblock: taking the larger would only fragment more.
	const free_piece pieces[] = { { 8, 3, MIGRATE_UNMOVABLE }, { 32, 5, MIGRATE_UNMOVABLE } };
	lay_out_pageblock(zone, block, MIGRATE_UNMOVABLE, pieces, ARRAY_SIZE(pieces));

	struct alloc_context ac = n.context(GFP_KERNEL | __GFP_MOVABLE);
	struct page *page = get_page_from_freelist(GFP_KERNEL | __GFP_MOVABLE, 0, ALLOC_MARK_LOW, &ac);
	EXPECT_EQ(page, block + 8);
	EXPECT_EQ(get_page_from_free_area(&zone->free_area[5], MIGRATE_UNMOVABLE), block + 32);

	if (page)
		__free_pages(page, 0);
	restore_pageblock(zone, block);
}

KTEST(page_alloc, whole_block_steal_retypes_without_boost)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);

	// Large and watermarked enough that a boost would show.
	long managed = atomic_long_read(&zone->managed_pages);
	atomic_long_set(&zone->managed_pages, static_cast<long>(4 * pageblock_nr_pages));
	zone->_watermark[WMARK_HIGH] = 10000;

	struct page *page = n.alloc(GFP_KERNEL, 0);
	EXPECT_EQ(zone->watermark_boost, 0UL);
	zone->_watermark[WMARK_HIGH] = 0;
	atomic_long_set(&zone->managed_pages, managed);

	ASSERT_EQ(page, block);
	EXPECT_EQ(get_pageblock_migratetype(block), MIGRATE_UNMOVABLE);
	for (unsigned int order = 0; order < pageblock_order; order++)
		EXPECT_EQ(get_page_from_free_area(&zone->free_area[order], MIGRATE_UNMOVABLE), block + (1UL << order));
	__free_pages(page, 0);
}

static const struct {
	const char *what;
	int request;
	int block_type;
	free_piece piece;
	int type_after;
} claim_cases[] = {
	{ "half the pageblock free: claimed", MIGRATE_MOVABLE, MIGRATE_UNMOVABLE, { 4096, 12, MIGRATE_UNMOVABLE },
	  MIGRATE_MOVABLE },
	{ "a quarter free, nothing movable in use: kept", MIGRATE_MOVABLE, MIGRATE_UNMOVABLE,
	  { 2048, 11, MIGRATE_UNMOVABLE }, MIGRATE_UNMOVABLE },
	{ "a quarter free, the rest unmovable in a movable block: claimed", MIGRATE_UNMOVABLE, MIGRATE_MOVABLE,
	  { 2048, 11, MIGRATE_MOVABLE }, MIGRATE_UNMOVABLE },
	{ "a quarter free of an unmovable block for a reclaimable request: kept", MIGRATE_RECLAIMABLE,
	  MIGRATE_UNMOVABLE, { 2048, 11, MIGRATE_UNMOVABLE }, MIGRATE_UNMOVABLE },
};
KTEST_TABLE(page_alloc, stealing_claims_the_pageblock_when_enough_is_compatible, claim_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);
	lay_out_pageblock(zone, block, c.block_type, &c.piece, 1);

	gfp_t gfp = GFP_KERNEL | (c.request == MIGRATE_MOVABLE ? __GFP_MOVABLE : 0) |
		    (c.request == MIGRATE_RECLAIMABLE ? __GFP_RECLAIMABLE : 0);
	struct alloc_context ac = n.context(gfp);
	struct page *page = get_page_from_freelist(gfp, 0, ALLOC_MARK_LOW, &ac);
	ASSERT_TRUE(page != nullptr);
	EXPECT_EQ(page_to_pfn(page) - page_to_pfn(block), c.piece.offset);
	EXPECT_EQ(get_pageblock_migratetype(block), c.type_after);
	// Whether claimed or not, the free part now serves the requested type.
	EXPECT_EQ(get_page_from_free_area(&zone->free_area[0], c.request), block + c.piece.offset + 1);

	__free_pages(page, 0);
	restore_pageblock(zone, block);
}

KTEST(page_alloc, no_fragment_takes_a_whole_pageblock_before_splitting_a_foreign_one)
{
	scoped_test_node n(t, 1, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *normal = n.zone(ZONE_NORMAL);
	struct page *normal_block = n.block(ZONE_NORMAL, 0);
	const free_piece piece = { 0, 5, MIGRATE_MOVABLE };
	lay_out_pageblock(normal, normal_block, MIGRATE_MOVABLE, &piece, 1);

	// The entry adds the no-fragment flag: DMA32's whole pageblock is taken, Normal is left alone.
	struct page *page = n.alloc(GFP_KERNEL, 0);
	ASSERT_TRUE(page != nullptr);
	EXPECT_EQ(page_zone(page), n.zone(ZONE_DMA32));
	EXPECT_EQ(get_pageblock_migratetype(n.block(ZONE_DMA32, 0)), MIGRATE_UNMOVABLE);
	EXPECT_EQ(get_page_from_free_area(&normal->free_area[5], MIGRATE_MOVABLE), normal_block);

	// Without the flag the walk splits the first zone's foreign block.
	struct alloc_context ac = n.context(GFP_KERNEL);
	struct page *fragmenting = get_page_from_freelist(GFP_KERNEL, 0, ALLOC_MARK_LOW, &ac);
	ASSERT_TRUE(fragmenting != nullptr);
	EXPECT_EQ(page_zone(fragmenting), normal);

	__free_pages(page, 0);
	__free_pages(fragmenting, 0);
	restore_pageblock(normal, normal_block);
}

KTEST(page_alloc, no_fragment_walk_restarts_before_leaving_the_node)
{
	scoped_test_node n(t, 1, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *local = n.zone(ZONE_NORMAL);
	struct zone *remote = n.zone(ZONE_DMA32);
	struct page *block = n.block(ZONE_NORMAL, 0);
	const free_piece piece = { 0, 5, MIGRATE_MOVABLE };
	lay_out_pageblock(local, block, MIGRATE_MOVABLE, &piece, 1);

	// The DMA32 zone poses as another node's, with a whole pageblock the flag would let us take.
	unsigned int saved_online = nr_online_nodes;
	remote->node = scoped_test_node::nid - 1;
	nr_online_nodes = 2;
	struct alloc_context ac = n.context(GFP_KERNEL);
	ac.nodemask = nullptr;
	struct page *page = get_page_from_freelist(GFP_KERNEL, 0, ALLOC_MARK_LOW | ALLOC_NO_FRAGMENT, &ac);
	nr_online_nodes = saved_online;
	remote->node = scoped_test_node::nid;

	// Locality wins: the local foreign block is split rather than the remote pageblock taken.
	ASSERT_TRUE(page != nullptr);
	EXPECT_EQ(page_zone(page), local);
	__free_pages(page, 0);
	restore_pageblock(local, block);
}

/* ---------------------------------------------------------------- the watermark gate */

static const struct {
	const char *what;
	gfp_t gfp;
	unsigned int alloc_flags;
	unsigned long min, low, boost, reserved_highatomic;
	long lowmem_reserve;
	bool found;
} watermark_gate_cases[] = {
	// The zone holds one free pageblock: 8192 pages.
	{ "free above low", GFP_KERNEL, ALLOC_MARK_LOW, 0, 8191, 0, 0, 0, true },
	{ "free at low", GFP_KERNEL, ALLOC_MARK_LOW, 0, 8192, 0, 0, 0, false },
	{ "lowmem reserve counts", GFP_KERNEL, ALLOC_MARK_LOW, 0, 4000, 0, 0, 5000, false },
	{ "boost counts", GFP_KERNEL, ALLOC_MARK_LOW, 0, 0, 8192, 0, 0, false },
	{ "high-atomic reserve is not usable", GFP_KERNEL, ALLOC_MARK_LOW, 0, 4000, 0, 8192, 0, false },
	{ "high-atomic reserve usable trying hard", GFP_KERNEL, ALLOC_MARK_LOW | ALLOC_TRY_HARD, 0, 4000, 0, 8192,
	  0, true },
	{ "atomic at min ignores the boost", GFP_ATOMIC, ALLOC_MARK_MIN, 4000, 0, 8192, 0, 0, true },
	{ "non-atomic at min keeps the boost", GFP_KERNEL, ALLOC_MARK_MIN, 4000, 0, 8192, 0, 0, false },
	{ "atomic at low keeps the boost", GFP_ATOMIC, ALLOC_MARK_LOW, 0, 4000, 8192, 0, 0, false },
	{ "marks ignored", GFP_KERNEL, ALLOC_MARK_LOW | ALLOC_IGNORE_MARKS, 0, 8192, 0, 0, 0, true },
};
KTEST_TABLE(page_alloc, order0_watermark_gate_of_the_zone_walk, watermark_gate_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	unsigned long saved_wmark[NR_WMARK];
	memcpy(saved_wmark, zone->_watermark, sizeof(saved_wmark));
	long saved_reserve = zone->lowmem_reserve[ZONE_NORMAL];

	zone->_watermark[WMARK_MIN] = c.min;
	zone->_watermark[WMARK_LOW] = c.low;
	zone->watermark_boost = c.boost;
	set_highatomic_reserve(zone, c.reserved_highatomic);
	zone->lowmem_reserve[ZONE_NORMAL] = c.lowmem_reserve;
	struct alloc_context ac = n.context(c.gfp);
	struct page *page = get_page_from_freelist(c.gfp, 0, c.alloc_flags, &ac);
	memcpy(zone->_watermark, saved_wmark, sizeof(saved_wmark));
	zone->watermark_boost = 0;
	set_highatomic_reserve(zone, 0);
	zone->lowmem_reserve[ZONE_NORMAL] = saved_reserve;

	EXPECT_EQ(page != nullptr, c.found);
	if (page)
		__free_pages(page, 0);
}

static const struct {
	const char *what;
	unsigned int order;
	unsigned int alloc_flags;
	bool zone_empty;
	bool bit_after;
} boosted_wakeup_cases[] = {
	// Order 0 wakes kswapd even when nothing was found; higher orders only on success.
	{ "order 0, nothing free", 0, ALLOC_WAKE_KSWAPD, true, false },
	{ "order 2, nothing free", 2, ALLOC_WAKE_KSWAPD, true, true },
	{ "order 2, found", 2, ALLOC_WAKE_KSWAPD, false, false },
	{ "no wake-up asked", 0, 0, false, true },
};
KTEST_TABLE(page_alloc, boosted_zone_wakes_kswapd_once, boosted_wakeup_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);
	if (c.zone_empty)
		lay_out_pageblock(zone, block, MIGRATE_MOVABLE, nullptr, 0);

	set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
	struct alloc_context ac = n.context(GFP_KERNEL | __GFP_MOVABLE);
	struct page *page = get_page_from_freelist(GFP_KERNEL | __GFP_MOVABLE, c.order,
						   ALLOC_IGNORE_MARKS | c.alloc_flags, &ac);
	EXPECT_EQ(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags), c.bit_after);
	clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);

	EXPECT_EQ(page == nullptr, c.zone_empty);
	if (page)
		__free_pages(page, c.order);
	if (c.zone_empty)
		restore_pageblock(zone, block);
}

/* ---------------------------------------------------------------- preparing pages */

static const unsigned int compound_orders[] = { 1, 2, 5 };
KTEST_TABLE(page_alloc, compound_page_layout, compound_orders, order)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);

	// Leave stale words in the first and second tail pages, where the compound fields go.
	struct page *page = n.alloc(GFP_KERNEL, order);
	ASSERT_TRUE(page != nullptr);
	for (int i = 1; i <= 2 && i < (1 << order); i++) {
		page[i].lru.prev = reinterpret_cast<struct list_head *>(0x5a5a5a5a5a5a5a5aUL);
		page[i].index = 0xa5a5a5a5a5a5a5a5UL;
	}
	__free_pages(page, order);

	struct page *head = n.alloc(GFP_KERNEL | __GFP_COMP, order);
	ASSERT_EQ(head, page);
	EXPECT_TRUE(PageHead(head));
	EXPECT_EQ(page_ref_count(head), 1);
	for (unsigned int i = 1; i < (1U << order); i++) {
		EXPECT_EQ(head[i].compound_head, reinterpret_cast<unsigned long>(head) + 1);
		EXPECT_EQ(head[i].mapping, TAIL_MAPPING);
	}
	EXPECT_EQ(head[1].compound_dtor, COMPOUND_PAGE_DTOR);
	EXPECT_EQ(compound_order(head), order);
	EXPECT_EQ(head[1].compound_nr, 1U << order);
	EXPECT_EQ(atomic_read(&head[1].compound_mapcount), -1);
	EXPECT_EQ(head[1].mapcount_seqcount, 0U);
	if (order > 1)
		EXPECT_EQ(atomic_read(&head[2].hpage_pinned_refcount), 0);
	__free_pages(head, order);
}

KTEST(page_alloc, gfp_zero_clears_every_page)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);

	struct page *page = n.alloc(GFP_KERNEL, 1);
	ASSERT_TRUE(page != nullptr);
	memset(page_address(page), 0xa5, 2 * PAGE_SIZE);
	__free_pages(page, 1);

	struct page *zeroed = n.alloc(GFP_KERNEL | __GFP_ZERO, 1);
	ASSERT_EQ(zeroed, page);
	const unsigned long *words = static_cast<const unsigned long *>(page_address(zeroed));
	unsigned long nonzero = 0;
	for (unsigned long i = 0; i < 2 * PAGE_SIZE / sizeof(*words); i++)
		nonzero |= words[i];
	EXPECT_EQ(nonzero, 0UL);
	__free_pages(zeroed, 1);
}

KTEST(page_alloc, a_block_with_a_bad_page_is_dropped_and_not_counted_free)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);

	// A poisoned page is dropped silently, with its whole block.
	SetPageHWPoison(block + 5);
	struct page *page = n.alloc(GFP_KERNEL | __GFP_MOVABLE, 3);
	ClearPageHWPoison(block + 5);
	ASSERT_EQ(page, block + 8);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), pages_in_free_lists(zone));
	EXPECT_EQ(pages_in_free_lists(zone), pageblock_nr_pages - 16);

	__free_pages(page, 3);
	restore_pageblock(zone, block);
}

/* ---------------------------------------------------------------- the high-atomic reserve */

static const struct {
	int type_before;
	bool reserved;
	int type_after;
} highatomic_reserve_cases[] = {
	{ MIGRATE_MOVABLE, true, MIGRATE_HIGHATOMIC },
	{ MIGRATE_UNMOVABLE, true, MIGRATE_HIGHATOMIC },
	// Already reserved, or withdrawn from allocation: left as it is.
	{ MIGRATE_HIGHATOMIC, false, MIGRATE_HIGHATOMIC },
	{ MIGRATE_ISOLATE, false, MIGRATE_ISOLATE },
};
KTEST_TABLE(page_alloc, high_order_try_hard_success_reserves_its_pageblock, highatomic_reserve_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);
	// The free block stays on the movable list whatever the pageblock says.
	set_pageblock_migratetype(block, c.type_before);

	struct alloc_context ac = n.context(GFP_ATOMIC | __GFP_MOVABLE);
	struct page *page = get_page_from_freelist(GFP_ATOMIC | __GFP_MOVABLE, 2, ALLOC_MARK_MIN | ALLOC_TRY_HARD, &ac);
	ASSERT_EQ(page, block);
	EXPECT_EQ(racy_read(zone->nr_reserved_highatomic), c.reserved ? pageblock_nr_pages : 0UL);
	EXPECT_EQ(get_pageblock_migratetype(block), c.type_after);
	if (c.reserved)
		EXPECT_EQ(get_page_from_free_area(&zone->free_area[2], MIGRATE_HIGHATOMIC), block + 4);

	__free_pages(page, 2);
	set_highatomic_reserve(zone, 0);
	restore_pageblock(zone, block);
}

static const struct {
	const char *what;
	unsigned long reserved_before;
	bool force;
	bool released;
	unsigned long reserved_after;
} unreserve_cases[] = {
	{ "the last reserved pageblock stays", pageblock_nr_pages, false, false, pageblock_nr_pages },
	{ "one of two goes", 2 * pageblock_nr_pages, false, true, pageblock_nr_pages },
	{ "forced, the last goes too", pageblock_nr_pages, true, true, 0 },
};
KTEST_TABLE(page_alloc, unreserve_highatomic_keeps_the_last_pageblock, unreserve_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);

	struct alloc_context ac = n.context(GFP_ATOMIC | __GFP_MOVABLE);
	struct page *page = get_page_from_freelist(GFP_ATOMIC | __GFP_MOVABLE, 2, ALLOC_MARK_MIN | ALLOC_TRY_HARD, &ac);
	ASSERT_EQ(page, block);
	__free_pages(page, 2);
	ASSERT_EQ(racy_read(zone->nr_reserved_highatomic), pageblock_nr_pages);
	// A second reserved pageblock is only counted: the release takes the one it finds.
	set_highatomic_reserve(zone, c.reserved_before);

	EXPECT_EQ(unreserve_highatomic_pageblock(&ac, c.force), c.released);
	EXPECT_EQ(racy_read(zone->nr_reserved_highatomic), c.reserved_after);
	EXPECT_EQ(get_pageblock_migratetype(block), c.released ? MIGRATE_MOVABLE : MIGRATE_HIGHATOMIC);
	if (c.released)
		EXPECT_EQ(get_page_from_free_area(&zone->free_area[pageblock_order], MIGRATE_MOVABLE), block);

	set_highatomic_reserve(zone, 0);
	restore_pageblock(zone, block);
}

/* ---------------------------------------------------------------- the real zones */

KTEST(page_alloc, every_order_round_trip_restores_the_free_counts)
{
	// The counts are the zones': another CPU's allocations would move them.
	if (num_online_cpus() > 1)
		return ktest_skip(t, "other CPUs allocate meanwhile");
	struct zone *zones[MAX_NR_ZONES];
	unsigned long before[MAX_NR_ZONES][MAX_ORDER];
	unsigned long free_before[MAX_NR_ZONES];
	int nr_zones = 0;
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (zone_to_nid(zone) != 0)
			continue;
		zones[nr_zones++] = zone;
	}
	ASSERT_TRUE(nr_zones > 0);

	// Order-0 pages may rest on this CPU's lists: compare the buddy lists
	// with those emptied. Interrupts stay masked so that no other task or
	// interrupt frees pages meanwhile; the request must not sleep then.
	// With one CPU and interrupts masked, the counts read without the zone
	// locks cannot move under the reads.
	unsigned int skipped = 0;
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		unsigned long flags;
		local_irq_save(flags);
		drain_local_pages(nullptr);
		for (int z = 0; z < nr_zones; z++) {
			free_before[z] = zone_page_state_snapshot(zones[z], NR_FREE_PAGES);
			for (unsigned int o = 0; o < MAX_ORDER; o++)
				before[z][o] = racy_read(zones[z]->free_area[o].nr_free);
		}
		struct page *page = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, order);
		if (!page) {
			local_irq_restore(flags);
			// No free block that large on this machine.
			skipped++;
			continue;
		}
		__free_pages(page, order);
		drain_local_pages(nullptr);
		for (int z = 0; z < nr_zones; z++) {
			EXPECT_EQ(zone_page_state_snapshot(zones[z], NR_FREE_PAGES), free_before[z]);
			for (unsigned int o = 0; o < MAX_ORDER; o++)
				if (!EXPECT_EQ(racy_read(zones[z]->free_area[o].nr_free), before[z][o]))
					ktest_check(t, __FILE__, __LINE__, false, "after order %u: zone %s order %u",
						    order, zones[z]->name, o);
		}
		local_irq_restore(flags);
	}
	EXPECT_LT(skipped, static_cast<unsigned int>(MAX_ORDER));
}
