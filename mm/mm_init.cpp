/*
 * Zone and memory-map initialisation: the zone ranges and where the
 * movable zone starts, node and zone sizes, the page descriptors of
 * present memory and of holes, the zonelists, the boot hand-off of free
 * pages, the "Memory:" summary, large boot hash tables, and the
 * allocator's boot options.
 */
#include <tovek/cpuhotplug.h>
#include <tovek/vmalloc.h>
#include <asm/fixmap.h>
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/cmdline.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/memblock.h>
#include <tovek/notifier.h>
#include <tovek/pfn.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/sections.h>

extern "C" {
/*
 * Kept after boot, although most are only needed while booting: memory
 * hot-plug re-enters the node set-up and rebuilds the zonelists with them.
 */
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore, required_kernelcore_percent;
unsigned long required_movablecore, required_movablecore_percent;
bool mirrored_kernelcore;
int movable_zone;
extern "C" {
unsigned long dma_reserve;
}
unsigned long nr_kernel_pages, nr_all_pages;
unsigned long highest_memmap_pfn;
int node_order[MAX_NUMNODES];
int node_load[MAX_NUMNODES];
DEFINE_SEQLOCK(zonelist_update_seq);
unsigned long vm_total_pages;
int policy_zone;
int hashdist = 1;
bool _init_on_alloc_enabled_early, _init_on_free_enabled_early;
bool init_on_alloc, init_on_free;
/* The batch of the committed-memory counter's per-CPU deltas. */
int vm_committed_as_batch = 32;
}

/* No contiguous memory allocator: nothing is set aside for it. */
static const unsigned long totalcma_pages = 0;

static struct mminit_pfnnid_cache early_pfnnid_cache;

static unsigned long clamp_pfn(unsigned long v, unsigned long lo, unsigned long hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

static unsigned long region_base_pfn(const struct memblock_region *r)
{
	return PFN_UP(r->base);
}

static unsigned long region_end_pfn(const struct memblock_region *r)
{
	return PFN_DOWN(r->base + r->size);
}

static bool region_is_mirror(const struct memblock_region *r)
{
	return r->flags & MEMBLOCK_MIRROR;
}

/* ------------------------------------------------------------ node ranges */

extern "C" void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start, this_end;
	int i;

	*start_pfn = ~0UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, static_cast<int>(nid), &this_start, &this_end, nullptr) {
		*start_pfn = min(*start_pfn, this_start);
		*end_pfn = max(*end_pfn, this_end);
	}
	if (*start_pfn == ~0UL)
		*start_pfn = 0;
}

extern "C" unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn,
						  unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp_pfn(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp_pfn(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

extern "C" unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

extern "C" unsigned long find_min_pfn_with_active_regions(void)
{
	return PFN_DOWN(memblock_start_of_DRAM());
}

extern "C" unsigned long node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = NUMA_NO_NODE;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}
		// The alignment of this boundary, widened while the previous
		// node still ends below the wider boundary.
		mask = ~((1UL << __builtin_ctzl(start)) - 1);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		accl_mask |= mask;
	}
	return ~accl_mask + 1;
}

extern "C" void setup_nr_node_ids(void)
{
	unsigned long highest = find_last_bit(node_states[N_POSSIBLE].bits, MAX_NUMNODES);

	nr_node_ids = static_cast<unsigned int>(highest + 1);
}

extern "C" int __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state)
{
	unsigned long start_pfn, end_pfn;

	if (state->last_start <= pfn && pfn < state->last_end)
		return state->last_nid;
	int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
	if (nid != NUMA_NO_NODE) {
		state->last_start = start_pfn;
		state->last_end = end_pfn;
		state->last_nid = nid;
	}
	return nid;
}

extern "C" int early_pfn_to_nid(unsigned long pfn)
{
	static DEFINE_SPINLOCK(early_pfn_lock);

	spin_lock(&early_pfn_lock);
	int nid = __early_pfn_to_nid(pfn, &early_pfnnid_cache);
	if (nid < 0)
		nid = first_online_node;
	spin_unlock(&early_pfn_lock);
	return nid;
}

extern "C" void __init free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = min(start_pfn, max_low_pfn);
		end_pfn = min(end_pfn, max_low_pfn);
		if (start_pfn < end_pfn)
			__memblock_free_early(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn));
	}
}

extern "C" void __init sparse_memory_present_with_active_regions(int nid)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
		memory_present(this_nid, start_pfn, end_pfn);
}

