/*
 * Zone and memory-map initialisation: zone ranges and spans on hand-made
 * boot-memory layouts, where the movable zone starts, the memory-map
 * cost, the option parsers, the hash-table sizing, and what the boot
 * built on this machine.
 */
#include "../internal.h"
#include "memblock_fixture.h"
#include "page_test_helpers.h"

#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/ktest.h>
#include <tovek/vmalloc.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/notifier.h>
#include <tovek/pfn.h>
#include <tovek/string.h>
#include <asm/memory.h>
#include <asm/sections.h>

#define G_PAGES (1UL << (30 - PAGE_SHIFT))

/*
 * The zone-placement state of one test: the boot's ranges, movable starts,
 * options and node states are put back at scope end.
 */
class scoped_zone_layout {
public:
	scoped_zone_layout()
		: low_(arch_zone_lowest_possible_pfn), high_(arch_zone_highest_possible_pfn),
		  movable_(zone_movable_pfn), states_(node_states), kc_(required_kernelcore, 0),
		  kcp_(required_kernelcore_percent, 0), mc_(required_movablecore, 0),
		  mcp_(required_movablecore_percent, 0), mirror_(mirrored_kernelcore, false),
		  movable_zone_(movable_zone)
	{
		memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	}

	/* DMA32 ends at dma32_end, Normal at normal_end (frames). */
	void zones(unsigned long dma32_end, unsigned long normal_end)
	{
		unsigned long max_zone_pfn[MAX_NR_ZONES] = { dma32_end, normal_end, 0 };
		set_zone_ranges(max_zone_pfn);
	}

	scoped_zone_layout(const scoped_zone_layout &) = delete;
	scoped_zone_layout &operator=(const scoped_zone_layout &) = delete;

private:
	scoped_restore<unsigned long[MAX_NR_ZONES]> low_, high_;
	scoped_restore<unsigned long[MAX_NUMNODES]> movable_;
	scoped_restore<nodemask_t[NR_NODE_STATES]> states_;
	scoped_restore<unsigned long> kc_, kcp_, mc_, mcp_;
	scoped_restore<bool> mirror_;
	scoped_restore<int> movable_zone_;
};

struct pfn_range {
	unsigned long start, end;
};

struct zone_span {
	unsigned long start, spanned, present;
};

static const struct {
	const char *name;
	struct pfn_range mem[2];
	unsigned long dma32_end, normal_end, movable_start;
	struct zone_span zone[MAX_NR_ZONES];
} span_cases[] = {
	{ "2 GB at 1 GB", { { G_PAGES, 3 * G_PAGES } }, 4 * G_PAGES, 3 * G_PAGES, 0,
	  { { G_PAGES, 2 * G_PAGES, 2 * G_PAGES }, { 0, 0, 0 }, { 0, 0, 0 } } },
	{ "4 GB at 1 GB", { { G_PAGES, 5 * G_PAGES } }, 4 * G_PAGES, 5 * G_PAGES, 0,
	  { { G_PAGES, 3 * G_PAGES, 3 * G_PAGES }, { 4 * G_PAGES, G_PAGES, G_PAGES }, { 0, 0, 0 } } },
	// A hole inside a zone is spanned but not present.
	{ "hole in DMA32", { { G_PAGES, 2 * G_PAGES }, { 3 * G_PAGES, 5 * G_PAGES } }, 4 * G_PAGES,
	  5 * G_PAGES, 0,
	  { { G_PAGES, 3 * G_PAGES, 2 * G_PAGES }, { 4 * G_PAGES, G_PAGES, G_PAGES }, { 0, 0, 0 } } },
	// Memory above the DMA32 limit only: the DMA32 range is empty.
	{ "above DMA32", { { 8 * G_PAGES, 12 * G_PAGES } }, 4 * G_PAGES, 12 * G_PAGES, 0,
	  { { 0, 0, 0 }, { 8 * G_PAGES, 4 * G_PAGES, 4 * G_PAGES }, { 0, 0, 0 } } },
	// The movable zone cuts Normal short and runs to the end of memory.
	{ "movable inside Normal", { { G_PAGES, 8 * G_PAGES } }, 4 * G_PAGES, 8 * G_PAGES, 6 * G_PAGES,
	  { { G_PAGES, 3 * G_PAGES, 3 * G_PAGES }, { 4 * G_PAGES, 2 * G_PAGES, 2 * G_PAGES },
	    { 6 * G_PAGES, 2 * G_PAGES, 2 * G_PAGES } } },
	// A movable start in DMA32 leaves Normal empty.
	{ "movable inside DMA32", { { G_PAGES, 8 * G_PAGES } }, 4 * G_PAGES, 8 * G_PAGES, 2 * G_PAGES,
	  { { G_PAGES, G_PAGES, G_PAGES }, { 0, 0, 0 }, { 2 * G_PAGES, 6 * G_PAGES, 6 * G_PAGES } } },
};

