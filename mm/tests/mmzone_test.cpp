/*
 * Nodes, zones and flags: zone and migrate-type selection, the pageblock
 * flag words, zone contiguity, zonelist iteration and the system-sleep
 * narrowing of the allowed flags.
 */
#include "../internal.h"
#include "page_test_helpers.h"

#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/pfn.h>
#include <tovek/suspend.h>

/* ---------------------------------------------------------------- zone and type selection */

static const struct {
	gfp_t gfp;
	enum zone_type zone;
} gfp_zone_cases[] = {
	{ 0, ZONE_NORMAL },
	{ __GFP_DMA, ZONE_NORMAL },
	{ __GFP_HIGHMEM, ZONE_NORMAL },
	{ __GFP_MOVABLE, ZONE_NORMAL },
	{ __GFP_DMA | __GFP_MOVABLE, ZONE_NORMAL },
	{ __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE },
	{ __GFP_DMA32, ZONE_DMA32 },
	{ __GFP_DMA32 | __GFP_MOVABLE, ZONE_DMA32 },
	{ __GFP_DMA32 | __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_DMA32 },
	{ __GFP_DMA | __GFP_HIGHMEM, ZONE_DMA32 },
	{ __GFP_DMA | __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_DMA32 },
	{ GFP_KERNEL, ZONE_NORMAL },
	{ GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE },
	{ GFP_TRANSHUGE, ZONE_MOVABLE },
	{ GFP_KERNEL | __GFP_DMA32, ZONE_DMA32 },
};
KTEST_TABLE(mmzone, gfp_zone_picks_the_highest_zone, gfp_zone_cases, c)
{
	EXPECT_EQ(gfp_zone(c.gfp), c.zone);
}

static const struct {
	gfp_t gfp;
	int grouped;
	int ungrouped;
} gfp_migratetype_cases[] = {
	{ GFP_KERNEL, MIGRATE_UNMOVABLE, MIGRATE_UNMOVABLE },
	{ GFP_KERNEL | __GFP_MOVABLE, MIGRATE_MOVABLE, MIGRATE_UNMOVABLE },
	{ GFP_KERNEL | __GFP_RECLAIMABLE, MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE },
	{ GFP_HIGHUSER_MOVABLE, MIGRATE_MOVABLE, MIGRATE_UNMOVABLE },
};
KTEST_TABLE(mmzone, gfp_migratetype_follows_mobility_grouping, gfp_migratetype_cases, c)
{
	scoped_restore<int> grouping(page_group_by_mobility_disabled, 0);
	EXPECT_EQ(gfp_migratetype(c.gfp), c.grouped);
	page_group_by_mobility_disabled = 1;
	EXPECT_EQ(gfp_migratetype(c.gfp), c.ungrouped);
}

/* ---------------------------------------------------------------- pageblock flags */

/* The flag word of a section of real memory, or null when the memory map is not set up. */
static unsigned long *section_of(unsigned long *first_pfn)
{
	unsigned long pfn = PFN_DOWN(memblock_start_of_DRAM());
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!valid_section(ms) || !ms->usage)
		return nullptr;
	*first_pfn = pfn & PAGE_SECTION_MASK;
	return section_to_usemap(ms);
}

static const struct {
	unsigned int block;
	unsigned long end_bitidx;
	unsigned long mask;
	unsigned long value;
	unsigned long word;
	unsigned long field;
} pageblock_field_cases[] = {
	// The migrate type of the first pageblock is bits 61-63, of the second 57-59.
	{ 0, PB_migrate_end, MIGRATETYPE_MASK, 5, 5UL << 61, 7UL << 61 },
	{ 1, PB_migrate_end, MIGRATETYPE_MASK, 5, 5UL << 57, 7UL << 57 },
	{ 0, PB_migrate_end, MIGRATETYPE_MASK, MIGRATE_ISOLATE, 1UL << 63, 7UL << 61 },
	// The skip hint sits just below each type.
	{ 0, PB_migrate_skip, 1, 1, 1UL << 60, 1UL << 60 },
	{ 1, PB_migrate_skip, 1, 1, 1UL << 56, 1UL << 56 },
};
KTEST_TABLE(mmzone, pageblock_fields_pack_from_the_top, pageblock_field_cases, c)
{
	unsigned long first_pfn;
	unsigned long *word = section_of(&first_pfn);
	if (!word) {
		ktest_skip(t, "no memory map");
		return;
	}
	unsigned long pfn = first_pfn + c.block * pageblock_nr_pages;
	struct page *page = pfn_to_page(pfn);
	scoped_restore<unsigned long> saved_word(*word);

	*word = 0;
	set_pfnblock_flags_mask(page, c.value, pfn, c.end_bitidx, c.mask);
	EXPECT_EQ(*word, c.word);
	EXPECT_EQ(get_pfnblock_flags_mask(page, pfn, c.end_bitidx, c.mask), c.value);

	// Clearing the field leaves every other bit of the word alone.
	*word = ~0UL;
	set_pfnblock_flags_mask(page, 0, pfn, c.end_bitidx, c.mask);
	EXPECT_EQ(*word, ~c.field);
}