extern "C" void __init set_dma_reserve(unsigned long new_dma_reserve)
{
	dma_reserve = new_dma_reserve;
}

/* The pageblock order is fixed at build time. */
extern "C" void set_pageblock_order(void)
{
}

extern "C" bool arch_has_descending_max_zone_pfns(void)
{
	return false;
}

/* ------------------------------------------------------ the movable zone */

/* The zone ZONE_MOVABLE takes its pages from: the highest with a range. */
static void find_usable_zone_for_movable(void)
{
	for (int zone_index = ZONE_MOVABLE - 1; zone_index >= 0; zone_index--) {
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index]) {
			movable_zone = zone_index;
			return;
		}
	}
	movable_zone = 0;
}

/* All memory in pages; every node with some is marked as having memory. */
static unsigned long early_calculate_totalpages(void)
{
	unsigned long totalpages = 0, start_pfn, end_pfn;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;

		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	return totalpages;
}

/* Spreads the kernel's share over the nodes with memory, evenly. */
static void spread_kernelcore(unsigned long usable_startpfn)
{
	int usable_nodes = num_node_state(N_MEMORY);
	unsigned long start_pfn, end_pfn;
	int i, nid;

	if (!usable_nodes)
		return;
restart:
	unsigned long kernelcore_node = required_kernelcore / static_cast<unsigned long>(usable_nodes);
	for_each_node_state(nid, N_MEMORY) {
		if (required_kernelcore < kernelcore_node)
			kernelcore_node = required_kernelcore / static_cast<unsigned long>(usable_nodes);
		unsigned long kernelcore_remaining = kernelcore_node;

		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
			start_pfn = max(start_pfn, zone_movable_pfn[nid]);
			if (start_pfn >= end_pfn)
				continue;

			// Below the movable zone's source everything is kernel memory.
			if (start_pfn < usable_startpfn) {
				unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;

				kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
				required_kernelcore -= min(kernel_pages, required_kernelcore);
				if (end_pfn <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn;
					continue;
				}
				start_pfn = usable_startpfn;
			}

			unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
			zone_movable_pfn[nid] = start_pfn + size_pages;
			required_kernelcore -= min(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}

	// Nodes too small for their share leave some over: spread it again.
	usable_nodes--;
	if (usable_nodes && required_kernelcore > static_cast<unsigned long>(usable_nodes))
		goto restart;
}

extern "C" void find_zone_movable_pfns_for_nodes(void)
{
	nodemask_t saved_node_state = node_states[N_MEMORY];
	unsigned long totalpages = early_calculate_totalpages();
	struct memblock_region *r;

	find_usable_zone_for_movable();

	if (movable_node_enabled) {
		for_each_memblock(memory, r) {
			if (!(r->flags & MEMBLOCK_HOTPLUG))
				continue;
			int nid = r->nid;
			if (static_cast<unsigned int>(nid) >= MAX_NUMNODES)
				continue;
			unsigned long usable_startpfn = PFN_DOWN(r->base);
			zone_movable_pfn[nid] = zone_movable_pfn[nid] ? min(usable_startpfn, zone_movable_pfn[nid])
								       : usable_startpfn;
		}
		goto align;
	}

	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;

		for_each_memblock(memory, r) {
			if (region_is_mirror(r))
				continue;
			int nid = r->nid;
			if (static_cast<unsigned int>(nid) >= MAX_NUMNODES)
				continue;
			unsigned long usable_startpfn = region_base_pfn(r);
			if (usable_startpfn < 0x100000) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			zone_movable_pfn[nid] = zone_movable_pfn[nid] ? min(usable_startpfn, zone_movable_pfn[nid])
								       : usable_startpfn;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto align;
	}

	if (required_kernelcore_percent)
		required_kernelcore = (totalpages * 100 * required_kernelcore_percent) / 10000UL;
	if (required_movablecore_percent)
		required_movablecore = (totalpages * 100 * required_movablecore_percent) / 10000UL;

	if (required_movablecore) {
		required_movablecore = ALIGN(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		required_kernelcore = max(required_kernelcore, totalpages - required_movablecore);
	}

	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	spread_kernelcore(arch_zone_lowest_possible_pfn[movable_zone]);

align:
	for (int nid = 0; nid < MAX_NUMNODES; nid++) {
		unsigned long start_pfn, end_pfn;

		zone_movable_pfn[nid] = ALIGN(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
		get_pfn_range_for_nid(static_cast<unsigned int>(nid), &start_pfn, &end_pfn);
		if (zone_movable_pfn[nid] >= end_pfn)
			zone_movable_pfn[nid] = 0;
	}
out:
	node_states[N_MEMORY] = saved_node_state;
}

/* ----------------------------------------------------------- zone spans */

extern "C" void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					       unsigned long node_end_pfn, unsigned long *zone_start_pfn,
					       unsigned long *zone_end_pfn)
{
	(void)node_start_pfn;
	unsigned long movable_start = zone_movable_pfn[nid];

	if (!movable_start)
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = movable_start;
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < movable_start && *zone_end_pfn > movable_start) {
		*zone_end_pfn = movable_start;
	} else if (*zone_start_pfn >= movable_start) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

/* The part of the node's range the zone's limits and ZONE_MOVABLE leave to the zone. */
static void zone_range_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
			       unsigned long node_end_pfn, unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];

	*zone_start_pfn = clamp_pfn(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp_pfn(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn, zone_start_pfn,
					   zone_end_pfn);
}

static unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
						unsigned long node_end_pfn, unsigned long *zone_start_pfn,
						unsigned long *zone_end_pfn)
{
	*zone_start_pfn = *zone_end_pfn = 0;
	if (!node_start_pfn && !node_end_pfn)
		return 0;

	zone_range_in_node(nid, zone_type, node_start_pfn, node_end_pfn, zone_start_pfn, zone_end_pfn);
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					       unsigned long node_end_pfn)
{
	if (!node_start_pfn && !node_end_pfn)
		return 0;

	unsigned long zone_start_pfn, zone_end_pfn;
	zone_range_in_node(nid, zone_type, node_start_pfn, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
	if (zone_end_pfn <= zone_start_pfn)
		return 0;

	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	// With "mirror", mirrored memory belongs to the kernel zones and the
	// rest to ZONE_MOVABLE: what the other holds counts as a hole.
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		struct memblock_region *r;

		for_each_memblock(memory, r) {
			unsigned long start_pfn = clamp_pfn(region_base_pfn(r), zone_start_pfn, zone_end_pfn);
			unsigned long end_pfn = clamp_pfn(region_end_pfn(r), zone_start_pfn, zone_end_pfn);

			if (zone_type == ZONE_MOVABLE && region_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !region_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
			       unsigned long node_end_pfn)
{
	unsigned long totalpages = 0, realtotalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn, zone_end_pfn;

		unsigned long size = zone_spanned_pages_in_node(pgdat->node_id, static_cast<unsigned long>(i),
								node_start_pfn, node_end_pfn, &zone_start_pfn,
								&zone_end_pfn);
		unsigned long absent = zone_absent_pages_in_node(pgdat->node_id, static_cast<unsigned long>(i),
								 node_start_pfn, node_end_pfn);
		unsigned long real_size = size - min(absent, size);

		zone->zone_start_pfn = size ? zone_start_pfn : 0;
		zone->spanned_pages = size;
		zone->present_pages = real_size;
		totalpages += size;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

/*
 * Pages the memory map of a zone costs. A zone with large holes only
 * needs descriptors for what is present.
 */
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
	unsigned long pages = spanned_pages;

	if (spanned_pages > present_pages + (present_pages >> 4))
		pages = present_pages;
	return PAGE_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

/* ------------------------------------------------------ page descriptors */

extern "C" void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
	(void)pfn;
	memset(page, 0, sizeof(*page));
	set_page_links(page, static_cast<enum zone_type>(zone), nid);
	page_cpupid_reset_last(page);
	set_page_count(page, 1);
	page_mapcount_reset(page);
	INIT_LIST_HEAD(&page->lru);
}

/*
 * With "mirror", ZONE_MOVABLE holds only memory that is not mirrored:
 * skips pfn past a mirrored region. The region last looked at is
 * remembered, as the walk goes upwards.
 */
static bool overlap_memmap_init(unsigned long zone, unsigned long *pfn)
{
	static unsigned long last_region;

	if (!mirrored_kernelcore || zone != ZONE_MOVABLE)
		return false;

	struct memblock_type *type = &memblock.memory;
	if (last_region >= type->cnt || *pfn >= region_end_pfn(&type->regions[last_region])) {
		for (last_region = 0; last_region < type->cnt; last_region++) {
			if (*pfn < region_end_pfn(&type->regions[last_region]))
				break;
		}
		if (last_region >= type->cnt)
			return false;
	}
	const struct memblock_region *r = &type->regions[last_region];
	if (*pfn >= region_base_pfn(r) && region_is_mirror(r)) {
		*pfn = region_end_pfn(r);
		return true;
	}
	return false;
}

extern "C" void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
			     unsigned long zone_end_pfn, int context, struct vmem_altmap *altmap,
			     int migratetype)
{
	(void)zone_end_pfn;
	(void)altmap;
	unsigned long end_pfn = start_pfn + size;

	if (!size)
		return;
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
		if (context == MEMINIT_EARLY && overlap_memmap_init(zone, &pfn))
			continue;

		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		// Hot-added pages stay reserved until they are onlined.
		if (context == MEMINIT_HOTPLUG)
			__SetPageReserved(page);
		if (IS_ALIGNED(pfn, pageblock_nr_pages)) {
			set_pageblock_migratetype(page, migratetype);
			cond_resched();
		}
		pfn++;
	}
}

static void memmap_init(unsigned long size, int nid, unsigned long zone, unsigned long range_start_pfn)
{
	unsigned long range_end_pfn = range_start_pfn + size;
	unsigned long start_pfn, end_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp_pfn(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp_pfn(end_pfn, range_start_pfn, range_end_pfn);
		if (end_pfn > start_pfn)
			memmap_init_zone(end_pfn - start_pfn, nid, zone, start_pfn, range_end_pfn, MEMINIT_EARLY,
					 nullptr, MIGRATE_MOVABLE);
	}
}

/*
 * Holes inside a pageblock that has memory still get descriptors, so that
 * walkers over a whole pageblock find sane, reserved pages there.
 */
static unsigned long init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
	unsigned long pgcnt = 0;

	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages))) {
			pfn = ALIGN_DOWN(pfn, pageblock_nr_pages) + pageblock_nr_pages - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, static_cast<unsigned long>(zone), node);
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}
	return pgcnt;
}