KTEST_TABLE(mm_init, zone_spans_and_present_pages, span_cases, c)
{
	scoped_memblock m;
	scoped_zone_layout z;
	static struct pglist_data pgdat;

	for (const auto &r : c.mem)
		if (r.end)
			memblock_add_node(PFN_PHYS(r.start), PFN_PHYS(r.end - r.start), 0);
	z.zones(c.dma32_end, c.normal_end);
	movable_zone = ZONE_NORMAL;
	zone_movable_pfn[0] = c.movable_start;

	memset(&pgdat, 0, sizeof(pgdat));
	unsigned long start, end;
	get_pfn_range_for_nid(0, &start, &end);
	calculate_node_totalpages(&pgdat, start, end);

	unsigned long spanned = 0, present = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		EXPECT_EQ(pgdat.node_zones[i].zone_start_pfn, c.zone[i].start);
		EXPECT_EQ(pgdat.node_zones[i].spanned_pages, c.zone[i].spanned);
		EXPECT_EQ(pgdat.node_zones[i].present_pages, c.zone[i].present);
		spanned += c.zone[i].spanned;
		present += c.zone[i].present;
	}
	EXPECT_EQ(pgdat.node_spanned_pages, spanned);
	EXPECT_EQ(pgdat.node_present_pages, present);
}

KTEST(mm_init, zone_ranges_report_empty_dma32)
{
	scoped_memblock m;
	scoped_zone_layout z;

	memblock_add_node(8 * G_PAGES << PAGE_SHIFT, 4 * G_PAGES << PAGE_SHIFT, 0);
	z.zones(4 * G_PAGES, 12 * G_PAGES);
	ktest_capture_start();
	print_zone_ranges();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("  DMA32    empty\n"), 1);
	EXPECT_EQ(ktest_capture_count("  Normal   [mem 0x0000000200000000-0x00000002ffffffff]\n"), 1);
	EXPECT_EQ(ktest_capture_count("  node   0: [mem 0x0000000200000000-0x00000002ffffffff]\n"), 1);
}

KTEST(mm_init, absent_pages_count_only_this_node)
{
	scoped_memblock m;

	memblock_add_node(PFN_PHYS(G_PAGES), PFN_PHYS(G_PAGES), 0);
	memblock_add_node(PFN_PHYS(3 * G_PAGES), PFN_PHYS(G_PAGES), 1);
	EXPECT_EQ(__absent_pages_in_range(0, G_PAGES, 4 * G_PAGES), 2 * G_PAGES);
	EXPECT_EQ(__absent_pages_in_range(1, G_PAGES, 4 * G_PAGES), 2 * G_PAGES);
	EXPECT_EQ(absent_pages_in_range(G_PAGES, 4 * G_PAGES), G_PAGES);
	EXPECT_EQ(find_min_pfn_with_active_regions(), G_PAGES);
}

/* 4,000,000 frames from frame 0; DMA32 is the first 4 GB. */
#define BIG_NODE 4000000UL

