/*
 * The per-CPU page lists: their limits, which pages a bulk return takes,
 * and when a free drains them.
 */
#include "../../lib/tests/dynamic_debug_fixture.h"
#include "page_test_helpers.h"

#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/string.h>

DEFINE_PER_CPU(struct per_cpu_pageset, pcp_limits_test_pageset);

namespace {

/* A zone with nothing but a managed-page count and lists of its own. */
struct zone limits_zone;

struct zone *hand_built_zone(unsigned long managed)
{
	memset(&limits_zone, 0, sizeof(limits_zone));
	atomic_long_set(&limits_zone.managed_pages, static_cast<long>(managed));
	limits_zone.pageset = &pcp_limits_test_pageset;
	limits_zone.pageset_high = 0;
	limits_zone.pageset_batch = 1;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		pageset_init(per_cpu_ptr(&pcp_limits_test_pageset, cpu));
	return &limits_zone;
}

/* Returns up to count pages of the lists to the zone, as a trim with interrupts off does. */
void bulk_return(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
	scoped_irqs_off irqs;
	free_pcppages_bulk(zone, count, pcp);
}

unsigned int list_length(const struct list_head *head)
{
	unsigned int n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

} // namespace

static const struct { unsigned long managed; int batch; } batchsize_cases[] = {
	{ 0, 0 },
	{ 4095, 0 },
	{ 8191, 0 },
	{ 8192, 1 },
	{ 12287, 1 },
	{ 12288, 3 },
	{ 16384, 3 },	// 1 GB: the 1 MB cap is reached
	{ 1UL << 24, 3 },
};

KTEST_TABLE(pcp_lists, batchsize_is_0_1_or_3, batchsize_cases, c)
{
	EXPECT_EQ(zone_batchsize(hand_built_zone(c.managed)), c.batch);
}

static const struct limits_case {
	unsigned long managed;
	int fraction;
	int high;
	int batch;
} limits_cases[] = {
	// Computed: high is six batches, batch at least 1.
	{ 4096, 0, 0, 1 },
	{ 8192, 0, 6, 1 },
	{ 16384, 0, 18, 3 },
	// From the fraction: a quarter of high per batch, at least 1, at most 128.
	{ 16, 8, 2, 1 },
	{ 2048, 8, 256, 64 },
	{ 4096, 8, 512, 128 },
	{ 4128, 8, 516, 128 },
	{ 1UL << 20, 100, 10485, 128 },
};

KTEST_TABLE(pcp_lists, limits_reach_every_cpu, limits_cases, c)
{
	scoped_restore<int> keep(percpu_pagelist_fraction);
	struct zone *zone = hand_built_zone(c.managed);
	percpu_pagelist_fraction = c.fraction;
	zone_set_pageset_high_and_batch(zone);
	EXPECT_EQ(zone->pageset_high, c.high);
	EXPECT_EQ(zone->pageset_batch, c.batch);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
		EXPECT_EQ(pcp->high, c.high);
		EXPECT_EQ(pcp->batch, c.batch);
	}
}

KTEST(pcp_lists, shared_boot_lists_keep_sending_frees_back)
{
	// Every zone shares the boot lists: a limit there would mix zones' pages.
	struct zone *zone = hand_built_zone(16384);
	zone->pageset = &boot_pageset;
	zone_set_pageset_high_and_batch(zone);
	EXPECT_EQ(zone->pageset_high, 0);
	EXPECT_EQ(zone->pageset_batch, 1);
	EXPECT_EQ(this_cpu_ptr(&boot_pageset)->pcp.high, 0);
	EXPECT_EQ(this_cpu_ptr(&boot_pageset)->pcp.batch, 1);
}

static const struct { int value; int ret; int after; } fraction_steps[] = {
	{ 5, -EINVAL, 0 },
	{ -1, -EINVAL, 0 },
	{ 8, 0, 8 },
	{ 7, -EINVAL, 8 },
	{ 8, 0, 8 },
	{ 0, 0, 0 },
};