static void init_unavailable_mem(void)
{
	phys_addr_t prev_end = 0;
	unsigned long pgcnt = 0;
	struct memblock_region *r;

	for_each_memblock(memory, r) {
		if (!r->size)
			continue;
		if (prev_end < r->base)
			pgcnt += init_unavailable_range(PFN_DOWN(prev_end), PFN_UP(r->base), 0, 0);
		prev_end = r->base + r->size;
	}
	pgcnt += init_unavailable_range(PFN_DOWN(prev_end), ALIGN(max_pfn, PAGES_PER_SECTION), 0, 0);
	if (pgcnt)
		pr_info("Zeroed struct page in unavailable ranges: %lld pages", static_cast<long long>(pgcnt));
}

extern "C" void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
	// end is the region's last byte: its frame is reserved too, even when
	// that byte is the first of its frame.
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_DOWN(end) + 1;

	for (; start_pfn < end_pfn; start_pfn++) {
		if (!pfn_valid(start_pfn))
			continue;
		struct page *page = pfn_to_page(start_pfn);

		// A stale lru.next with bit 0 set would make the page look like a tail.
		INIT_LIST_HEAD(&page->lru);
		__SetPageReserved(page);
	}
}

extern "C" void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order)
{
	(void)pfn;
	__free_pages_core(page, order);
}