static const struct {
	const char *name;
	const char *kernelcore, *movablecore;
	struct pfn_range mem[2];
	unsigned long movable_start[2];
} movable_cases[] = {
	// A quarter kept: 1,000,000 frames, rounded up to a pageblock.
	{ "kernelcore 25%", "25%", nullptr, { { 0, BIG_NODE } }, { 1007616, 0 } },
	// DMA32 alone holds more than the share: all of Normal can move.
	{ "kernelcore inside DMA32", "1%", nullptr, { { 0, BIG_NODE } }, { 4 * G_PAGES, 0 } },
	// Half for the movable zone, rounded up to a pageblock, the rest kept.
	{ "movablecore 50%", nullptr, "50%", { { 0, BIG_NODE } }, { 1998848, 0 } },
	{ "movablecore all memory", nullptr, "300G", { { 0, BIG_NODE } }, { 0, 0 } },
	{ "kernelcore all memory", "250G", nullptr, { { 0, BIG_NODE } }, { 0, 0 } },
	// Each node keeps its share.
	{ "two nodes, kernelcore 50%", "50%", nullptr, { { 0, BIG_NODE / 2 }, { BIG_NODE / 2, BIG_NODE } },
	  { 1007616, 3006464 } },
};

KTEST_TABLE(mm_init, movable_zone_start, movable_cases, c)
{
	scoped_memblock m;
	scoped_zone_layout z;
	char buf[16];

	for (int nid = 0; nid < 2; nid++)
		if (c.mem[nid].end)
			memblock_add_node(PFN_PHYS(c.mem[nid].start), PFN_PHYS(c.mem[nid].end - c.mem[nid].start),
					  nid);
	z.zones(4 * G_PAGES, BIG_NODE);
	if (c.kernelcore) {
		strscpy(buf, c.kernelcore, sizeof(buf));
		EXPECT_EQ(cmdline_parse_kernelcore(buf), 0);
	}
	if (c.movablecore) {
		strscpy(buf, c.movablecore, sizeof(buf));
		EXPECT_EQ(cmdline_parse_movablecore(buf), 0);
	}
	find_zone_movable_pfns_for_nodes();
	EXPECT_EQ(movable_zone, ZONE_NORMAL);
	for (int nid = 0; nid < 2; nid++)
		EXPECT_EQ(zone_movable_pfn[nid], c.movable_start[nid]);
	// The computation marks nodes as having memory only while it runs.
	EXPECT_FALSE(node_state(1, N_MEMORY));
}

KTEST(mm_init, kernelcore_mirror_without_mirrored_memory_warns)
{
	scoped_memblock m;
	scoped_zone_layout z;
	char buf[] = "mirror";

	memblock_add_node(0, PFN_PHYS(BIG_NODE), 0);
	z.zones(4 * G_PAGES, BIG_NODE);
	EXPECT_EQ(cmdline_parse_kernelcore(buf), 0);
	EXPECT_TRUE(mirrored_kernelcore);
	ktest_capture_start();
	find_zone_movable_pfns_for_nodes();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("This configuration results in unmirrored kernel memory."), 1);
	EXPECT_EQ(zone_movable_pfn[0], 0UL);
}

static const struct {
	const char *in;
	int ret;
	unsigned long core, percent;
} core_cases[] = {
	{ nullptr, -EINVAL, 7, 7 },
	{ "25%", 0, 7, 25 },
	{ "0x10%", 0, 7, 16 },
	// A size clears an earlier percentage.
	{ "1G", 0, G_PAGES, 0 },
	{ "512M", 0, G_PAGES / 2, 0 },
	{ "100000", 0, 1, 0 },
};

KTEST_TABLE(mm_init, cmdline_parse_core_values, core_cases, c)
{
	unsigned long core = 7, percent = 7;
	char buf[16];
	char *p = nullptr;

	if (c.in) {
		strscpy(buf, c.in, sizeof(buf));
		p = buf;
	}
	EXPECT_EQ(cmdline_parse_core(p, &core, &percent), c.ret);
	EXPECT_EQ(core, c.core);
	EXPECT_EQ(percent, c.percent);
}

static const struct {
	unsigned long spanned, present, pages;
} memmap_cases[] = {
	// A sparse zone is costed on what is present.
	{ 2000000, 1000000, 977 },
	{ 1000000, 1000000, 977 },
	// Up to a sixteenth of holes is costed on the span.
	{ 1062500, 1000000, 1038 },
	{ 1062501, 1000000, 977 },
	{ 0, 0, 0 },
};

KTEST_TABLE(mm_init, memmap_cost, memmap_cases, c)
{
	EXPECT_EQ(calc_memmap_size(c.spanned, c.present), c.pages);
}

