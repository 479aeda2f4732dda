/*
 * Freeing pages: merging with free buddies, partial frees, where order-0
 * pages of special pageblocks go, bad-page reports, and the hand-over of
 * reserved memory.
 */
#include "page_test_helpers.h"

#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

unsigned long free_pages_of(struct zone *zone)
{
	return zone_page_state(zone, NR_FREE_PAGES);
}

bool free_list_has(struct zone *zone, unsigned int order, int mt, struct page *page)
{
	struct page *p;
	list_for_each_entry(p, &zone->free_area[order].free_list[mt], lru)
		if (p == page)
			return true;
	return false;
}

/* The first page of the pageblock holding page. */
struct page *pageblock_head(struct page *page)
{
	return pfn_to_page(page_to_pfn(page) & ~(pageblock_nr_pages - 1));
}

/*
 * Retypes the pageblock holding page back to mt, the way putting it back
 * would: its whole free block leaves the list of type from, and the
 * uncounted pages in it start counting as free.
 */
void give_pageblock_its_type_back(struct zone *zone, struct page *page, int from, int mt, long uncounted)
{
	struct page *head = pageblock_head(page);
	{
		spin_irqsave_guard g(&zone->lock);
		if (free_list_has(zone, pageblock_order, from, head)) {
			move_to_free_list(head, zone, pageblock_order, mt);
			__mod_zone_freepage_state(zone, uncounted, mt);
		}
	}
	set_pageblock_migratetype(page, mt);
}

/* Withdraws the pageblock holding page from allocation, as isolating it does: type and count, under the zone lock. */
void isolate_pageblock_of(struct zone *zone, struct page *page)
{
	spin_irqsave_guard g(&zone->lock);
	set_pageblock_migratetype(page, MIGRATE_ISOLATE);
	zone->nr_isolate_pageblock++;
}

/* Makes nr pages look like boot memory before the hand-off: reserved, one reference each. */
void make_boot_pages(struct page *page, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++) {
		SetPageReserved(page + i);
		set_page_count(page + i, 1);
	}
}

} // namespace

KTEST(page_free, buddies_merge_back_to_whole_pageblocks)
{
	scoped_test_node n(t, 0, 2);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	unsigned long free_before = free_pages_of(zone);

	// Both halves of one pageblock: freeing the second rebuilds the block.
	struct page *lo = n.alloc(TEST_GFP, pageblock_order - 1);
	struct page *hi = n.alloc(TEST_GFP, pageblock_order - 1);
	ASSERT_TRUE(lo && hi);
	ASSERT_EQ(page_to_pfn(lo) ^ page_to_pfn(hi), 1UL << (pageblock_order - 1));
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
	__free_pages(hi, pageblock_order - 1);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order - 1), 1UL);
	__free_pages(lo, pageblock_order - 1);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order - 1), 0UL);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 2UL);
	struct page *head = lo < hi ? lo : hi;
	EXPECT_TRUE(PageBuddy(head) && buddy_order(head) == pageblock_order);

	// Order-0 pages come back one by one through the per-CPU path.
	struct page *pages[5];
	for (auto &p : pages)
		p = n.alloc(TEST_GFP, 0);
	for (auto p : pages) {
		ASSERT_TRUE(p != nullptr);
		__free_pages(p, 0);
	}

	// Two whole pageblocks stay two blocks of the largest order, even when adjacent.
	struct page *a = n.alloc(TEST_GFP, pageblock_order);
	struct page *b = n.alloc(TEST_GFP, pageblock_order);
	ASSERT_TRUE(a && b);
	__free_pages(a, pageblock_order);
	__free_pages(b, pageblock_order);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 2UL);
	EXPECT_TRUE(PageBuddy(a) && buddy_order(a) == pageblock_order);
	EXPECT_TRUE(PageBuddy(b) && buddy_order(b) == pageblock_order);
	for (unsigned int order = 0; order < pageblock_order; order++)
		EXPECT_EQ(n.nr_free(ZONE_NORMAL, order), 0UL);
	EXPECT_EQ(free_pages_of(zone), free_before);
}