/* -------------------------------------------------------------- one node */

static void pgdat_init_internals(struct pglist_data *pgdat)
{
	spin_lock_init(&pgdat->node_size_lock);
	INIT_LIST_HEAD(&pgdat->deferred_split_queue);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	for (auto &wq : pgdat->reclaim_wait)
		init_waitqueue_head(&wq);
	// PENDING(mm-debug): the node's page-extension data (page extensions).
	for (auto &list : pgdat->__lruvec.lists)
		INIT_LIST_HEAD(&list);
	pgdat->per_cpu_nodestats = &boot_nodestats;
}

static void zone_init_internals(struct zone *zone, enum zone_type idx, int nid, unsigned long remaining_pages)
{
	atomic_long_set(&zone->managed_pages, static_cast<long>(remaining_pages));
	zone->node = nid;
	zone->name = zone_names[idx];
	zone->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&zone->lock);
	seqlock_init(&zone->span_seqlock);
	zone_pcp_init(zone);
}

static void zone_init_free_lists(struct zone *zone)
	__no_lock_check("the zone holds no pages: nothing takes from or frees to its lists before this returns")
{
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		for (auto &list : zone->free_area[order].free_list)
			INIT_LIST_HEAD(&list);
		zone->free_area[order].nr_free = 0;
	}
}