static const struct {
	const char *name;
	struct pfn_range mem[2];
	int nid[2];
	unsigned long alignment;
} alignment_cases[] = {
	{ "one node", { { G_PAGES, 2 * G_PAGES }, { 3 * G_PAGES, 4 * G_PAGES } }, { 0, 0 }, 0 },
	{ "node 1 at 1 GB", { { 0, G_PAGES }, { G_PAGES, 2 * G_PAGES } }, { 0, 1 }, G_PAGES },
	// Node 0 ends well below node 1's boundary: the boundary is coarser.
	{ "node 1 at 5 GB", { { 0, G_PAGES }, { 5 * G_PAGES, 6 * G_PAGES } }, { 0, 1 }, 4 * G_PAGES },
};

KTEST_TABLE(mm_init, node_map_alignment, alignment_cases, c)
{
	scoped_memblock m;

	for (int i = 0; i < 2; i++)
		memblock_add_node(PFN_PHYS(c.mem[i].start), PFN_PHYS(c.mem[i].end - c.mem[i].start), c.nid[i]);
	EXPECT_EQ(node_map_pfn_alignment(), c.alignment);
}

KTEST(mm_init, early_pfn_to_nid_caches_the_range)
{
	scoped_memblock m;
	struct mminit_pfnnid_cache cache = {};

	memblock_add_node(PFN_PHYS(G_PAGES), PFN_PHYS(G_PAGES), 0);
	memblock_add_node(PFN_PHYS(4 * G_PAGES), PFN_PHYS(G_PAGES), 1);
	EXPECT_EQ(__early_pfn_to_nid(4 * G_PAGES + 5, &cache), 1);
	EXPECT_EQ(cache.last_start, 4 * G_PAGES);
	EXPECT_EQ(cache.last_end, 5 * G_PAGES);
	// Outside memory: no node, and the cache stays.
	EXPECT_EQ(__early_pfn_to_nid(3 * G_PAGES, &cache), NUMA_NO_NODE);
	EXPECT_EQ(cache.last_nid, 1);
	EXPECT_EQ(early_pfn_to_nid(3 * G_PAGES), first_online_node);
}

/* Hash-table sizing: nr_kernel_pages and nr_all_pages are the boot's, put back afterwards. */
static const struct {
	const char *name;
	unsigned long kernel_pages, all_pages;
	unsigned long bucketsize, numentries;
	int scale, flags;
	unsigned int shift;
	unsigned long low, high;
	unsigned int log2;
} hash_cases[] = {
	// One entry per 16 KB of 64 GB.
	{ "scaled by memory", 1048576, 1048576, 8, 0, 14, 0, 0, 0, 0, 22 },
	// Each factor of 4 above 64 GB halves the density once more.
	{ "large machine", 4194304, 4194304, 8, 0, 14, 0, 0, 0, 0, 23 },
	// At most a sixteenth of memory.
	{ "capped by memory", 1048576, 1024, 8, 0, 14, 0, 0, 0, 0, 19 },
	{ "at least one page", 16, 16, 8, 0, 30, 0, 0, 0, 0, 13 },
	{ "small table", 16, 16, 8, 0, 30, HASHTAB_SMALL | HASHTAB_EARLY, 4, 0, 0, 4 },
	{ "rounded up to a power of two", 0, 1048576, 16, 1000, 0, 0, 0, 0, 0, 10 },
	{ "low limit", 0, 1048576, 16, 1000, 0, 0, 0, 4096, 0, 12 },
	{ "high limit", 0, 1048576, 16, 1000, 0, 0, 0, 0, 512, 9 },
};

KTEST_TABLE(mm_init, hash_table_sizing, hash_cases, c)
{
	unsigned long saved_kernel = nr_kernel_pages, saved_all = nr_all_pages;

	nr_kernel_pages = c.kernel_pages;
	nr_all_pages = c.all_pages;
	EXPECT_EQ(hash_table_log2(c.bucketsize, c.numentries, c.scale, c.flags, c.shift, c.low, c.high), c.log2);
	nr_kernel_pages = saved_kernel;
	nr_all_pages = saved_all;
}

