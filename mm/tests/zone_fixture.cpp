/*
 * The test node: zones of node 7 over pageblocks lent by the allocator.
 */
#include "zone_fixture.h"
#include <tovek/cpumask.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {

pg_data_t test_pgdat;
DEFINE_PER_CPU(struct per_cpu_pageset[MAX_NR_ZONES], test_node_pagesets);

/* Set when a test left a block in use: later nodes would reuse its zone. */
bool node_poisoned;

/* What a lent block was before the node took it. */
struct lent_origin {
	enum zone_type zone;
	int nid;
	int migratetype;
};
lent_origin origins[MAX_NR_ZONES][scoped_test_node::max_blocks];

void init_zone(pg_data_t *pgdat, enum zone_type type)
{
	struct zone *zone = &pgdat->node_zones[type];

	zone->node = scoped_test_node::nid;
	zone->zone_pgdat = pgdat;
	zone->name = zone_names[type];
	zone->pageset = &boot_pageset;
	zone->pageset_high = 0;
	zone->pageset_batch = 1;
	spin_lock_init(&zone->lock);
	seqlock_init(&zone->span_seqlock);
	for (unsigned int order = 0; order < MAX_ORDER; order++)
		for (int mt = 0; mt < MIGRATE_TYPES; mt++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[mt]);
	zone->initialized = 1;
}

/* Both lists hold the node's populated zones, highest first. */
void build_node_zonelists(pg_data_t *pgdat)
{
	for (int list = 0; list < MAX_ZONELISTS; list++) {
		struct zoneref *z = pgdat->node_zonelists[list]._zonerefs;
		for (int type = MAX_NR_ZONES - 1; type >= 0; type--) {
			struct zone *zone = &pgdat->node_zones[type];
			if (populated_zone(zone))
				*z++ = { zone, type };
		}
		*z = { nullptr, 0 };
	}
}

} // namespace

scoped_test_node::scoped_test_node(struct ktest *t, unsigned int dma32_blocks, unsigned int normal_blocks,
				   unsigned int movable_blocks)
	: t_(t), pgdat_(&test_pgdat), saved_grouping_disabled_(page_group_by_mobility_disabled)
{
	page_group_by_mobility_disabled = 0;
	if (node_poisoned || dma32_blocks > max_blocks || normal_blocks > max_blocks ||
	    movable_blocks > max_blocks)
		return;

	memset(pgdat_, 0, sizeof(*pgdat_));
	pgdat_->node_id = nid;
	pgdat_->per_cpu_nodestats = &boot_nodestats;
	spin_lock_init(&pgdat_->node_size_lock);
	for (int type = 0; type < MAX_NR_ZONES; type++)
		init_zone(pgdat_, static_cast<enum zone_type>(type));
	nodes_clear(mask_);
	node_set(nid, mask_);
	NODE_DATA(nid) = pgdat_;

	const unsigned int counts[MAX_NR_ZONES] = { dma32_blocks, normal_blocks, movable_blocks };
	ok_ = true;
	for (int type = 0; type < MAX_NR_ZONES; type++)
		ok_ = ok_ && lend(static_cast<enum zone_type>(type), counts[type]);
	build_node_zonelists(pgdat_);

	// Boots made for these tests say so: there a node that cannot be built
	// is a failure, not a reason to skip.
	unsigned long long expected = 0;
	if (!ok_ && ktest_param_ull("ktest.expect.test_node", &expected) && expected)
		ktest_check(t_, __FILE__, __LINE__, false, "test node: too few free pageblocks to lend");
}

/* Takes count whole pageblocks from the real zones and frees them into this node's zone. */
bool scoped_test_node::lend(enum zone_type type, unsigned int count)
{
	struct zone *zone = this->zone(type);
	unsigned long start = ~0UL, end = 0;

	for (unsigned int i = 0; i < count; i++) {
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, pageblock_order);
		if (!page)
			return false;
		unsigned long pfn = page_to_pfn(page);
		blocks_[type][i] = page;
		nr_blocks_[type]++;
		origins[type][i] = { page_zonenum(page), page_to_nid(page), get_pageblock_migratetype(page) };
		start = min(start, pfn);
		end = max(end, pfn + pageblock_nr_pages);
	}
	if (!count)
		return true;

	zone->zone_start_pfn = start;
	zone->spanned_pages = end - start;
	zone->present_pages = count * pageblock_nr_pages;
	pgdat_->node_start_pfn = pgdat_->node_spanned_pages ? min(pgdat_->node_start_pfn, start) : start;
	pgdat_->node_spanned_pages = max(pgdat_end_pfn(pgdat_), end) - pgdat_->node_start_pfn;
	pgdat_->node_present_pages += zone->present_pages;
	pgdat_->nr_zones = max(pgdat_->nr_zones, static_cast<int>(type) + 1);

	for (unsigned int i = 0; i < count; i++) {
		struct page *page = blocks_[type][i];
		unsigned long pfn = page_to_pfn(page);
		for (unsigned long j = 0; j < pageblock_nr_pages; j++)
			__init_single_page(page + j, pfn + j, type, nid);
		set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		__free_pages_core(page, pageblock_order);
	}
	return true;
}