extern "C" void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
	(void)size;
	struct pglist_data *pgdat = zone->zone_pgdat;
	int zone_idx_plus_one = zone_idx(zone) + 1;

	if (zone_idx_plus_one > pgdat->nr_zones)
		pgdat->nr_zones = zone_idx_plus_one;
	zone->zone_start_pfn = zone_start_pfn;
	// PENDING(mm-debug): the "mminit::memmap_init" trace line above mm-init log
	// level 2 (memory-initialisation checks).
	zone_init_free_lists(zone);
	zone->initialized = 1;
}

/* Sizes the zones' usable pages, initialises them and their descriptors. */
static void free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	pgdat_init_internals(pgdat);
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;
		unsigned long freesize = zone->present_pages;
		unsigned long memmap_pages = calc_memmap_size(size, freesize);

		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
		} else {
			pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
		}
		if (j == 0 && freesize > dma_reserve) {
			freesize -= dma_reserve;
			pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}
		nr_kernel_pages += freesize;
		nr_all_pages += freesize;

		// An estimate: memblock_free_all counts what is really freed.
		zone_init_internals(zone, static_cast<enum zone_type>(j), nid, freesize);
		if (!size)
			continue;
		set_pageblock_order();
		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
		memmap_init(size, nid, static_cast<unsigned long>(j), zone->zone_start_pfn);
	}
}

extern "C" void free_area_init_node(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;

	WARN_ON(pgdat->nr_zones || pgdat->kswapd_highest_zoneidx);

	get_pfn_range_for_nid(static_cast<unsigned int>(nid), &start_pfn, &end_pfn);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;
	pgdat->per_cpu_nodestats = nullptr;
	if (start_pfn != end_pfn)
		pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid,
			static_cast<unsigned long long>(PFN_PHYS(start_pfn)),
			static_cast<unsigned long long>(end_pfn ? PFN_PHYS(end_pfn) - 1 : 0));
	else
		pr_info("Initmem setup node %d as memoryless\n", nid);

	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	free_area_init_core(pgdat);
}

extern "C" void free_area_init_memoryless_node(int nid)
{
	free_area_init_node(nid);
}

/* A node has normal memory when one of its kernel zones has pages. */
static void check_for_memory(struct pglist_data *pgdat, int nid)
{
	for (int zone_type = 0; zone_type < ZONE_MOVABLE; zone_type++) {
		if (populated_zone(&pgdat->node_zones[zone_type])) {
			node_set_state(nid, N_NORMAL_MEMORY);
			return;
		}
	}
}

/* Each zone type's range over all nodes; the lowest starts at the first frame of memory. */
void set_zone_ranges(const unsigned long *max_zone_pfn)
{
	unsigned long start_pfn = find_min_pfn_with_active_regions();

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
		if (zone == ZONE_MOVABLE)
			continue;
		unsigned long end_pfn = max(max_zone_pfn[zone], start_pfn);
		arch_zone_lowest_possible_pfn[zone] = start_pfn;
		arch_zone_highest_possible_pfn[zone] = end_pfn;
		start_pfn = end_pfn;
	}
}

void print_zone_ranges(void)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	pr_info("Zone ranges:\n");
	for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
		if (zone == ZONE_MOVABLE)
			continue;
		if (arch_zone_lowest_possible_pfn[zone] == arch_zone_highest_possible_pfn[zone])
			pr_info("  %-8s empty\n", zone_names[zone]);
		else
			pr_info("  %-8s [mem %#018llx-%#018llx]\n", zone_names[zone],
				static_cast<unsigned long long>(PFN_PHYS(arch_zone_lowest_possible_pfn[zone])),
				static_cast<unsigned long long>(PFN_PHYS(arch_zone_highest_possible_pfn[zone]) - 1));
	}

	pr_info("Movable zone start for each node\n");
	for (nid = 0; nid < MAX_NUMNODES; nid++) {
		if (zone_movable_pfn[nid])
			pr_info("  Node %d: %#018llx\n", nid,
				static_cast<unsigned long long>(PFN_PHYS(zone_movable_pfn[nid])));
	}

	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", nid,
			static_cast<unsigned long long>(PFN_PHYS(start_pfn)),
			static_cast<unsigned long long>(PFN_PHYS(end_pfn) - 1));
}