KTEST(mm_init, hash_table_placement)
{
	int saved = hashdist;

	hashdist = 1;
	EXPECT_TRUE(hash_table_in_vmalloc(8UL << 22, 0));
	EXPECT_FALSE(hash_table_in_vmalloc(8UL << 22, HASHTAB_EARLY));
	hashdist = 0;
	EXPECT_FALSE(hash_table_in_vmalloc(PAGE_SIZE << (MAX_ORDER - 1), 0));
	// More than the largest block cannot come from the page allocator.
	EXPECT_TRUE(hash_table_in_vmalloc(PAGE_SIZE << MAX_ORDER, 0));
	hashdist = saved;
}

KTEST(mm_init, hash_table_of_exactly_one_page_is_allocated)
{
	int saved = hashdist;
	unsigned int shift = 0, mask = 0;

	hashdist = 0;
	ktest_capture_start();
	auto *table = static_cast<unsigned long *>(
		alloc_large_system_hash("ktest", 64, 1024, 0, HASHTAB_ZERO, &shift, &mask, 0, 1024));
	ktest_capture_stop();
	hashdist = saved;

	ASSERT_TRUE(table != nullptr);
	EXPECT_EQ(shift, 10U);
	EXPECT_EQ(mask, 1023U);
	EXPECT_EQ(ktest_capture_count("ktest hash table entries: 1024 (order: 0, 65536 bytes, linear)\n"), 1);
	bool zeroed = true;
	for (unsigned long i = 0; i < PAGE_SIZE / sizeof(*table); i++)
		zeroed &= table[i] == 0;
	EXPECT_TRUE(zeroed);
	free_pages(reinterpret_cast<unsigned long>(table), 0);
}

/* With hashdist set a late table is virtually contiguous: it comes from vmalloc, zeroed. */
KTEST(mm_init, spread_hash_table_comes_from_vmalloc)
{
	int saved = hashdist;
	unsigned int shift = 0;

	hashdist = 1;
	ktest_capture_start();
	auto *table = static_cast<unsigned long *>(
		alloc_large_system_hash("ktest", 64, 4096, 0, HASHTAB_ZERO, &shift, nullptr, 0, 4096));
	ktest_capture_stop();
	hashdist = saved;

	ASSERT_TRUE(table != nullptr);
	EXPECT_TRUE(is_vmalloc_addr(table));
	EXPECT_EQ(ktest_capture_count("ktest hash table entries: 4096 (order: 2, 262144 bytes, vmalloc)\n"), 1);
	bool zeroed = true;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE / sizeof(*table); i++)
		zeroed &= table[i] == 0;
	EXPECT_TRUE(zeroed);
	vfree(table);
}

KTEST(mm_init, reserve_bootmem_region_covers_the_last_byte)
{
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	ASSERT_TRUE(page != nullptr);
	phys_addr_t base = page_to_phys(page);

	// A region whose last byte is the first byte of the third page.
	reserve_bootmem_region(base + 0x100, base + 2 * PAGE_SIZE);
	EXPECT_TRUE(PageReserved(page));
	EXPECT_TRUE(PageReserved(page + 1));
	EXPECT_TRUE(PageReserved(page + 2));
	EXPECT_FALSE(PageReserved(page + 3));
	for (int i = 0; i < 4; i++)
		__ClearPageReserved(page + i);
	__free_pages(page, 2);
}

/*
 * Memory that ends inside a pageblock: the frames after it up to the
 * block's end have sane, reserved descriptors for whole-block walkers.
 */
KTEST(mm_init, frames_past_memory_end_of_a_pageblock_are_reserved)
{
	unsigned long end = PFN_DOWN(memblock_end_of_DRAM());

	if (IS_ALIGNED(end, pageblock_nr_pages)) {
		ktest_skip(t, "memory ends on a pageblock boundary");
		return;
	}
	const unsigned long pfns[] = { end, ALIGN(end, pageblock_nr_pages) - 1 };
	for (unsigned long pfn : pfns) {
		const struct page *page = pfn_to_page(pfn);

		EXPECT_FALSE(pfn_valid(pfn));
		EXPECT_TRUE(PageReserved(page));
		EXPECT_EQ(page_zonenum(page), ZONE_DMA32);
		EXPECT_EQ(page_to_nid(page), 0);
		EXPECT_EQ(page_ref_count(page), 1);
	}
}