KTEST(page_free, partial_free_leaves_the_referenced_first_page)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *p = n.alloc(TEST_GFP, 3);
	ASSERT_TRUE(p != nullptr);
	unsigned long free_before = free_pages_of(zone);

	// Someone else still holds the first page of this non-compound block.
	page_ref_inc(p);
	__free_pages(p, 3);
	EXPECT_EQ(page_ref_count(p), 1);
	EXPECT_FALSE(PageBuddy(p));
	EXPECT_TRUE(PageBuddy(p + 4) && buddy_order(p + 4) == 2);
	EXPECT_TRUE(PageBuddy(p + 2) && buddy_order(p + 2) == 1);
	EXPECT_TRUE(PageBuddy(p + 1) && buddy_order(p + 1) == 0);
	EXPECT_EQ(free_pages_of(zone), free_before + 7);

	// The last holder's free merges everything back.
	__free_pages(p, 0);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

/* Frees the order-order block at page inside a larger non-compound allocation. */
static void free_piece(struct page *page, unsigned int order)
{
	set_page_count(page, 1);
	__free_pages(page, order);
}

KTEST(page_free, block_likely_to_merge_soon_waits_at_the_tail)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *base = n.alloc(TEST_GFP, pageblock_order - 1);
	ASSERT_TRUE(base != nullptr);
	int mt = get_pageblock_migratetype(base);
	struct list_head *order1 = &zone->free_area[1].free_list[mt];

	// Pages 12-15 free: the order-1 block at 10 then has a free buddy one order up.
	free_piece(base + 2, 1);
	free_piece(base + 12, 2);
	free_piece(base + 10, 1);
	free_piece(base + 6, 1);
	struct page *expect[] = { base + 6, base + 2, base + 10 };
	unsigned int i = 0;
	struct page *p;
	list_for_each_entry(p, order1, lru) {
		ASSERT_TRUE(i < ARRAY_SIZE(expect));
		EXPECT_TRUE(p == expect[i]);
		i++;
	}
	EXPECT_EQ(i, ARRAY_SIZE(expect));

	// Free the rest of the half-block; everything merges back.
	static const struct { unsigned int first, order; } rest[] = {
		{ 0, 1 }, { 4, 1 }, { 8, 1 }, { 16, 4 }, { 32, 5 }, { 64, 6 }, { 128, 7 },
		{ 256, 8 }, { 512, 9 }, { 1024, 10 }, { 2048, 11 },
	};
	for (const auto &r : rest)
		free_piece(base + r.first, r.order);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(page_free, isolated_pageblock_page_skips_the_per_cpu_list)
{
	pcp_test_node<1> n(t, 16, 1);
	SKIP_WITHOUT_PAGES(n);
	struct page *p = n.pages[0];

	isolate_pageblock_of(n.normal, p);
	unsigned long free_before = free_pages_of(n.normal);
	__free_pages(p, 0);
	EXPECT_EQ(n.pcp->count, 0);
	// Isolated pages do not count as free.
	EXPECT_EQ(free_pages_of(n.normal), free_before);
	EXPECT_TRUE(free_list_has(n.normal, pageblock_order, MIGRATE_ISOLATE, pageblock_head(p)));

	// Only the page freed into the isolated block went uncounted. The
	// node lends movable pageblocks.
	give_pageblock_its_type_back(n.normal, p, MIGRATE_ISOLATE, MIGRATE_MOVABLE, 1);
	{
		spin_irqsave_guard g(&n.normal->lock);
		n.normal->nr_isolate_pageblock--;
	}
}

KTEST(page_free, highatomic_page_waits_on_the_movable_list)
{
	pcp_test_node<1> n(t, 16, 1);
	SKIP_WITHOUT_PAGES(n);
	struct page *p = n.pages[0];

	set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
	__free_pages(p, 0);
	ASSERT_EQ(n.pcp->count, 1);
	EXPECT_TRUE(list_first_entry_or_null(&n.pcp->lists[MIGRATE_MOVABLE], struct page, lru) == p);
	EXPECT_EQ(p->index, static_cast<unsigned long>(MIGRATE_HIGHATOMIC));

	// On the way back it returns to the reserve's own free list.
	drain_local_pages(n.normal);
	EXPECT_EQ(n.pcp->count, 0);
	EXPECT_TRUE(free_list_has(n.normal, pageblock_order, MIGRATE_HIGHATOMIC, pageblock_head(p)));
	give_pageblock_its_type_back(n.normal, p, MIGRATE_HIGHATOMIC, MIGRATE_MOVABLE, 0);
}