extern "C" void __init free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	set_zone_ranges(max_zone_pfn);
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();
	print_zone_ranges();

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		subsection_map_init(start_pfn, end_pfn - start_pfn);

	// PENDING(mm-debug): mminit_verify_pageflags_layout (memory-initialisation
	// checks); the layout is fixed by the static_asserts of the page flags.
	setup_nr_node_ids();
	init_unavailable_mem();

	for_each_node(nid) {
		struct pglist_data *pgdat;

		if (node_online(nid)) {
			pgdat = NODE_DATA(nid);
			free_area_init_node(nid);
		} else {
			pr_info("Initializing node %d as memoryless\n", nid);
			pgdat = static_cast<struct pglist_data *>(memblock_alloc(sizeof(*pgdat), 64));
			if (!pgdat) {
				pr_err("Cannot allocate %zuB for node %d.\n", sizeof(*pgdat), nid);
				continue;
			}
			node_data[nid] = pgdat;
			free_area_init_memoryless_node(nid);
		}
		if (pgdat->node_present_pages)
			node_set_state(nid, N_MEMORY);
		check_for_memory(pgdat, nid);
	}
}

/* ------------------------------------------------------------- zonelists */

static void check_highest_zone(enum zone_type k)
{
	if (k > policy_zone && k != ZONE_MOVABLE)
		policy_zone = k;
}

extern "C" int build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs)
{
	int nr_zones = 0;

	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;

		if (!populated_zone(zone))
			continue;
		zonerefs[nr_zones].zone = zone;
		zonerefs[nr_zones].zone_idx = zone_idx(zone);
		nr_zones++;
		check_highest_zone(static_cast<enum zone_type>(zone_type));
	}
	return nr_zones;
}

/*
 * The best node not yet used, for node's fallback list: nearest first,
 * then higher node numbers and nodes without CPUs, then the least loaded.
 */
static int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int n, best_node = NUMA_NO_NODE;
	int min_val = 0x7fffffff;

	if (!node_isset(node, *used_node_mask)) {
		node_set(node, *used_node_mask);
		return node;
	}

	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;
		int val = node_distance(node, n);
		val += n < node;
		if (!cpumask_empty(cpumask_of_node(n)))
			val += 1;
		val *= static_cast<int>(nr_online_nodes) * MAX_NUMNODES;
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

extern "C" void build_zonelists(struct pglist_data *pgdat)
{
	nodemask_t used_mask = NODE_MASK_NONE;
	int local_node = pgdat->node_id, prev_node = local_node;
	int load = static_cast<int>(nr_online_nodes);
	int node, nr_nodes = 0;

	memset(node_order, 0, sizeof(node_order));
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		// Equal-distance nodes rotate between the nodes that list them.
		if (node_distance(local_node, node) != node_distance(local_node, prev_node))
			node_load[node] += load;
		node_order[nr_nodes++] = node;
		prev_node = node;
		load--;
	}

	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	for (int i = 0; i < nr_nodes; i++)
		zonerefs += build_zonerefs_node(NODE_DATA(node_order[i]), zonerefs);
	zonerefs->zone = nullptr;
	zonerefs->zone_idx = 0;

	zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	zonerefs += build_zonerefs_node(pgdat, zonerefs);
	zonerefs->zone = nullptr;
	zonerefs->zone_idx = 0;
}

extern "C" void __build_all_zonelists(void *data)
{
	auto *self = static_cast<struct pglist_data *>(data);
	unsigned long flags;
	int nid;

	// An allocation from an interrupt or from the console on this CPU
	// would spin on the odd sequence we hold.
	local_irq_save(flags);
	write_seqlock(&zonelist_update_seq);
	__printk_safe_enter();

	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
	} else {
		for_each_online_node(nid)
			build_zonelists(NODE_DATA(nid));
	}

	__printk_safe_exit();
	write_sequnlock(&zonelist_update_seq);
	local_irq_restore(flags);
}

extern "C" void __init build_all_zonelists_init(void)
{
	unsigned int cpu;

	__build_all_zonelists(nullptr);
	// Every CPU starts on the boot lists; its own come with per-CPU areas.
	for_each_possible_cpu(cpu)
		pageset_init(&per_cpu(boot_pageset, cpu));
	// PENDING(mm-debug): mminit_verify_zonelist (memory-initialisation checks).
	// PENDING(cgroup): the current task's allowed nodes (cpusets).
}

extern "C" void build_all_zonelists(pg_data_t *pgdat)
{
	if (system_state == SYSTEM_BOOTING)
		build_all_zonelists_init();
	else
		__build_all_zonelists(pgdat);

	vm_total_pages = nr_free_pagecache_pages();
	// Too few pages to keep the migrate types' pageblocks apart.
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", nr_online_nodes,
		page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

/* ----------------------------------------------------- start-up stages */

extern "C" void __init page_alloc_init(void)
{
	// A dead CPU's per-CPU pages and counter deltas would otherwise be stranded.
	int ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:dead", nullptr,
					    page_alloc_cpu_dead);
	WARN_ON(ret < 0);
}