/* What free_area_init and build_all_zonelists made of this machine. */
KTEST(mm_init, boot_zones_and_descriptors)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	unsigned long start, end;

	get_pfn_range_for_nid(0, &start, &end);
	EXPECT_EQ(pgdat->node_start_pfn, start);
	EXPECT_EQ(pgdat->node_spanned_pages, end - start);
	EXPECT_TRUE(node_state(0, N_MEMORY));
	EXPECT_TRUE(node_state(0, N_NORMAL_MEMORY));
	EXPECT_EQ(nr_node_ids, 1U);

	int highest = -1, highest_kernel = -1;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];

		EXPECT_TRUE(zone->zone_pgdat == pgdat);
		EXPECT_STREQ(zone->name, zone_names[i]);
		if (!populated_zone(zone))
			continue;
		highest = i;
		if (i != ZONE_MOVABLE)
			highest_kernel = i;
		EXPECT_TRUE(zone->initialized);
		EXPECT_TRUE(zone->contiguous);
		// Both ends of the span carry the zone and node in their flags.
		EXPECT_TRUE(page_zone(pfn_to_page(zone->zone_start_pfn)) == zone);
		EXPECT_TRUE(page_zone(pfn_to_page(zone_end_pfn(zone) - 1)) == zone);
		EXPECT_EQ(page_to_nid(pfn_to_page(zone_end_pfn(zone) - 1)), 0);
	}
	EXPECT_EQ(pgdat->nr_zones, highest + 1);
	// The movable zone serves no memory policy.
	EXPECT_EQ(policy_zone, highest_kernel);

	// Fallback and this-node lists alike: highest zone first, then null.
	for (int list = 0; list < MAX_ZONELISTS; list++) {
		struct zoneref *z = pgdat->node_zonelists[list]._zonerefs;

		for (int i = highest; i >= 0; i--) {
			if (!populated_zone(&pgdat->node_zones[i]))
				continue;
			EXPECT_TRUE(z->zone == &pgdat->node_zones[i]);
			EXPECT_EQ(z->zone_idx, i);
			z++;
		}
		EXPECT_TRUE(z->zone == nullptr);
	}
}

KTEST(mm_init, memory_line_figures)
{
	unsigned long free_k, phys_k, code_k, rw_k, ro_k, init_k, bss_k, reserved_k, cma_k;

	ktest_capture_start();
	mem_init_print_info("ktest");
	const char *line = ktest_capture_stop();
	ASSERT_TRUE(strstr(line, "Memory: ") != nullptr);
	int n = sscanf(strstr(line, "Memory: "),
		       "Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, "
		       "%luK bss, %luK reserved, %luK cma-reserved",
		       &free_k, &phys_k, &code_k, &rw_k, &ro_k, &init_k, &bss_k, &reserved_k, &cma_k);
	ASSERT_EQ(n, 9);
	EXPECT_TRUE(strstr(line, " cma-reserved, ktest)\n") != nullptr);
	EXPECT_EQ(phys_k, NODE_DATA(0)->node_present_pages << (PAGE_SHIFT - 10));
	EXPECT_EQ(reserved_k, (NODE_DATA(0)->node_present_pages - totalram_pages()) << (PAGE_SHIFT - 10));
	EXPECT_LE(free_k, phys_k);
	EXPECT_EQ(code_k, static_cast<unsigned long>(_etext - _stext) >> 10);
	EXPECT_EQ(rw_k, static_cast<unsigned long>(_edata - _sdata) >> 10);
	EXPECT_EQ(ro_k, static_cast<unsigned long>(__end_rodata - __start_rodata) >> 10);
	EXPECT_EQ(init_k, static_cast<unsigned long>(__init_end - __init_begin) >> 10);
	EXPECT_EQ(bss_k, static_cast<unsigned long>(__bss_stop - __bss_start) >> 10);
	EXPECT_EQ(cma_k, 0UL);
}