/* Takes the zone's blocks off its free lists and frees them to the zones they came from. */
void scoped_test_node::give_back(enum zone_type type)
{
	struct zone *zone = this->zone(type);

	for (unsigned int i = 0; i < nr_blocks_[type]; i++) {
		struct page *page = blocks_[type][i];
		const lent_origin &from = origins[type][i];
		unsigned long pfn = page_to_pfn(page);

		if (page_zone(page) != zone) {
			// Never given to the node: the lending stopped before it.
			__free_pages(page, pageblock_order);
			continue;
		}
		{
			spin_irqsave_guard g(&zone->lock);
			bool whole = PageBuddy(page) && buddy_order(page) == pageblock_order;
			if (!whole) {
				ktest_check(t_, __FILE__, __LINE__, false,
					    "test node: block %u of zone %s is not whole and free at the end",
					    i, zone->name);
				node_poisoned = true;
				continue;
			}
			del_page_from_free_list(page, zone, pageblock_order);
			__mod_zone_freepage_state(zone, -static_cast<long>(pageblock_nr_pages),
						  get_pageblock_migratetype(page));
		}
		atomic_long_sub(static_cast<long>(pageblock_nr_pages), &zone->managed_pages);

		for (unsigned long j = 0; j < pageblock_nr_pages; j++) {
			__init_single_page(page + j, pfn + j, from.zone, from.nid);
			if (j)
				set_page_count(page + j, 0);
		}
		set_pageblock_migratetype(page, from.migratetype);
		__free_pages(page, pageblock_order);
	}
}

scoped_test_node::~scoped_test_node()
{
	drain_pcp();
	for (int type = 0; type < MAX_NR_ZONES; type++)
		zone(static_cast<enum zone_type>(type))->pageset = &boot_pageset;
	for (int type = 0; type < MAX_NR_ZONES; type++)
		give_back(static_cast<enum zone_type>(type));
	// A poisoned node keeps its data: pages still in use point at it.
	if (!node_poisoned)
		NODE_DATA(nid) = nullptr;
	page_group_by_mobility_disabled = saved_grouping_disabled_;
}

struct page *scoped_test_node::alloc(gfp_t gfp, unsigned int order)
{
	return __alloc_pages_nodemask(gfp | __GFP_THISNODE | __GFP_NOWARN, order, nid, &mask_);
}

struct alloc_context scoped_test_node::context(gfp_t gfp)
{
	struct alloc_context ac = {};
	ac.zonelist = node_zonelist(nid, gfp | __GFP_THISNODE);
	ac.nodemask = &mask_;
	ac.highest_zoneidx = gfp_zone(gfp);
	ac.migratetype = gfp_migratetype(gfp);
	ac.preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.highest_zoneidx, ac.nodemask);
	return ac;
}

void scoped_test_node::set_pcp(int high, int batch)
{
	for (int type = 0; type < MAX_NR_ZONES; type++) {
		struct zone *zone = this->zone(static_cast<enum zone_type>(type));
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct per_cpu_pageset *p = per_cpu_ptr(&test_node_pagesets[type], cpu);
			pageset_init(p);
			p->pcp.batch = batch;
			p->pcp.high = high;
		}
		zone->pageset_high = high;
		zone->pageset_batch = batch;
		zone->pageset = &test_node_pagesets[type];
	}
	own_pcp_ = true;
}

void scoped_test_node::drain_pcp()
{
	if (!own_pcp_)
		return;
	for (int type = 0; type < MAX_NR_ZONES; type++) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			drain_pages_zone(cpu, zone(static_cast<enum zone_type>(type)));
	}
}