extern "C" void __init page_alloc_init_late(void)
{
	struct zone *zone;

	// PENDING(mm-debug): shuffling each node's free lists (free-list shuffling, off).
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}

/* Takes part [pos, pos + adj) out of size when it lies inside [start, end). */
static void adj_init_size(const char *start, const char *end, unsigned long *size, const char *pos,
			  unsigned long adj)
{
	if (start <= pos && pos < end && *size > adj)
		*size -= adj;
}

extern "C" void __init mem_init_print_info(const char *str)
{
	unsigned long physpages = 0;
	struct pglist_data *pgdat;

	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;

	unsigned long codesize = static_cast<unsigned long>(_etext - _stext);
	unsigned long datasize = static_cast<unsigned long>(_edata - _sdata);
	unsigned long rosize = static_cast<unsigned long>(__end_rodata - __start_rodata);
	unsigned long bss_size = static_cast<unsigned long>(__bss_stop - __bss_start);
	unsigned long init_data_size = static_cast<unsigned long>(__init_end - __init_begin);
	unsigned long init_code_size = static_cast<unsigned long>(__inittext_end - __inittext_begin);

	// Parts that the linker nests inside others are counted once.
	adj_init_size(__init_begin, __init_end, &init_data_size, __inittext_begin, init_code_size);
	adj_init_size(_stext, _etext, &codesize, __inittext_begin, init_code_size);
	adj_init_size(_sdata, _edata, &datasize, __init_begin, init_data_size);
	adj_init_size(_stext, _etext, &codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, &datasize, __start_rodata, rosize);

	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved%s%s)\n",
		global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
		codesize >> 10, datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10,
		bss_size >> 10, (physpages - totalram_pages() - totalcma_pages) << (PAGE_SHIFT - 10),
		totalcma_pages << (PAGE_SHIFT - 10), str ? ", " : "", str ? str : "");
}

/* ---------------------------------------------------- boot hash tables */

static unsigned int floor_log2(unsigned long v)
{
	return v ? 63U - static_cast<unsigned int>(__builtin_clzl(v)) : 0U;
}

unsigned int hash_table_log2(unsigned long bucketsize, unsigned long numentries, int scale, int flags,
			     unsigned int hash_shift, unsigned long low_limit, unsigned long high_limit)
{
	if (!numentries) {
		// Scale with memory: one entry per 2^scale bytes, fewer on big machines.
		numentries = ALIGN(nr_kernel_pages, (1UL << 20) >> PAGE_SHIFT);
		if (!high_limit) {
			for (unsigned long adapt = 1UL << 20; adapt < numentries; adapt <<= 2)
				scale++;
		}
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (flags & HASHTAB_SMALL) {
			WARN_ON(!(flags & HASHTAB_EARLY));
			if (!(numentries >> hash_shift))
				numentries = 1UL << hash_shift;
		} else if (numentries * bucketsize < PAGE_SIZE) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	if (numentries & (numentries - 1))
		numentries = 1UL << (floor_log2(numentries) + 1);

	// At most a sixteenth of memory, and 2^31 entries.
	unsigned long max_entries = high_limit ? high_limit : (nr_all_pages << PAGE_SHIFT >> 4) / bucketsize;
	max_entries = min(max_entries, 0x80000000UL);
	numentries = max(numentries, low_limit);
	numentries = min(numentries, max_entries);
	return floor_log2(numentries);
}

bool hash_table_in_vmalloc(unsigned long size, int flags)
{
	return !(flags & HASHTAB_EARLY) && (get_order(size) >= MAX_ORDER || hashdist);
}

extern "C" void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
						 unsigned long numentries, int scale, int flags,
						 unsigned int *_hash_shift, unsigned int *_hash_mask,
						 unsigned long low_limit, unsigned long high_limit)
{
	unsigned int log2qty = hash_table_log2(bucketsize, numentries, scale, flags,
					       _hash_shift ? *_hash_shift : 0, low_limit, high_limit);
	gfp_t gfp_flags = (flags & HASHTAB_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	unsigned long size;
	void *table = nullptr;
	bool virt;

	// At least one try: a table of exactly one page is still a table. A
	// retry needs at least two entries to halve.
	do {
		virt = false;
		size = bucketsize << log2qty;
		if (flags & HASHTAB_EARLY) {
			if (flags & HASHTAB_ZERO)
				table = memblock_alloc(size, 64);
			else
				table = memblock_alloc_try_nid_raw(size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
								   NUMA_NO_NODE);
		} else if (hash_table_in_vmalloc(size, flags)) {
			table = __vmalloc(size, gfp_flags, KERNEL_RW_PROT);
			virt = true;
		} else {
			// Whole orders: alloc_pages_exact, which would give back the
			// pages past size, is not built.
			table = reinterpret_cast<void *>(__get_free_pages(gfp_flags, get_order(size)));
		}
	} while (!table && size > PAGE_SIZE && log2qty-- > 1);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
		static_cast<int>(floor_log2(size)) - PAGE_SHIFT, size, virt ? "vmalloc" : "linear");
	if (_hash_shift)
		*_hash_shift = log2qty;
	if (_hash_mask)
		*_hash_mask = (1U << log2qty) - 1;
	return table;
}