static const struct page_bad_reason_case {
	const char *what;
	int mapcount;
	bool mapping;
	int refcount;
	unsigned long flags;
	bool memcg;
	unsigned long check;
	const char *reason;
} page_bad_reason_cases[] = {
	{ "clean", -1, false, 0, 0, false, PAGE_FLAGS_CHECK_AT_FREE, nullptr },
	{ "mapcount", 0, false, 0, 0, false, PAGE_FLAGS_CHECK_AT_FREE, "nonzero mapcount" },
	{ "mapping", -1, true, 0, 0, false, PAGE_FLAGS_CHECK_AT_FREE, "non-NULL mapping" },
	{ "refcount", -1, false, 1, 0, false, PAGE_FLAGS_CHECK_AT_FREE, "nonzero _refcount" },
	{ "free flag", -1, false, 0, 1UL << PG_lru, false, PAGE_FLAGS_CHECK_AT_FREE,
	  "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" },
	{ "prep flag", -1, false, 0, 1UL << PG_referenced, false, PAGE_FLAGS_CHECK_AT_PREP,
	  "PAGE_FLAGS_CHECK_AT_PREP flag(s) set" },
	{ "flag outside the mask", -1, false, 0, 1UL << PG_referenced, false, PAGE_FLAGS_CHECK_AT_FREE, nullptr },
	{ "memcg", -1, false, 0, 0, true, PAGE_FLAGS_CHECK_AT_FREE, "page still charged to cgroup" },
	// Several faults: the last test named wins.
	{ "mapcount and refcount", 3, false, 2, 0, false, PAGE_FLAGS_CHECK_AT_FREE, "nonzero _refcount" },
	{ "mapping and memcg", -1, true, 0, 0, true, PAGE_FLAGS_CHECK_AT_FREE, "page still charged to cgroup" },
	{ "mapping and flag", -1, true, 0, 1UL << PG_locked, false, PAGE_FLAGS_CHECK_AT_FREE,
	  "PAGE_FLAGS_CHECK_AT_FREE flag(s) set" },
};

KTEST_TABLE(page_free, bad_reason_names_the_last_fault, page_bad_reason_cases, c)
{
	struct page page;
	memset(&page, 0, sizeof(page));
	page.flags = c.flags;
	atomic_set(&page._mapcount, c.mapcount);
	page.mapping = c.mapping ? reinterpret_cast<void *>(0x1000UL) : nullptr;
	set_page_count(&page, c.refcount);
	page.memcg_data = c.memcg ? 2 : 0;
	const char *reason = page_bad_reason(&page, c.check);
	if (c.reason)
		EXPECT_STREQ(reason, c.reason);
	else
		EXPECT_TRUE(reason == nullptr);
}