KTEST(pcp_lists, fraction_accepts_0_or_at_least_8)
{
	scoped_restore<int> keep(percpu_pagelist_fraction);
	percpu_pagelist_fraction = 0;
	for (const auto &s : fraction_steps) {
		EXPECT_EQ(set_percpu_pagelist_fraction(s.value), s.ret);
		EXPECT_EQ(percpu_pagelist_fraction, s.after);
	}

	// 0 brings the computed limits back.
	struct zone *zone = hand_built_zone(16384);
	ASSERT_EQ(set_percpu_pagelist_fraction(8), 0);
	zone_set_pageset_high_and_batch(zone);
	EXPECT_EQ(zone->pageset_high, 2048);
	ASSERT_EQ(set_percpu_pagelist_fraction(0), 0);
	zone_set_pageset_high_and_batch(zone);
	EXPECT_EQ(zone->pageset_high, 18);
	EXPECT_EQ(zone->pageset_batch, 3);
}

KTEST(pcp_lists, bulk_return_takes_the_coldest_pages_of_the_only_list)
{
	pcp_test_node<6> n(t, 100, 1);
	SKIP_WITHOUT_PAGES(n);
	n.free_all();
	ASSERT_EQ(n.pcp->count, 6);
	// The lent blocks are all of one type.
	int mt = get_pageblock_migratetype(n.pages[0]);
	ASSERT_EQ(list_length(&n.pcp->lists[mt]), 6U);

	bulk_return(n.normal, 5, n.pcp);
	// All five in one call, from the tail: only the last freed stays.
	EXPECT_EQ(n.pcp->count, 1);
	EXPECT_EQ(list_length(&n.pcp->lists[mt]), 1U);
	EXPECT_TRUE(list_first_entry_or_null(&n.pcp->lists[mt], struct page, lru) == n.pages[5]);

	// Asking for more than the lists hold returns what they hold.
	bulk_return(n.normal, 50, n.pcp);
	EXPECT_EQ(n.pcp->count, 0);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(pcp_lists, bulk_return_visits_the_lists_in_turn_from_movable)
{
	pcp_test_node<2 * MIGRATE_PCPTYPES> n(t, 100, 1);
	SKIP_WITHOUT_PAGES(n);

	// Two pages on each list, as frees of three pageblock types would leave them.
	{
		scoped_irqs_off irqs;
		for (unsigned int i = 0; i < ARRAY_SIZE(n.pages); i++) {
			struct page *p = n.pages[i];
			set_page_count(p, 0);
			p->index = static_cast<unsigned long>(get_pageblock_migratetype(p));
			list_add(&p->lru, &n.pcp->lists[i % MIGRATE_PCPTYPES]);
			n.pcp->count++;
		}
		free_pcppages_bulk(n.normal, 2, n.pcp);
	}

	EXPECT_EQ(n.pcp->count, 4);
	EXPECT_EQ(list_length(&n.pcp->lists[MIGRATE_MOVABLE]), 1U);
	EXPECT_EQ(list_length(&n.pcp->lists[MIGRATE_RECLAIMABLE]), 1U);
	EXPECT_EQ(list_length(&n.pcp->lists[MIGRATE_UNMOVABLE]), 2U);
}

KTEST(pcp_lists, frees_drain_a_batch_at_high)
{
	pcp_test_node<6> n(t, 4, 3);
	SKIP_WITHOUT_PAGES(n);

	static const int counts[] = { 1, 2, 3, 1, 2 };
	for (unsigned int i = 0; i < ARRAY_SIZE(counts); i++) {
		__free_pages(n.pages[i], 0);
		EXPECT_EQ(n.pcp->count, counts[i]);
	}
	// A trim returns at most one batch.
	drain_zone_pages(n.normal, n.pcp);
	EXPECT_EQ(n.pcp->count, 0);

	__free_pages(n.pages[5], 0);
	EXPECT_EQ(n.pcp->count, 1);
	drain_local_pages(n.normal);
	EXPECT_EQ(n.pcp->count, 0);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(pcp_lists, disabled_lists_send_every_free_back)
{
	pcp_test_node<1> n(t, 18, 3);
	SKIP_WITHOUT_PAGES(n);

	zone_pcp_disable(n.normal);
	EXPECT_EQ(n.pcp->high, 0);
	EXPECT_EQ(n.pcp->batch, 1);
	__free_pages(n.pages[0], 0);
	EXPECT_EQ(n.pcp->count, 0);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
	zone_pcp_enable(n.normal);
	EXPECT_EQ(n.pcp->high, 18);
	EXPECT_EQ(n.pcp->batch, 3);
}

/*
 * The drain runs as work on each CPU with pages and returns only when they
 * are back. It drains the online zones, so this uses the system's own: a
 * page just freed sits on this CPU's list until the drain takes it.
 */
KTEST(pcp_lists, drain_all_returns_listed_pages)
{
	struct page *p = alloc_pages(GFP_KERNEL, 0);
	ASSERT_TRUE(p != nullptr);
	struct zone *zone = page_zone(p);
	__free_pages(p, 0);
	struct per_cpu_pages *pcp = this_cpu_zone_pcp(zone);
	int before = READ_ONCE(pcp->count);
	if (!before)
		return ktest_skip(t, "the zone sends frees straight back");
	drain_all_pages(zone);
	// Only an interrupt's own frees could have listed pages since.
	EXPECT_LT(READ_ONCE(pcp->count), before);
}

KTEST(pcp_lists, bulk_return_leaks_a_bad_page_and_frees_the_rest)
{
	pcp_test_node<4> n(t, 100, 1);
	SKIP_WITHOUT_PAGES(n);
	n.free_all();
	ASSERT_EQ(n.pcp->count, 4);
	unsigned long free_before = zone_page_state(n.normal, NR_FREE_PAGES);
	unsigned long taint_before = tainted_mask;

	// Mapped again while it waited on the list.
	struct page *bad = n.pages[1];
	atomic_set(&bad->_mapcount, 0);
	ktest_capture_start();
	bulk_return(n.normal, 4, n.pcp);
	ktest_capture_stop();
	tainted_mask = taint_before;

	EXPECT_EQ(ktest_capture_count("BUG: Bad page state"), 1);
	EXPECT_EQ(ktest_capture_count("page dumped because: nonzero mapcount"), 1);
	EXPECT_EQ(n.pcp->count, 0);
	EXPECT_EQ(zone_page_state(n.normal, NR_FREE_PAGES), free_before + 3);
	EXPECT_FALSE(PageBuddy(bad));

	// Give it back so the node ends whole.
	set_page_count(bad, 1);
	__free_pages(bad, 0);
	drain_local_pages(n.normal);
	EXPECT_EQ(n.nr_free(ZONE_NORMAL, pageblock_order), 1UL);
}

KTEST(pcp_lists, zone_set_up_starts_on_the_boot_lists_and_reports_its_batch)
{
	struct zone *zone = hand_built_zone(16384);
	zone->name = "Normal";
	zone->pageset_high = 18;
	zone->pageset_batch = 3;
	// The report is a debug line: on, so that "quietly" below means something.
	scoped_ddebug dd("file mm/pcp_lists.cpp func zone_pcp_init");
	ASSERT_TRUE(dd.matched() > 0);

	// An empty zone is set up quietly.
	ktest_capture_start();
	zone_pcp_init(zone);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("LIFO batch"), 0);
	EXPECT_TRUE(zone->pageset == &boot_pageset);
	EXPECT_EQ(zone->pageset_high, 0);
	EXPECT_EQ(zone->pageset_batch, 1);

	zone->present_pages = 16384;
	ktest_capture_start();
	zone_pcp_init(zone);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("  Normal zone: 16384 pages, LIFO batch:3\n"), 1);
}