/* ----------------------------------------------------------- boot options */

extern "C" int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	char *endptr;

	if (!p)
		return -EINVAL;

	unsigned long long coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		WARN_ON(coremem > 100);
		*percent = static_cast<unsigned long>(coremem);
	} else {
		coremem = memparse(p, &p);
		*core = static_cast<unsigned long>(coremem >> PAGE_SHIFT);
		*percent = 0;
	}
	return 0;
}

extern "C" int __init cmdline_parse_kernelcore(char *p)
{
	if (p && parse_option_str(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

extern "C" int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

/* A value that does not parse leaves the setting as it was. */
static int __init parse_early_bool(char *buf, bool *setting)
{
	bool result;
	int ret = kstrtobool(buf, &result);

	if (!ret)
		*setting = result;
	return ret;
}

extern "C" int __init early_init_on_alloc(char *buf)
{
	return parse_early_bool(buf, &_init_on_alloc_enabled_early);
}
early_param("init_on_alloc", early_init_on_alloc);

extern "C" int __init early_init_on_free(char *buf)
{
	return parse_early_bool(buf, &_init_on_free_enabled_early);
}
early_param("init_on_free", early_init_on_free);

/* Only the node order exists: "default" and "node" are accepted, the rest ignored with a warning. */
extern "C" int __init setup_numa_zonelist_order(char *s)
{
	if (!s)
		return 0;
	return __parse_numa_zonelist_order(s);
}
early_param("numa_zonelist_order", setup_numa_zonelist_order);

extern "C" int __init set_hashdist(char *str)
{
	if (!str)
		return 0;
	hashdist = static_cast<int>(simple_strtoul(str, &str, 0));
	return 1;
}
__setup("hashdist=", set_hashdist);

extern "C" void __init init_mem_debugging_and_hardening(void)
{
	// PENDING(mm-debug): page poisoning (off), which takes precedence
	// over both switches with the "mem auto-init: CONFIG_PAGE_POISONING
	// is on" messages; it is never requested while it does not exist.
	if (_init_on_alloc_enabled_early)
		init_on_alloc = true;
	if (_init_on_free_enabled_early)
		init_on_free = true;
}

/* ------------------------------------------------- committed-memory batch */

extern "C" void mm_compute_batch(void)
{
	unsigned long nr = max(1U, cpumask_weight(cpu_present_mask));
	long batch = max(32L, static_cast<long>(2 * nr));
	unsigned long memsized_batch = min(totalram_pages() / nr / 256, static_cast<unsigned long>(0x7fffffff));

	vm_committed_as_batch = static_cast<int>(max(static_cast<long>(memsized_batch), batch));
}

/* Memory-notifier actions that change the amount of RAM. */
#define MEM_ONLINE (1UL << 0)
#define MEM_OFFLINE (1UL << 2)

extern "C" int mm_compute_batch_notifier(struct notifier_block *self, unsigned long action, void *arg)
{
	(void)self;
	(void)arg;
	if (action == MEM_ONLINE || action == MEM_OFFLINE)
		mm_compute_batch();
	return NOTIFY_OK;
}

static int __init mm_compute_batch_init(void)
{
	mm_compute_batch();
	// PENDING(memhotplug): registering mm_compute_batch_notifier on the memory
	// notifier chain (memory hot-plug): no memory comes or goes before.
	return 0;
}
device_initcall(mm_compute_batch_init);

extern "C" int __init init_reserve_notifier(void)
{
	// PENDING(memhotplug): the mmap reserves' memory notifier (address-space reserves
	// and the memory notifier chain); neither exists, so nothing is
	// registered and nothing is reported.
	return 0;
}
subsys_initcall(init_reserve_notifier);