/* One way to corrupt a block before it is freed, and how to repair it. */
static const struct bad_free_case {
	const char *what;
	unsigned int order;
	unsigned int bad_index;
	const char *reason;
	/* The flag to set when the reason is a flag. */
	enum pageflags flag;
} bad_free_cases[] = {
	{ "reserved head of an order-1 block", 1, 0, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", PG_reserved },
	// Order-0 pages are checked when the per-CPU list returns them...
	{ "mapped order-0 page", 0, 0, "nonzero mapcount", PG_locked },
	// ...except their flags, which the free clears before that.
	{ "reserved order-0 page", 0, 0, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", PG_reserved },
	{ "order-0 page under writeback", 0, 0, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set", PG_writeback },
	{ "tail with a mapping", 2, 1, "non-NULL mapping", PG_locked },
	{ "charged last tail", 2, 3, "page still charged to cgroup", PG_locked },
};

static void corrupt(struct page *page, const struct bad_free_case &c)
{
	const char *reason = c.reason;
	if (!strcmp(reason, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"))
		page->flags |= 1UL << c.flag;
	else if (!strcmp(reason, "nonzero mapcount"))
		atomic_set(&page->_mapcount, 0);
	else if (!strcmp(reason, "non-NULL mapping"))
		page->mapping = reinterpret_cast<void *>(0x1000UL);
	else
		page->memcg_data = 2;
}

static void repair(struct page *page)
{
	page->flags &= ~PAGE_FLAGS_CHECK_AT_FREE;
	page_mapcount_reset(page);
	page->mapping = nullptr;
	page->memcg_data = 0;
}

KTEST_TABLE(page_free, bad_page_is_reported_once_taints_and_stays_out, bad_free_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	scoped_restore<unsigned long> taint(tainted_mask);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *p = n.alloc(TEST_GFP, c.order);
	ASSERT_TRUE(p != nullptr);
	struct page *bad = p + c.bad_index;
	unsigned long free_before = free_pages_of(zone);
	tainted_mask &= ~(1UL << TAINT_BAD_PAGE);

	corrupt(bad, c);
	ktest_capture_start();
	__free_pages(p, c.order);
	ktest_capture_stop();

	char line[80];
	snprintf(line, sizeof(line), "BUG: Bad page state in process %s  pfn:%05lx", current->comm,
		 page_to_pfn(bad));
	EXPECT_EQ(ktest_capture_count(line), 1);
	EXPECT_EQ(ktest_capture_count("BUG: Bad page state"), 1);
	char because[96];
	snprintf(because, sizeof(because), "page dumped because: %s", c.reason);
	EXPECT_EQ(ktest_capture_count(because), 1);
	EXPECT_TRUE(tainted_mask & (1UL << TAINT_BAD_PAGE));
	// Nothing of a block with a bad page reaches the free lists.
	EXPECT_EQ(free_pages_of(zone), free_before);
	for (unsigned long i = 0; i < (1UL << c.order); i++)
		EXPECT_FALSE(PageBuddy(p + i));
	EXPECT_EQ(page_mapcount_raw(bad), -1);

	// Give the block back properly so the node ends whole.
	repair(bad);
	set_page_count(p, 1);
	__free_pages(p, c.order);
	EXPECT_EQ(free_pages_of(zone), free_before + (1UL << c.order));
}

KTEST(page_free, poisoned_new_page_is_dropped_silently)
{
	scoped_restore<unsigned long> taint(tainted_mask);
	struct page page;
	memset(&page, 0, sizeof(page));
	page.flags = 1UL << PG_hwpoison;
	page_mapcount_reset(&page);
	__SetPageBuddy(&page);
	tainted_mask &= ~(1UL << TAINT_BAD_PAGE);

	ktest_capture_start();
	check_new_page_bad(&page);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Bad page"), 0);
	EXPECT_FALSE(PageBuddy(&page));
	EXPECT_FALSE(tainted_mask & (1UL << TAINT_BAD_PAGE));
}

KTEST(page_free, page_list_frees_all_but_poisoned_pages)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	// More than one interrupt-enabled stretch of the list walk.
	struct page *pages[40];
	LIST_HEAD(list);
	ASSERT_TRUE(alloc_each(n, pages));
	unsigned long free_before = free_pages_of(zone);
	for (auto p : pages) {
		set_page_count(p, 0);
		list_add_tail(&p->lru, &list);
	}
	struct page *poisoned = pages[7];
	SetPageHWPoison(poisoned);

	ktest_capture_start();
	free_unref_page_list(&list);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Bad page"), 0);
	EXPECT_EQ(free_pages_of(zone), free_before + ARRAY_SIZE(pages) - 1);
	EXPECT_FALSE(PageBuddy(poisoned));

	ClearPageHWPoison(poisoned);
	set_page_count(poisoned, 1);
	__free_pages(poisoned, 0);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

static const struct reserved_area_case {
	const char *what;
	unsigned long start_offset;
	unsigned long end_offset;
	int poison;
	const char *name;
	unsigned long freed;
} reserved_area_cases[] = {
	{ "whole pages", 0, 4 * PAGE_SIZE, -1, "test", 4 },
	{ "start rounds up", 1, 4 * PAGE_SIZE, 0xa5, "test", 3 },
	{ "end rounds down", 0, 4 * PAGE_SIZE - 1, 0x5a, "test", 3 },
	{ "no whole page", 1, PAGE_SIZE + 1, -1, "test", 0 },
	{ "no name", 0, 2 * PAGE_SIZE, -1, nullptr, 2 },
};

KTEST_TABLE(page_free, reserved_area_frees_whole_pages, reserved_area_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *p = n.alloc(TEST_GFP, 2);
	ASSERT_TRUE(p != nullptr);
	make_boot_pages(p, 4);
	char *base = static_cast<char *>(page_address(p));
	unsigned long managed_before = zone_managed_pages(zone);
	unsigned long free_before = free_pages_of(zone);

	ktest_capture_start();
	unsigned long freed = free_reserved_area(base + c.start_offset, base + c.end_offset, c.poison, c.name);
	ktest_capture_stop();

	EXPECT_EQ(freed, c.freed);
	EXPECT_EQ(zone_managed_pages(zone), managed_before + c.freed);
	EXPECT_EQ(free_pages_of(zone), free_before + c.freed);
	char line[64];
	snprintf(line, sizeof(line), "Freeing test memory: %luK", c.freed * (PAGE_SIZE / 1024));
	EXPECT_EQ(ktest_capture_count("Freeing "), c.name && c.freed ? 1 : 0);
	if (c.name && c.freed)
		EXPECT_EQ(ktest_capture_count(line), 1);
	unsigned long first = c.start_offset ? 1 : 0;
	if (c.poison >= 0 && c.freed && !want_init_on_free())
		EXPECT_EQ(static_cast<unsigned char>(base[first * PAGE_SIZE]), static_cast<unsigned char>(c.poison));

	// The pages never were this zone's reserved memory: undo the accounting
	// and free what the call left.
	adjust_managed_page_count(p, -static_cast<long>(freed));
	for (int i = 0; i < 4; i++) {
		if (PageReserved(p + i)) {
			ClearPageReserved(p + i);
			__free_pages(p + i, 0);
		}
	}
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(page_free, compound_block_frees_whole_without_reports)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct page *p = n.alloc(TEST_GFP | __GFP_COMP, 3);
	ASSERT_TRUE(p != nullptr);
	ASSERT_TRUE(PageHead(p) && PageTail(p + 7));
	// Mapping a compound page twice marks its first tail.
	SetPageDoubleMap(p + 1);

	// The destructor runs once the last reference is gone.
	ASSERT_TRUE(page_ref_dec_and_test(p));
	ktest_capture_start();
	free_compound_page(p);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Bad page"), 0);
	EXPECT_FALSE(PageTail(p + 7));
	EXPECT_TRUE(p[7].mapping == nullptr);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(page_free, boot_pages_join_the_allocator_as_managed_memory)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *p = n.alloc(TEST_GFP, 2);
	ASSERT_TRUE(p != nullptr);
	make_boot_pages(p, 4);
	unsigned long managed_before = zone_managed_pages(zone);
	unsigned long free_before = free_pages_of(zone);

	ktest_capture_start();
	__free_pages_core(p, 2);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Bad page"), 0);
	EXPECT_EQ(zone_managed_pages(zone), managed_before + 4);
	EXPECT_EQ(free_pages_of(zone), free_before + 4);
	for (int i = 0; i < 4; i++)
		EXPECT_FALSE(PageReserved(p + i));
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
	// The pages were this zone's already.
	atomic_long_sub(4, &zone->managed_pages);
}

KTEST(page_free, init_on_free_clears_every_page_of_the_block)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct page *big = n.alloc(TEST_GFP, 2);
	struct page *one = n.alloc(TEST_GFP, 0);
	ASSERT_TRUE(big && one);
	memset(page_address(big), 0xa5, 4 * PAGE_SIZE);
	memset(page_address(one), 0xa5, PAGE_SIZE);

	// Allocations skip zeroing while this is on: only the frees below run meanwhile.
	{
		scoped_restore<bool> zeroing(init_on_free, true);
		__free_pages(big, 2);
		__free_pages(one, 0);
	}

	for (int i = 0; i < 4; i++)
		EXPECT_EQ(memchr_inv(page_address(big + i), 0, PAGE_SIZE), nullptr);
	EXPECT_EQ(memchr_inv(page_address(one), 0, PAGE_SIZE), nullptr);
}