KTEST(mmzone, pageblock_type_without_mobility_grouping)
{
	unsigned long first_pfn;
	unsigned long *word = section_of(&first_pfn);
	if (!word) {
		ktest_skip(t, "no memory map");
		return;
	}
	struct page *page = pfn_to_page(first_pfn);
	scoped_restore<unsigned long> saved_word(*word);
	scoped_restore<int> grouping(page_group_by_mobility_disabled, 1);

	set_pageblock_migratetype(page, MIGRATE_MOVABLE);
	EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(page, MIGRATE_ISOLATE);
	EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_ISOLATE);
	page_group_by_mobility_disabled = 0;
	set_pageblock_migratetype(page, MIGRATE_RECLAIMABLE);
	EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_RECLAIMABLE);
}

/* ---------------------------------------------------------------- contiguity */

enum last_frame_change { LAST_SAME, LAST_OTHER_ZONE, LAST_OTHER_NODE };

static const struct {
	const char *what;
	enum last_frame_change change;
	enum zone_type asked;
	bool found;
} pageblock_to_page_cases[] = {
	{ "whole pageblock of the zone", LAST_SAME, ZONE_NORMAL, true },
	{ "another zone asked", LAST_SAME, ZONE_DMA32, false },
	{ "last frame in another zone", LAST_OTHER_ZONE, ZONE_NORMAL, false },
	{ "last frame on another node", LAST_OTHER_NODE, ZONE_NORMAL, false },
};
KTEST_TABLE(mmzone, pageblock_pfn_to_page_checks_both_ends, pageblock_to_page_cases, c)
{
	scoped_test_node n(t, 1, 1);
	SKIP_WITHOUT_NODE(n);
	struct page *block = n.block(ZONE_NORMAL, 0);
	unsigned long pfn = page_to_pfn(block);
	struct page *last = block + pageblock_nr_pages - 1;
	unsigned long saved_flags = last->flags;

	if (c.change == LAST_OTHER_ZONE)
		set_page_links(last, ZONE_DMA32, scoped_test_node::nid);
	else if (c.change == LAST_OTHER_NODE)
		set_page_links(last, ZONE_NORMAL, 0);
	struct page *got = __pageblock_pfn_to_page(pfn, pfn + pageblock_nr_pages, n.zone(c.asked));
	last->flags = saved_flags;
	EXPECT_EQ(got, c.found ? block : nullptr);
}

KTEST(mmzone, pageblock_pfn_to_page_refuses_missing_frames)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	// Frames far beyond any memory.
	unsigned long far = 1UL << (MAX_PHYSMEM_BITS - PAGE_SHIFT - 1);
	EXPECT_EQ(__pageblock_pfn_to_page(far, far + pageblock_nr_pages, n.zone(ZONE_NORMAL)), nullptr);
}