KTEST(mm_init, boot_options)
{
	bool saved_alloc = _init_on_alloc_enabled_early;
	int saved_hashdist = hashdist;
	char one[] = "1", off[] = "off", bad[] = "x", zero[] = "0", zone[] = "zone", dflt[] = "default";

	EXPECT_EQ(early_init_on_alloc(one), 0);
	EXPECT_TRUE(_init_on_alloc_enabled_early);
	EXPECT_EQ(early_init_on_alloc(off), 0);
	EXPECT_FALSE(_init_on_alloc_enabled_early);
	EXPECT_EQ(early_init_on_alloc(bad), -EINVAL);
	EXPECT_EQ(early_init_on_alloc(nullptr), -EINVAL);
	EXPECT_FALSE(_init_on_alloc_enabled_early);
	_init_on_alloc_enabled_early = saved_alloc;

	EXPECT_EQ(set_hashdist(zero), 1);
	EXPECT_EQ(hashdist, 0);
	hashdist = saved_hashdist;

	EXPECT_EQ(setup_numa_zonelist_order(dflt), 0);
	ktest_capture_start();
	EXPECT_EQ(setup_numa_zonelist_order(zone), -EINVAL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Ignoring unsupported numa_zonelist_order value:  zone\n"), 1);
}

/* Memory hot-plug reuses the node set-up and rebuilds zonelists after init memory is gone. */
static const struct {
	const char *name;
	const void *addr;
} kept_after_boot[] = {
	{ "arch_zone_lowest_possible_pfn", arch_zone_lowest_possible_pfn },
	{ "arch_zone_highest_possible_pfn", arch_zone_highest_possible_pfn },
	{ "zone_movable_pfn", zone_movable_pfn },
	{ "movable_zone", &movable_zone },
	{ "node_load", node_load },
	{ "node_order", node_order },
	{ "zonelist_update_seq", &zonelist_update_seq },
};

KTEST_TABLE(mm_init, hot_plug_state_outlives_init_memory, kept_after_boot, c)
{
	auto addr = reinterpret_cast<unsigned long>(c.addr);
	EXPECT_FALSE(addr >= reinterpret_cast<unsigned long>(__init_begin) &&
		     addr < reinterpret_cast<unsigned long>(__init_end));
}

/*
 * Node 1's fallback list on a machine where nodes 0 and 2 are equally
 * far: node 2 comes first, as it is numbered higher and has no CPUs.
 */
KTEST(mm_init, zonelist_prefers_nodes_above_and_without_cpus)
{
	static struct pglist_data node1, node2;
	nodemask_t saved_memory = node_states[N_MEMORY];
	int saved_load[MAX_NUMNODES], saved_policy = policy_zone;
	struct pglist_data *saved_data[3] = { node_data[0], node_data[1], node_data[2] };

	memcpy(saved_load, node_load, sizeof(saved_load));
	memset(&node1, 0, sizeof(node1));
	memset(&node2, 0, sizeof(node2));
	node1.node_id = 1;
	node2.node_id = 2;
	struct pglist_data *fake[] = { &node1, &node2 };
	for (auto *pgdat : fake)
		for (auto &zone : pgdat->node_zones)
			zone.zone_pgdat = pgdat;
	node1.node_zones[ZONE_NORMAL].present_pages = 1;
	node2.node_zones[ZONE_DMA32].present_pages = 1;
	node2.node_zones[ZONE_NORMAL].present_pages = 1;
	node_data[1] = &node1;
	node_data[2] = &node2;
	node_set(1, node_states[N_MEMORY]);
	node_set(2, node_states[N_MEMORY]);

	build_zonelists(&node1);

	struct zone *expect[] = { &node1.node_zones[ZONE_NORMAL], &node2.node_zones[ZONE_NORMAL],
				  &node2.node_zones[ZONE_DMA32] };
	struct zoneref *z = node1.node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	for (struct zone *zone : expect)
		EXPECT_TRUE((z++)->zone == zone);
	// Node 0's zones follow, highest first.
	for (int i = MAX_NR_ZONES - 1; i >= 0; i--)
		if (populated_zone(&saved_data[0]->node_zones[i]))
			EXPECT_TRUE((z++)->zone == &saved_data[0]->node_zones[i]);
	EXPECT_TRUE(z->zone == nullptr);
	// The this-node list holds node 1 alone.
	z = node1.node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	EXPECT_TRUE(z[0].zone == &node1.node_zones[ZONE_NORMAL]);
	EXPECT_TRUE(z[1].zone == nullptr);

	node_data[1] = saved_data[1];
	node_data[2] = saved_data[2];
	node_states[N_MEMORY] = saved_memory;
	memcpy(node_load, saved_load, sizeof(saved_load));
	policy_zone = saved_policy;
}

/* A rebuild bumps the sequence twice, so readers that overlapped it retry. */
KTEST(mm_init, zonelist_rebuild_bumps_the_sequence)
{
	struct zonelist before = NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK];
	unsigned int seq = read_seqbegin(&zonelist_update_seq);

	__build_all_zonelists(nullptr);
	EXPECT_TRUE(read_seqretry(&zonelist_update_seq, seq));
	EXPECT_EQ(read_seqbegin(&zonelist_update_seq), seq + 2);
	EXPECT_EQ(memcmp(&before, &NODE_DATA(0)->node_zonelists[ZONELIST_FALLBACK], sizeof(before)), 0);
}

