/*
 * Nodes, zones and pageblocks: the node table and node states, the
 * allowed-flags mask and its system-sleep narrowing, the pageblock flag
 * words, zone contiguity, managed-page accounting and the RAM figures
 * sysinfo reports, and the iterators over online nodes, zones and
 * zonelists.
 */
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/memory_hotplug.h>
#include <tovek/sched.h>
#include <tovek/suspend.h>
#include <asm/cmpxchg.h>
#include <uapi/tovek/sysinfo.h>

extern "C" {
const char *const zone_names[MAX_NR_ZONES] = { "DMA32", "Normal", "Movable" };
const char *const migratetype_names[MIGRATE_TYPES] = {
	"Unmovable", "Movable", "Reclaimable", "HighAtomic", "Isolate",
};

int page_group_by_mobility_disabled;

atomic_long_t _totalram_pages;

/* The system's RAM in pages; arm64 has no high memory. */
void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages();
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = global_zone_page_state(NR_FREE_PAGES);
	// PENDING(block): the pages of the block devices' caches.
	val->bufferram = 0;
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

/* There is one node until the firmware's NUMA topology is read. */
static struct pglist_data node0_data;
struct pglist_data *node_data[MAX_NUMNODES] = { &node0_data };

static_assert(N_POSSIBLE == 0 && N_ONLINE == 1 && N_NORMAL_MEMORY == 2 && N_MEMORY == 3 && N_CPU == 4 &&
	      N_GENERIC_INITIATOR == 5 && NR_NODE_STATES == 6, "the initialiser below is positional");
/* Node 0 exists, is online and has the CPUs from the start; memory states come with the zones. */
nodemask_t node_states[NR_NODE_STATES] = {
	{ { 1UL } }, { { 1UL } }, { { 0UL } }, { { 0UL } }, { { 1UL } }, { { 0UL } },
};
unsigned int nr_node_ids = MAX_NUMNODES;
unsigned int nr_online_nodes = 1;

/* Early boot may neither reclaim nor do I/O; the first kernel thread widens this. */
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
gfp_t saved_gfp_mask;
}

/* Storage devices may be asleep: nothing may start I/O or enter a file system. */
extern "C" void pm_restrict_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&system_transition_mutex));
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

extern "C" void pm_restore_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&system_transition_mutex));
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = 0;
	}
}

extern "C" bool pm_suspended_storage(void)
{
	return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}

/*
 * Pageblock flags: four bits per pageblock, packed from the most
 * significant end of the section's word, so the first pageblock owns bits
 * 60-63 and the second bits 56-59.
 */
static unsigned long *pageblock_flags_word(unsigned long pfn)
{
	return section_to_usemap(__pfn_to_section(pfn));
}

/* How far a field that ends at end_bitidx of the pageblock's four bits is shifted. */
static unsigned int pageblock_field_shift(unsigned long pfn, unsigned long end_bitidx)
{
	unsigned long block = (pfn & ~PAGE_SECTION_MASK) >> pageblock_order;
	return static_cast<unsigned int>(BITS_PER_LONG - 1 - block * NR_PAGEBLOCK_BITS - end_bitidx);
}

extern "C" unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
						 unsigned long mask)
{
	(void)page;
	unsigned long word = READ_ONCE(*pageblock_flags_word(pfn));
	return (word >> pageblock_field_shift(pfn, end_bitidx)) & mask;
}

extern "C" void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
					unsigned long end_bitidx, unsigned long mask)
{
	(void)page;
	unsigned long *p = pageblock_flags_word(pfn);
	unsigned int shift = pageblock_field_shift(pfn, end_bitidx);
	mask <<= shift;
	flags = (flags << shift) & mask;

	// The other pageblock's bits share the word: never write back a stale copy of them.
	unsigned long word = READ_ONCE(*p);
	for (;;) {
		unsigned long old = cmpxchg(p, word, (word & ~mask) | flags);
		if (old == word)
			break;
		word = old;
	}
}

extern "C" void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, static_cast<unsigned long>(migratetype), page_to_pfn(page), PB_migrate_end,
				MIGRATETYPE_MASK);
}

extern "C" struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return nullptr;

	struct page *start_page = pfn_to_online_page(start_pfn);
	if (!start_page || page_zone(start_page) != zone)
		return nullptr;

	struct page *end_page = pfn_to_page(end_pfn);
	if (page_zonenum(start_page) != page_zonenum(end_page) || page_to_nid(start_page) != page_to_nid(end_page))
		return nullptr;
	return start_page;
}

extern "C" void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = ALIGN(block_start_pfn + 1, pageblock_nr_pages);

	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		if (block_end_pfn > zone_end_pfn(zone))
			block_end_pfn = zone_end_pfn(zone);
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
		cond_resched();
	}
	zone->contiguous = true;
}

extern "C" void clear_zone_contiguous(struct zone *zone)
{
	zone->contiguous = false;
}

extern "C" void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed_pages);
	totalram_pages_add(count);
}

extern "C" struct pglist_data *first_online_pgdat(void)
{
	return NODE_DATA(first_online_node);
}

extern "C" struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	int nid = next_online_node(pgdat->node_id);
	if (nid >= MAX_NUMNODES)
		return nullptr;
	return NODE_DATA(nid);
}

/* The next zone of this node, then the first of the next online node. */
extern "C" struct zone *next_zone(struct zone *zone)
{
	pg_data_t *pgdat = zone->zone_pgdat;

	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}

static bool zref_in_nodemask(struct zoneref *zref, nodemask_t *nodes)
{
	return node_isset(zonelist_node_idx(zref), *nodes);
}

extern "C" struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
						  nodemask_t *nodes)
{
	if (!nodes) {
		while (zonelist_zone_idx(z) > highest_zoneidx)
			z++;
	} else {
		while (zonelist_zone_idx(z) > highest_zoneidx || (z->zone && !zref_in_nodemask(z, nodes)))
			z++;
	}
	return z;
}