KTEST(mmzone, zone_contiguity)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	struct page *block = n.block(ZONE_NORMAL, 0);

	set_zone_contiguous(zone);
	EXPECT_TRUE(zone->contiguous);
	clear_zone_contiguous(zone);
	EXPECT_FALSE(zone->contiguous);

	// A last pageblock cut short by the zone end still counts when the cut part is present.
	zone->spanned_pages -= 100;
	set_zone_contiguous(zone);
	EXPECT_TRUE(zone->contiguous);
	zone->spanned_pages += 100;
	clear_zone_contiguous(zone);

	// A pageblock whose last frame belongs elsewhere breaks contiguity.
	struct page *last = block + pageblock_nr_pages - 1;
	unsigned long saved_flags = last->flags;
	set_page_links(last, ZONE_DMA32, scoped_test_node::nid);
	set_zone_contiguous(zone);
	last->flags = saved_flags;
	EXPECT_FALSE(zone->contiguous);
}

/* ---------------------------------------------------------------- zonelist iteration */

static struct zone zonelist_zones[3];
static struct zonelist iteration_list;

static void build_iteration_list(void)
{
	// Normal on node 0, DMA32 on node 1, DMA32 on node 0.
	zonelist_zones[0].node = 0;
	zonelist_zones[1].node = 1;
	zonelist_zones[2].node = 0;
	iteration_list._zonerefs[0] = { &zonelist_zones[0], ZONE_NORMAL };
	iteration_list._zonerefs[1] = { &zonelist_zones[1], ZONE_DMA32 };
	iteration_list._zonerefs[2] = { &zonelist_zones[2], ZONE_DMA32 };
	iteration_list._zonerefs[3] = { nullptr, 0 };
}

static const struct {
	enum zone_type highest;
	int node; // -1: no node mask
	int first; // index of the first zoneref found; 3 is the end
} zonelist_walk_cases[] = {
	{ ZONE_NORMAL, -1, 0 },
	{ ZONE_DMA32, -1, 1 },
	{ ZONE_NORMAL, 1, 1 },
	{ ZONE_DMA32, 0, 2 },
	{ ZONE_NORMAL, 5, 3 },
};
KTEST_TABLE(mmzone, zonelist_walk_obeys_zone_and_node_bounds, zonelist_walk_cases, c)
{
	build_iteration_list();
	nodemask_t mask = NODE_MASK_NONE;
	if (c.node >= 0)
		node_set(c.node, mask);
	struct zoneref *z = first_zones_zonelist(&iteration_list, c.highest, c.node >= 0 ? &mask : nullptr);
	EXPECT_EQ(z - iteration_list._zonerefs, c.first);
}

KTEST(mmzone, zone_iteration_reaches_every_online_zone)
{
	int seen = 0;
	struct zone *zone;
	for_each_zone(zone) {
		EXPECT_TRUE(node_online(zone_to_nid(zone)));
		seen++;
	}
	EXPECT_EQ(seen, num_online_nodes() * MAX_NR_ZONES);
}

/* ---------------------------------------------------------------- allowed flags in system sleep */

KTEST(mmzone, pm_restore_without_restrict_changes_nothing)
{
	gfp_t saved = gfp_allowed_mask;
	mutex_lock(&system_transition_mutex);
	pm_restore_gfp_mask();
	mutex_unlock(&system_transition_mutex);
	EXPECT_EQ(gfp_allowed_mask, saved);
	EXPECT_EQ(saved_gfp_mask, 0u);
}

KTEST(mmzone, pm_restrict_then_restore)
{
	scoped_restore<gfp_t> allowed(gfp_allowed_mask, __GFP_BITS_MASK);
	EXPECT_FALSE(pm_suspended_storage());

	mutex_lock(&system_transition_mutex);
	pm_restrict_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, __GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS));
	EXPECT_EQ(saved_gfp_mask, __GFP_BITS_MASK);
	EXPECT_TRUE(pm_suspended_storage());
	pm_restore_gfp_mask();
	mutex_unlock(&system_transition_mutex);

	EXPECT_EQ(gfp_allowed_mask, __GFP_BITS_MASK);
	EXPECT_EQ(saved_gfp_mask, 0u);
}

KTEST(mmzone, pm_mask_change_without_the_transition_lock_warns)
{
	gfp_t saved = gfp_allowed_mask;
	ktest_capture_start();
	pm_restrict_gfp_mask();
	pm_restore_gfp_mask();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: CPU"), 2);
	// The change itself is still made: the warning reports a caller's mistake.
	EXPECT_EQ(gfp_allowed_mask, saved);
	EXPECT_EQ(saved_gfp_mask, 0u);
}