/* A node with no memory gets empty zones that still know their node. */
KTEST(mm_init, memoryless_node_gets_empty_zones)
{
	static struct pglist_data node3;
	struct pglist_data *saved = node_data[3];

	memset(&node3, 0, sizeof(node3));
	node_data[3] = &node3;
	ktest_capture_start();
	free_area_init_memoryless_node(3);
	ktest_capture_stop();
	node_data[3] = saved;

	EXPECT_EQ(ktest_capture_count("Initmem setup node 3 as memoryless\n"), 1);
	EXPECT_EQ(node3.node_id, 3);
	EXPECT_EQ(node3.nr_zones, 0);
	EXPECT_EQ(node3.node_spanned_pages, 0UL);
	EXPECT_EQ(node3.node_present_pages, 0UL);
	EXPECT_TRUE(node3.per_cpu_nodestats == &boot_nodestats);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &node3.node_zones[i];

		EXPECT_TRUE(zone->zone_pgdat == &node3);
		EXPECT_EQ(zone->node, 3);
		EXPECT_EQ(zone_managed_pages(zone), 0UL);
		EXPECT_FALSE(zone->initialized);
	}
}

KTEST(mm_init, free_bootmem_stops_at_max_low_pfn)
{
	scoped_memblock m;

	memblock_add_node(PFN_PHYS(G_PAGES), PFN_PHYS(2 * G_PAGES), 0);
	memblock_add_node(PFN_PHYS(4 * G_PAGES), PFN_PHYS(G_PAGES), 1);
	memblock_reserve(PFN_PHYS(G_PAGES), PFN_PHYS(4 * G_PAGES));
	free_bootmem_with_active_regions(0, 2 * G_PAGES);
	// Only node 0's memory below the limit is free again.
	EXPECT_FALSE(memblock_is_region_reserved(PFN_PHYS(G_PAGES), PFN_PHYS(G_PAGES)));
	EXPECT_TRUE(memblock_is_reserved(PFN_PHYS(2 * G_PAGES)));
	EXPECT_TRUE(memblock_is_reserved(PFN_PHYS(4 * G_PAGES)));
	EXPECT_EQ(memblock_reserved_size(), PFN_PHYS(3 * G_PAGES));
}

/* Only memory coming or going changes the committed-memory batch. */
KTEST(mm_init, batch_follows_memory_online_and_offline)
{
	int saved = vm_committed_as_batch;

	mm_compute_batch();
	int batch = vm_committed_as_batch;
	EXPECT_GE(batch, 32);
	EXPECT_GE(static_cast<unsigned long>(batch), totalram_pages() / 256 / cpumask_weight(cpu_present_mask));

	const unsigned long going_offline = 1UL << 1, online = 1UL << 0, offline = 1UL << 2;
	vm_committed_as_batch = 0;
	EXPECT_EQ(mm_compute_batch_notifier(nullptr, going_offline, nullptr), NOTIFY_OK);
	EXPECT_EQ(vm_committed_as_batch, 0);
	EXPECT_EQ(mm_compute_batch_notifier(nullptr, online, nullptr), NOTIFY_OK);
	EXPECT_EQ(vm_committed_as_batch, batch);
	vm_committed_as_batch = 0;
	EXPECT_EQ(mm_compute_batch_notifier(nullptr, offline, nullptr), NOTIFY_OK);
	EXPECT_EQ(vm_committed_as_batch, batch);
	vm_committed_as_batch = saved;
}
