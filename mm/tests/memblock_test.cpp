/*
 * Boot memory regions: list editing, queries, the free-range walks, the
 * range search and the allocators, each on a private memblock state.
 * Ranges that no test writes to are made up; ranges the allocators write
 * to are real memory lent by the fixture.
 */
#include "memblock_fixture.h"
#include "../internal.h"
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/libfdt.h>
#include <tovek/mm.h>
#include <tovek/of_fdt.h>
#include <tovek/pfn.h>
#include <tovek/string.h>
#include <asm/boot.h>
#include <asm/memory.h>
#include <asm/sections.h>

namespace {

constexpr phys_addr_t K = 1024, M = K * K, G = M * K;
constexpr int NOID = MAX_NUMNODES;

struct rgn {
	phys_addr_t base, size;
	unsigned int flags;
	int nid;
};

/* The invariants every list keeps, whatever was done to it. */
void expect_sound(struct ktest *t, const struct memblock_type *type)
{
	phys_addr_t sum = 0;

	EXPECT_GE(type->cnt, 1UL);
	EXPECT_LE(type->cnt, type->max);
	for (unsigned long i = 0; i < type->cnt; i++) {
		const struct memblock_region *r = &type->regions[i];

		sum += r->size;
		if (type->cnt > 1)
			EXPECT_NE(r->size, 0ULL);
		if (i == 0)
			continue;
		const struct memblock_region *p = r - 1;
		EXPECT_LE(p->base + p->size, r->base);
		if (p->base + p->size == r->base)
			EXPECT_TRUE(p->flags != r->flags || p->nid != r->nid);
	}
	EXPECT_EQ(sum, type->total_size);
}

/* The list holds exactly want[0..n); n == 0 means the empty placeholder. */
void expect_regions(struct ktest *t, const struct memblock_type *type, const rgn *want, size_t n)
{
	expect_sound(t, type);
	if (n == 0) {
		EXPECT_EQ(type->cnt, 1UL);
		EXPECT_EQ(type->regions[0].size, 0ULL);
		EXPECT_EQ(type->regions[0].base, 0ULL);
		EXPECT_EQ(type->regions[0].nid, NOID);
		EXPECT_EQ(type->total_size, 0ULL);
		return;
	}
	if (!EXPECT_EQ(type->cnt, n))
		return;
	for (size_t i = 0; i < n; i++) {
		EXPECT_EQ(type->regions[i].base, want[i].base);
		EXPECT_EQ(type->regions[i].size, want[i].size);
		EXPECT_EQ(static_cast<unsigned int>(type->regions[i].flags), want[i].flags);
		EXPECT_EQ(type->regions[i].nid, want[i].nid);
	}
}

template <size_t N> size_t used(const rgn (&r)[N])
{
	size_t n = 0;
	while (n < N && r[n].size)
		n++;
	return n;
}

} // namespace

/* ------------------------------------------------------ list editing */

enum edit_op { NONE, ADD, ADD_NODE, REMOVE, NOMAP, CLEAR_NOMAP, HOTPLUG, SET_NODE, RESERVE, FREE };

static const struct {
	struct {
		edit_op op;
		phys_addr_t base, size;
		int nid;
	} ops[3];
	bool reserved; // check the reserved list instead of memory
	rgn want[4];
} edit_cases[] = {
	{ { { ADD, G, 0, 0 } }, false, {} },
	{ { { ADD, G, G, 0 } }, false, { { G, G, 0, NOID } } },
	// Fully covered: nothing changes.
	{ { { ADD, G, G, 0 }, { ADD, G + M, M, 0 } }, false, { { G, G, 0, NOID } } },
	// Straddles two regions with a gap: the gap goes in and all three merge.
	{ { { ADD, G, M, 0 }, { ADD, G + 2 * M, M, 0 }, { ADD, G + M / 2, 2 * M, 0 } },
	  false, { { G, 3 * M, 0, NOID } } },
	{ { { ADD, G, M, 0 }, { ADD, G + M, M, 0 } }, false, { { G, 2 * M, 0, NOID } } },
	{ { { ADD, 2 * G, M, 0 }, { ADD, G, M, 0 } }, false,
	  { { G, M, 0, NOID }, { 2 * G, M, 0, NOID } } },
	// Touching ranges of two nodes stay apart; an overlap keeps the first node.
	{ { { ADD_NODE, G, 2 * M, 0 }, { ADD_NODE, G + M, 2 * M, 1 } }, false,
	  { { G, 2 * M, 0, 0 }, { G + 2 * M, M, 0, 1 } } },
	// An end past the top of the address space is the top.
	{ { { ADD, PHYS_ADDR_MAX - 0xffff, M, 0 } }, false,
	  { { PHYS_ADDR_MAX - 0xffff, 0xffff, 0, NOID } } },
	{ { { ADD, G, G, 0 }, { REMOVE, G + 256 * M, 256 * M, 0 } }, false,
	  { { G, 256 * M, 0, NOID }, { G + 512 * M, 512 * M, 0, NOID } } },
	{ { { ADD, G, M, 0 }, { ADD, 2 * G, M, 0 }, { REMOVE, 0, PHYS_ADDR_MAX, 0 } }, false, {} },
	{ { { ADD, G, M, 0 }, { ADD, G + 2 * M, M, 0 }, { REMOVE, G + M / 2, 2 * M, 0 } }, false,
	  { { G, M / 2, 0, NOID }, { G + 2 * M + M / 2, M / 2, 0, NOID } } },
	{ { { ADD, G, G, 0 }, { REMOVE, G + 512 * M, PHYS_ADDR_MAX, 0 } }, false,
	  { { G, 512 * M, 0, NOID } } },
	{ { { ADD, G, 3 * M, 0 }, { NOMAP, G + M, M, 0 } }, false,
	  { { G, M, 0, NOID }, { G + M, M, MEMBLOCK_NOMAP, NOID }, { G + 2 * M, M, 0, NOID } } },
	{ { { ADD, G, 3 * M, 0 }, { NOMAP, G + M, M, 0 }, { CLEAR_NOMAP, G + M, M, 0 } }, false,
	  { { G, 3 * M, 0, NOID } } },
	// A flag goes on memory only, not on the hole in the range.
	{ { { ADD, G, M, 0 }, { ADD, G + 2 * M, M, 0 }, { HOTPLUG, G + M / 2, 2 * M, 0 } }, false,
	  { { G, M / 2, 0, NOID },
	    { G + M / 2, M / 2, MEMBLOCK_HOTPLUG, NOID },
	    { G + 2 * M, M / 2, MEMBLOCK_HOTPLUG, NOID },
	    { G + 2 * M + M / 2, M / 2, 0, NOID } } },
	{ { { ADD, G, 2 * M, 0 }, { SET_NODE, G + M, M, 3 } }, false,
	  { { G, M, 0, NOID }, { G + M, M, 0, 3 } } },
	{ { { RESERVE, G, M, 0 }, { RESERVE, G + M, M, 0 }, { FREE, G + M / 2, M, 0 } }, true,
	  { { G, M / 2, 0, NOID }, { G + M + M / 2, M / 2, 0, NOID } } },
};

KTEST_TABLE(memblock, edits_keep_the_lists_sorted_and_merged, edit_cases, c)
{
	scoped_memblock mb;

	for (const auto &o : c.ops) {
		int ret = 0;
		switch (o.op) {
		case NONE: break;
		case ADD: ret = memblock_add(o.base, o.size); break;
		case ADD_NODE: ret = memblock_add_node(o.base, o.size, o.nid); break;
		case REMOVE: ret = memblock_remove(o.base, o.size); break;
		case NOMAP: ret = memblock_mark_nomap(o.base, o.size); break;
		case CLEAR_NOMAP: ret = memblock_clear_nomap(o.base, o.size); break;
		case HOTPLUG: ret = memblock_mark_hotplug(o.base, o.size); break;
		case SET_NODE: ret = memblock_set_node(o.base, o.size, &memblock.memory, o.nid); break;
		case RESERVE: ret = memblock_reserve(o.base, o.size); break;
		case FREE: ret = memblock_free(o.base, o.size); break;
		}
		EXPECT_EQ(ret, 0);
	}
	expect_regions(t, c.reserved ? &memblock.reserved : &memblock.memory, c.want, used(c.want));
	expect_sound(t, c.reserved ? &memblock.memory : &memblock.reserved);
}

/* 128 one-byte regions below the 64 KB floor: a full list nothing can be taken from. */
static void fill_memory_below_floor(unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		memblock_add(i * 2, 1);
}

KTEST(memblock, full_array_fails_silently_until_resize_is_allowed)
{
	scoped_memblock mb;

	fill_memory_below_floor(INIT_MEMBLOCK_REGIONS);
	ASSERT_EQ(memblock.memory.cnt, static_cast<unsigned long>(INIT_MEMBLOCK_REGIONS));

	int saved_debug = memblock_debug;
	memblock_debug = 0;
	ktest_capture_start();
	EXPECT_EQ(memblock_add(G, M), -ENOMEM);
	ktest_capture_stop();
	memblock_debug = saved_debug;
	EXPECT_EQ(ktest_capture_len(), 0UL);

	// Allowed to grow but with no free memory to grow into.
	memblock_allow_resize();
	ktest_capture_start();
	EXPECT_EQ(memblock_add(G, M), -ENOMEM);
	EXPECT_EQ(memblock_mark_nomap(0, 1), -ENOMEM);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(
			  "memblock: Failed to double memory array from 128 to 256 entries !\n"),
		  2);

	EXPECT_EQ(memblock.memory.cnt, static_cast<unsigned long>(INIT_MEMBLOCK_REGIONS));
	EXPECT_EQ(memblock.memory.max, static_cast<unsigned long>(INIT_MEMBLOCK_REGIONS));
	EXPECT_EQ(memblock.memory.total_size, static_cast<phys_addr_t>(INIT_MEMBLOCK_REGIONS));
	EXPECT_FALSE(memblock_is_memory(G));
}

KTEST(memblock, memory_array_doubles_into_free_memory)
{
	scoped_memblock mb(M);
	ASSERT_TRUE(mb.ok());
	phys_addr_t real = mb.real_base();

	fill_memory_below_floor(INIT_MEMBLOCK_REGIONS - 1);
	memblock_allow_resize();
	EXPECT_EQ(memblock_add(2 * 65536 + 1, 1), 0);

	EXPECT_EQ(memblock.memory.max, 2UL * INIT_MEMBLOCK_REGIONS);
	EXPECT_EQ(memblock.memory.cnt, INIT_MEMBLOCK_REGIONS + 1UL);
	// Top-down: the highest free page of the only usable memory.
	phys_addr_t array = __pa(memblock.memory.regions);
	EXPECT_EQ(array, real + M - PAGE_SIZE);
	EXPECT_TRUE(memblock_is_reserved(array));
	EXPECT_TRUE(memblock_is_region_memory(real, M));
	EXPECT_TRUE(memblock_is_memory(2 * 65536 + 1));
	expect_sound(t, &memblock.memory);
}

/*
 * The reserved array grows while a range is being reserved: above that
 * range when there is room, else below it. The doubled array takes four
 * pages (8,450 entries).
 */
static const struct {
	phys_addr_t offset; // of the 64 KB range reserved, in 1 MB of real memory
	phys_addr_t array_offset;
} reserved_double_cases[] = {
	{ 64 * K, M - 256 * K },
	{ M - 128 * K, M - 128 * K - 256 * K },
	{ M - 64 * K, M - 64 * K - 256 * K },
};

KTEST_TABLE(memblock, reserved_array_doubles_beside_the_new_range, reserved_double_cases, c)
{
	scoped_memblock mb(M);
	ASSERT_TRUE(mb.ok());
	phys_addr_t real = mb.real_base();

	for (unsigned long i = 0; i < INIT_MEMBLOCK_RESERVED_REGIONS; i++)
		memblock_reserve(i * 2, 1);
	memblock_allow_resize();
	EXPECT_EQ(memblock_reserve(real + c.offset, 64 * K), 0);

	EXPECT_EQ(memblock.reserved.max, 2UL * INIT_MEMBLOCK_RESERVED_REGIONS);
	EXPECT_EQ(__pa(memblock.reserved.regions), real + c.array_offset);
	EXPECT_TRUE(memblock_is_region_reserved(real + c.offset, 64 * K));
	EXPECT_TRUE(memblock_is_region_reserved(real + c.array_offset, 256 * K));
	EXPECT_TRUE(memblock_is_reserved(2 * (INIT_MEMBLOCK_RESERVED_REGIONS - 1)));
	expect_sound(t, &memblock.reserved);
}

KTEST(memblock, trim_keeps_whole_pages_and_the_total)
{
	scoped_memblock mb;

	memblock_add(G + 0x100, M);
	memblock_add(2 * G + 0x10, 0x10);
	memblock_add_node(3 * G, M, 1);
	memblock_trim_memory(PAGE_SIZE);

	const rgn want[] = { { G + PAGE_SIZE, M - PAGE_SIZE, 0, NOID }, { 3 * G, M, 0, 1 } };
	expect_regions(t, &memblock.memory, want, ARRAY_SIZE(want));
}

/* ------------------------------------------------------------ queries */

static const struct {
	phys_addr_t addr, size;
	bool memory, map_memory, reserved, region_memory, region_reserved;
} query_cases[] = {
	{ G - 1, 1, false, false, false, false, false },
	{ G, 1, true, true, false, true, false },
	{ G + M, M, true, false, false, true, false },      // the no-map region
	{ G + M - 1, 2, true, true, false, false, false },  // straddles two regions
	{ 2 * G + 10, 1, true, true, true, true, true },
	{ 2 * G + 2 * M, 1, false, false, false, false, false },
	{ 3 * G, G, true, true, false, true, true },
	{ 4 * G - 1, 1, true, true, true, true, true },
	{ 4 * G, 1, false, false, false, false, false },
	// Overlap with a reserved region is enough.
	{ 2 * G - 1, 2, false, false, false, false, true },
	// A range running past the top of the address space still overlaps.
	{ G, PHYS_ADDR_MAX, true, true, false, false, true },
};

KTEST_TABLE(memblock, queries_find_the_right_region, query_cases, c)
{
	scoped_memblock mb;

	memblock_add(G, M);
	memblock_add(G + M, M);
	memblock_mark_nomap(G + M, M);
	memblock_add(2 * G, M);
	memblock_add_node(3 * G, G, 2);
	memblock_reserve(2 * G, M);
	memblock_reserve(4 * G - 64 * K, 64 * K);

	EXPECT_EQ(memblock_is_memory(c.addr), c.memory);
	EXPECT_EQ(memblock_is_map_memory(c.addr), c.map_memory);
	EXPECT_EQ(memblock_is_reserved(c.addr), c.reserved);
	EXPECT_EQ(memblock_is_region_memory(c.addr, c.size), c.region_memory);
	EXPECT_EQ(memblock_is_region_reserved(c.addr, c.size), c.region_reserved);
	EXPECT_EQ(memblock_overlaps_region(&memblock.reserved, c.addr, c.size), c.region_reserved);
	EXPECT_EQ(memblock_start_of_DRAM(), G);
	EXPECT_EQ(memblock_end_of_DRAM(), 4 * G);
	EXPECT_EQ(memblock_phys_mem_size(), 3 * M + G);
	EXPECT_EQ(memblock_reserved_size(), M + 64 * K);

	unsigned long start_pfn = 0, end_pfn = 0;
	EXPECT_EQ(memblock_search_pfn_nid(PFN_DOWN(3 * G + M), &start_pfn, &end_pfn), 2);
	EXPECT_EQ(start_pfn, PFN_DOWN(3 * G));
	EXPECT_EQ(end_pfn, PFN_DOWN(4 * G));
	EXPECT_EQ(memblock_search_pfn_nid(PFN_DOWN(5 * G), &start_pfn, &end_pfn), -1);
}

/* ---------------------------------------------------- range iterators */

KTEST(memblock, free_ranges_walk_both_ways)
{
	scoped_memblock mb;

	memblock_add(G, G);
	memblock_add_node(3 * G, G, 1);
	memblock_add(5 * G, M);
	memblock_mark_nomap(5 * G, M);
	memblock_reserve(0, 64 * K);
	memblock_reserve(G + M, M);
	memblock_reserve(2 * G - M, G + 2 * M);  // across the hole into the next region

	static const struct {
		phys_addr_t start, end;
		int nid;
	} want[] = { { G, G + M, NOID }, { G + 2 * M, 2 * G - M, NOID }, { 3 * G + M, 4 * G, 1 } };
	phys_addr_t start, end;
	int nid;
	u64 i;
	size_t n = 0;

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, &nid) {
		if (!EXPECT_LT(n, ARRAY_SIZE(want)))
			break;
		EXPECT_EQ(start, want[n].start);
		EXPECT_EQ(end, want[n].end);
		EXPECT_EQ(nid, want[n].nid);
		n++;
	}
	EXPECT_EQ(n, ARRAY_SIZE(want));

	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, &nid) {
		if (!EXPECT_GE(n, 1UL))
			break;
		n--;
		EXPECT_EQ(start, want[n].start);
		EXPECT_EQ(end, want[n].end);
		EXPECT_EQ(nid, want[n].nid);
	}
	EXPECT_EQ(n, 0UL);

	// One node only; no-map memory only when asked for.
	for_each_free_mem_range(i, 1, MEMBLOCK_NONE, &start, &end, nullptr) {
		EXPECT_EQ(start, 3 * G + M);
		n++;
	}
	EXPECT_EQ(n, 1UL);
	n = 0;
	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NOMAP, &start, &end, nullptr)
		if (n++ == 0)
			EXPECT_EQ(start, 5 * G);
	EXPECT_EQ(n, 4UL);

	// Without a second list: whole regions, the no-map one left out.
	static const phys_addr_t regions[][2] = { { G, 2 * G }, { 3 * G, 4 * G } };
	n = 0;
	for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end,
			   nullptr) {
		if (!EXPECT_LT(n, ARRAY_SIZE(regions)))
			break;
		EXPECT_EQ(start, regions[n][0]);
		EXPECT_EQ(end, regions[n][1]);
		n++;
	}
	EXPECT_EQ(n, ARRAY_SIZE(regions));
	for_each_mem_range_rev(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &start,
			       &end, nullptr) {
		if (!EXPECT_GE(n, 1UL))
			break;
		n--;
		EXPECT_EQ(start, regions[n][0]);
		EXPECT_EQ(end, regions[n][1]);
	}
	EXPECT_EQ(n, 0UL);
}

KTEST(memblock, pfn_and_reserved_walks)
{
	scoped_memblock mb;
	u64 i;
	phys_addr_t start, end;
	size_t n = 0;

	// An empty reserved list has no region, not one covering everything.
	for_each_reserved_mem_region(i, &start, &end)
		n++;
	EXPECT_EQ(n, 0UL);

	memblock_add(G + 0x100, 0x200);         // no whole page
	memblock_add_node(2 * G + 0x100, 3 * PAGE_SIZE, 1);
	memblock_add_node(3 * G, PAGE_SIZE, 2);
	memblock_reserve(G, 0x1000);
	memblock_reserve(2 * G, PAGE_SIZE);

	n = 0;
	for_each_reserved_mem_region(i, &start, &end) {
		EXPECT_EQ(start, n ? 2 * G : G);
		EXPECT_EQ(end, n ? 2 * G + PAGE_SIZE - 1 : G + 0xfff);
		n++;
	}
	EXPECT_EQ(n, 2UL);

	static const struct {
		int nid;
		size_t count;
		unsigned long first_start, first_end;
	} walks[] = {
		{ MAX_NUMNODES, 2, PFN_DOWN(2 * G) + 1, PFN_DOWN(2 * G) + 3 },
		{ 2, 1, PFN_DOWN(3 * G), PFN_DOWN(3 * G) + 1 },
		{ 5, 0, 0, 0 },
	};
	for (const auto &w : walks) {
		unsigned long s = 0, e = 0;
		int idx, nid;
		n = 0;
		for_each_mem_pfn_range(idx, w.nid, &s, &e, &nid) {
			if (n++ == 0) {
				EXPECT_EQ(s, w.first_start);
				EXPECT_EQ(e, w.first_end);
			}
		}
		EXPECT_EQ(n, w.count);
		EXPECT_EQ(idx, -1);
	}
}

/* ----------------------------------------------------- finding ranges */

static const struct {
	rgn memory;
	phys_addr_t reserved_base, reserved_size;
	bool bottom_up;
	phys_addr_t limit, start, end, size, align;
	phys_addr_t expect;
} find_cases[] = {
	{ { G, G }, 0, 0, false, PHYS_ADDR_MAX, 0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K, 2 * G - 64 * K },
	{ { G, G }, 0, 0, true, PHYS_ADDR_MAX, 0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K, G },
	// Nothing below 64 KB, in either direction.
	{ { 0, G }, 0, 0, true, PHYS_ADDR_MAX, 0, MEMBLOCK_ALLOC_ANYWHERE, 4 * K, 4 * K, 64 * K },
	{ { 0, 128 * K }, 0, 0, false, PHYS_ADDR_MAX, 0, 128 * K, 128 * K, 4 * K, 0 },
	{ { 0, 128 * K }, 0, 0, false, PHYS_ADDR_MAX, 0, 128 * K, 64 * K, 4 * K, 64 * K },
	// Rounded down past a reservation at the top.
	{ { G, G }, 2 * G - 96 * K, 96 * K, false, PHYS_ADDR_MAX, 0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K, 2 * G - 192 * K },
	{ { G, G }, G, 96 * K, true, PHYS_ADDR_MAX, 0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K, G + 128 * K },
	// An end of 0 or 1 is the current limit; all ones is not limited.
	{ { G, G }, 0, 0, false, G + M, 0, 0, 64 * K, 64 * K, G + M - 64 * K },
	{ { G, G }, 0, 0, false, G + M, 0, 1, 64 * K, 64 * K, G + M - 64 * K },
	{ { G, G }, 0, 0, false, G + M, 0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K, 2 * G - 64 * K },
	{ { G, G }, 0, 0, true, PHYS_ADDR_MAX, G + 1, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K, G + 64 * K },
	{ { G, G }, 0, 0, false, PHYS_ADDR_MAX, 0, MEMBLOCK_ALLOC_ANYWHERE, 2 * G, 64 * K, 0 },
	{ { G, G }, 0, 0, false, PHYS_ADDR_MAX, 2 * G, G + M, 64 * K, 64 * K, 0 },
	// A window smaller than the size.
	{ { G, G }, 0, 0, true, PHYS_ADDR_MAX, G + M, G + M + 32 * K, 64 * K, 64 * K, 0 },
};

KTEST_TABLE(memblock, find_in_range_obeys_direction_bounds_and_floor, find_cases, c)
{
	scoped_memblock mb;

	memblock_add(c.memory.base, c.memory.size);
	memblock_reserve(c.reserved_base, c.reserved_size);
	memblock.bottom_up = c.bottom_up;
	memblock_set_current_limit(c.limit);
	EXPECT_EQ(memblock_get_current_limit(), c.limit);

	phys_addr_t got = memblock_find_in_range_node(c.size, c.align, c.start, c.end,
						      NUMA_NO_NODE, MEMBLOCK_NONE);
	EXPECT_EQ(got, c.expect);
	EXPECT_EQ(memblock_reserved_size(), c.reserved_size);

	// The allocator takes the same place and keeps it.
	got = memblock_alloc_range_nid(c.size, c.align, c.start, c.end, NUMA_NO_NODE, MEMBLOCK_NONE);
	EXPECT_EQ(got, c.expect);
	EXPECT_EQ(memblock_reserved_size(), c.reserved_size + (got ? c.size : 0));
	if (got)
		EXPECT_TRUE(memblock_is_region_reserved(got, c.size));
}

/* Which marked memory a search of [1 G, 2 G) skips. */
static const struct {
	unsigned int mark;
	phys_addr_t mark_base; // 1 MB marked
	bool movable_node;
	enum memblock_flags want_flags;
	phys_addr_t expect;
} skip_cases[] = {
	{ MEMBLOCK_NOMAP, 2 * G - M, false, MEMBLOCK_NONE, 2 * G - M - 64 * K },
	{ MEMBLOCK_NOMAP, 2 * G - M, false, MEMBLOCK_NOMAP, 2 * G - 64 * K },
	{ MEMBLOCK_HOTPLUG, 2 * G - M, false, MEMBLOCK_NONE, 2 * G - 64 * K },
	{ MEMBLOCK_HOTPLUG, 2 * G - M, true, MEMBLOCK_NONE, 2 * G - M - 64 * K },
	{ MEMBLOCK_MIRROR, G, false, MEMBLOCK_NONE, 2 * G - 64 * K },
	{ MEMBLOCK_MIRROR, G, false, MEMBLOCK_MIRROR, G + M - 64 * K },
	{ 0, G, false, MEMBLOCK_MIRROR, 0 },
};

KTEST_TABLE(memblock, searches_skip_marked_memory, skip_cases, c)
{
	scoped_memblock mb;

	memblock_add(G, G);
	if (c.mark == MEMBLOCK_NOMAP)
		memblock_mark_nomap(c.mark_base, M);
	else if (c.mark == MEMBLOCK_HOTPLUG)
		memblock_mark_hotplug(c.mark_base, M);
	else if (c.mark == MEMBLOCK_MIRROR)
		memblock_mark_mirror(c.mark_base, M);
	movable_node_enabled = c.movable_node;

	EXPECT_EQ(memblock_find_in_range_node(64 * K, 64 * K, 0, MEMBLOCK_ALLOC_ANYWHERE,
					      NUMA_NO_NODE, c.want_flags),
		  c.expect);
	EXPECT_EQ(memblock_is_map_memory(c.mark_base), c.mark != MEMBLOCK_NOMAP);
	EXPECT_TRUE(memblock_is_memory(c.mark_base));
}

KTEST(memblock, mirrored_search_falls_back_with_a_warning)
{
	scoped_memblock mb;
	const char *warning = "Could not allocate 0x0000000000010000 bytes of mirrored memory\n";

	memblock_add(G, G);
	system_has_some_mirror = true;
	ktest_capture_start();
	EXPECT_EQ(memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K), 2 * G - 64 * K);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(warning), 1);

	// Mirrored memory is preferred even below plain memory.
	memblock_mark_mirror(G, M);
	ktest_capture_start();
	EXPECT_EQ(memblock_find_in_range(0, MEMBLOCK_ALLOC_ANYWHERE, 64 * K, 64 * K), G + M - 64 * K);
	EXPECT_EQ(memblock_phys_alloc_nid(64 * K, 64 * K, NUMA_NO_NODE), G + M - 64 * K);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(warning), 0);
	EXPECT_TRUE(memblock_is_reserved(G + M - 64 * K));
}

/* --------------------------------------------------------- allocation */

KTEST(memblock, physical_allocations_reserve_what_they_return)
{
	scoped_memblock mb;

	memblock_add(G, G);
	memblock_add_node(4 * G, G, 1);

	phys_addr_t a = __memblock_alloc_base(64 * K, 64 * K, G + M);
	EXPECT_EQ(a, G + M - 64 * K);
	EXPECT_TRUE(memblock_is_region_reserved(a, 64 * K));
	EXPECT_EQ(memblock_alloc_range(64 * K, 64 * K, 2 * G, 3 * G, MEMBLOCK_NONE), 0ULL);
	// An alignment of 0 is a cache line.
	EXPECT_EQ(memblock_alloc_range(100, 0, G, 2 * G, MEMBLOCK_NONE), 2 * G - 128);
	// The node first, any node after.
	EXPECT_EQ(memblock_phys_alloc_try_nid(64 * K, 64 * K, 0), 5 * G - 64 * K);
	EXPECT_EQ(memblock_phys_alloc_nid(64 * K, 64 * K, 1), 5 * G - 128 * K);
	EXPECT_EQ(memblock_alloc_base_nid(64 * K, 64 * K, 3 * G, 1, MEMBLOCK_NONE), 0ULL);
	EXPECT_EQ(memblock_phys_alloc(64 * K, 64 * K), 5 * G - 192 * K);
	expect_sound(t, &memblock.reserved);

	__memblock_free_early(a, 64 * K);
	EXPECT_FALSE(memblock_is_reserved(a));
}

KTEST(memblock, virtual_allocations_fall_back_and_clear)
{
	scoped_memblock mb(M);
	ASSERT_TRUE(mb.ok());
	phys_addr_t real = mb.real_base();
	unsigned char *top = static_cast<unsigned char *>(__va(real + M - 64 * K));

	memset(__va(real), 0xa5, M);
	// Below a minimum above all memory, then anywhere; from any node.
	void *p = memblock_alloc_try_nid(64 * K, 64 * K, real + 2 * M, MEMBLOCK_ALLOC_ACCESSIBLE, 3);
	EXPECT_TRUE(p == top);
	EXPECT_EQ(top[0] | top[64 * K - 1], 0);
	EXPECT_TRUE(memblock_is_region_reserved(real + M - 64 * K, 64 * K));

	unsigned char *raw = static_cast<unsigned char *>(
		memblock_alloc_try_nid_raw(64 * K, 64 * K, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
	EXPECT_TRUE(raw == top - 64 * K);
	if (raw)
		EXPECT_EQ(raw[100], 0xa5);

	phys_addr_t before = memblock_reserved_size();
	EXPECT_TRUE(memblock_alloc_try_nid_nopanic(M, 64 * K, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
						   NUMA_NO_NODE) == nullptr);
	EXPECT_TRUE(memblock_alloc(M, 64 * K) == nullptr);
	EXPECT_EQ(memblock_reserved_size(), before);

	// A range of real memory above the limit is out of bounds.
	memblock_set_current_limit(real + M / 2);
	p = memblock_alloc_try_nid_nopanic(4 * K, 4 * K, 0, MEMBLOCK_ALLOC_ANYWHERE, NUMA_NO_NODE);
	EXPECT_TRUE(p == __va(real + M / 2 - 4 * K));

	// Asked for mirrored memory, there is none: warned, still served.
	system_has_some_mirror = true;
	ktest_capture_start();
	p = memblock_alloc_try_nid_nopanic(64 * K, 64 * K, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
					   NUMA_NO_NODE);
	ktest_capture_stop();
	EXPECT_TRUE(p != nullptr);
	EXPECT_EQ(ktest_capture_count("Could not allocate 0x0000000000010000 bytes of mirrored memory\n"), 1);
}

/* -------------------------------------------------------------- limits */

/* Memory [1 G, 2 G) and [3 G, 4 G), no-map at both ends; reserved 1 M at 1 G + 1 M, 1 G + 20 M, 3 G. */
static const struct {
	phys_addr_t size; // of the range kept from 1 G + 16 M
	rgn memory[4];
	rgn reserved[2];
} cap_cases[] = {
	{ 16 * M,
	  { { G, M, MEMBLOCK_NOMAP, NOID }, { G + 16 * M, 16 * M, 0, NOID },
	    { 4 * G - M, M, MEMBLOCK_NOMAP, NOID } },
	  { { G + 20 * M, M, 0, NOID } } },
	// A size past the top of the address space keeps everything above the base.
	{ PHYS_ADDR_MAX,
	  { { G, M, MEMBLOCK_NOMAP, NOID }, { G + 16 * M, G - 16 * M, 0, NOID },
	    { 3 * G, G - M, 0, NOID }, { 4 * G - M, M, MEMBLOCK_NOMAP, NOID } },
	  { { G + 20 * M, M, 0, NOID }, { 3 * G, M, 0, NOID } } },
};

KTEST_TABLE(memblock, cap_memory_range_keeps_nomap_memory, cap_cases, c)
{
	scoped_memblock mb;

	memblock_add(G, G);
	memblock_mark_nomap(G, M);
	memblock_add(3 * G, G);
	memblock_mark_nomap(4 * G - M, M);
	memblock_reserve(G + M, M);
	memblock_reserve(G + 20 * M, M);
	memblock_reserve(3 * G, M);

	memblock_cap_memory_range(G + 16 * M, c.size);

	expect_regions(t, &memblock.memory, c.memory, used(c.memory));
	expect_regions(t, &memblock.reserved, c.reserved, used(c.reserved));
}

/* Memory [1 G, 2 G) and [4 G, 5 G), reserved 1 M at 1 G + 1 M and at 4 G + 1 M. */
enum limit_fn { ENFORCE, REMOVE_MAP };

static const struct {
	limit_fn fn;
	phys_addr_t limit;
	rgn memory[2];
	rgn reserved[2];
} limit_cases[] = {
	{ ENFORCE, 0, { { G, G }, { 4 * G, G } }, { { G + M, M }, { 4 * G + M, M } } },
	{ ENFORCE, 3 * G, { { G, G }, { 4 * G, G } }, { { G + M, M }, { 4 * G + M, M } } },
	{ ENFORCE, G + 512 * M, { { G, G }, { 4 * G, 512 * M } }, { { G + M, M }, { 4 * G + M, M } } },
	{ ENFORCE, G + M / 2, { { G, G }, { 4 * G, M / 2 } }, { { G + M, M } } },
	{ REMOVE_MAP, 512 * M, { { G, 512 * M } }, { { G + M, M } } },
	{ REMOVE_MAP, 2 * G, { { G, G }, { 4 * G, G } }, { { G + M, M }, { 4 * G + M, M } } },
};

KTEST_TABLE(memblock, memory_limits_cut_at_the_byte_count, limit_cases, c)
{
	scoped_memblock mb;

	memblock_add(G, G);
	memblock_add(4 * G, G);
	memblock_reserve(G + M, M);
	memblock_reserve(4 * G + M, M);
	if (c.fn == ENFORCE)
		memblock_enforce_memory_limit(c.limit);
	else
		memblock_mem_limit_remove_map(c.limit);

	rgn mem[2], res[2];
	for (int i = 0; i < 2; i++) {
		mem[i] = { c.memory[i].base, c.memory[i].size, 0, NOID };
		res[i] = { c.reserved[i].base, c.reserved[i].size, 0, NOID };
	}
	expect_regions(t, &memblock.memory, mem, used(mem));
	expect_regions(t, &memblock.reserved, res, used(res));
}

KTEST(memblock, mem_size_counts_whole_pages)
{
	scoped_memblock mb;

	memblock_add(PAGE_SIZE + 0x100, 0x100);  // within one page
	memblock_add(G + 0x100, 4 * PAGE_SIZE);  // three whole pages
	memblock_add(2 * G, 16 * PAGE_SIZE);

	EXPECT_EQ(memblock_mem_size(~0UL), 19 * PAGE_SIZE);
	EXPECT_EQ(memblock_mem_size(PFN_DOWN(2 * G) + 2), 5 * PAGE_SIZE);
	EXPECT_EQ(memblock_mem_size(PFN_DOWN(G)), 0UL);
}

/* ----------------------------------------------------------- reporting */

enum msg_op { MSG_ADD, MSG_REMOVE, MSG_RESERVE, MSG_FREE, MSG_FREE_EARLY };

static const struct {
	msg_op op;
	const char *message;
} debug_message_cases[] = {
	{ MSG_ADD, "memblock_add: [0x0000000040000000-0x000000004000ffff] " },
	{ MSG_REMOVE, "memblock_remove: [0x0000000040000000-0x000000004000ffff] " },
	{ MSG_RESERVE, "memblock_reserve: [0x0000000040000000-0x000000004000ffff] " },
	{ MSG_FREE, "   memblock_free: [0x0000000040000000-0x000000004000ffff] " },
	{ MSG_FREE_EARLY, "__memblock_free_early: [0x00000040000000-0x0000004000ffff] " },
};

KTEST_TABLE(memblock, debug_messages_only_with_the_option, debug_message_cases, c)
{
	scoped_memblock mb;
	int saved = memblock_debug;

	for (int debug = 0; debug <= 1; debug++) {
		memblock_debug = debug;
		ktest_capture_start();
		switch (c.op) {
		case MSG_ADD: memblock_add(G, 64 * K); break;
		case MSG_REMOVE: memblock_remove(G, 64 * K); break;
		case MSG_RESERVE: memblock_reserve(G, 64 * K); break;
		case MSG_FREE: memblock_free(G, 64 * K); break;
		case MSG_FREE_EARLY: __memblock_free_early(G, 64 * K); break;
		}
		ktest_capture_stop();
		EXPECT_EQ(ktest_capture_count(c.message), debug);
	}
	memblock_debug = saved;
}

KTEST(memblock, allocation_and_doubling_debug_messages)
{
	scoped_memblock mb(M);
	ASSERT_TRUE(mb.ok());
	int saved = memblock_debug;
	char want[96];

	memblock_debug = 1;
	ktest_capture_start();
	memblock_alloc_try_nid_nopanic(64 * K, 64 * K, 0x1000, 0, NUMA_NO_NODE);
	memblock_allow_resize();
	fill_memory_below_floor(INIT_MEMBLOCK_REGIONS);
	ktest_capture_stop();
	memblock_debug = saved;

	EXPECT_EQ(ktest_capture_count("memblock_alloc_try_nid_nopanic: 65536 bytes align=0x10000 "
				      "nid=-1 from=0x1000 max_addr=0x0 "),
		  1);
	phys_addr_t array = __pa(memblock.memory.regions);
	snprintf(want, sizeof(want), "memblock: memory is doubled to 256 at [%#010llx-%#010llx]",
		 static_cast<unsigned long long>(array),
		 static_cast<unsigned long long>(array + 256 * sizeof(struct memblock_region) - 1));
	EXPECT_EQ(ktest_capture_count(want), 1);
}

KTEST(memblock, dump_all_lists_both_lists)
{
	scoped_memblock mb;

	memblock_add_node(0x40000000, 0x40000000, 1);
	memblock_mark_nomap(0x40000000, 0x10000);
	memblock_reserve(0x48000000, 0x1000);

	ktest_capture_start();
	__memblock_dump_all();
	ktest_capture_stop();

	static const char *const lines[] = {
		"MEMBLOCK configuration:\n",
		" memory size = 0x0000000040000000 reserved size = 0x0000000000001000\n",
		" memory.cnt  = 0x2\n",
		" memory[0x0]\t[0x0000000040000000-0x000000004000ffff], 0x0000000000010000 bytes on node 1 flags: 0x4\n",
		" memory[0x1]\t[0x0000000040010000-0x000000007fffffff], 0x000000003fff0000 bytes on node 1 flags: 0x0\n",
		" reserved.cnt  = 0x1\n",
		" reserved[0x0]\t[0x0000000048000000-0x0000000048000fff], 0x0000000000001000 bytes flags: 0x0\n",
	};
	for (const char *line : lines)
		EXPECT_EQ(ktest_capture_count(line), 1);
}

static const struct {
	const char *line;
	int debug;
} option_cases[] = {
	{ "memblock=debug", 1 },
	{ "memblock=on,debug", 1 },
	{ "memblock=on", 0 },
	{ "memblock", 0 },
};

KTEST_TABLE(memblock, option_turns_on_debug_messages, option_cases, c)
{
	int saved = memblock_debug;
	char line[32];

	strscpy(line, c.line, sizeof(line));
	memblock_debug = 0;
	parse_early_options(line);
	EXPECT_EQ(memblock_debug, c.debug);
	memblock_debug = saved;
}

/* ---------------------------------------------------- the boot state */

KTEST(memblock, boot_memory_is_mapped_and_taken)
{
	// All RAM is in the linear map: boot allocations may come from anywhere.
	const struct memblock_region *r;
	for_each_memblock(memory, r)
		EXPECT_FALSE(r->flags & MEMBLOCK_NOMAP);

	// The image is taken, and so are the device tree and the initrd.
	EXPECT_TRUE(memblock_is_reserved(__pa_symbol(_text)));
	// The boot tables at the very end of the image are given back by then.
	EXPECT_TRUE(memblock_is_reserved(__pa_symbol(__bss_stop) - 1));
	EXPECT_TRUE(memblock_is_reserved(__fdt_pointer));
	EXPECT_TRUE(memblock_is_reserved(__fdt_pointer + fdt_totalsize(initial_boot_params) - 1));
	if (initrd_start) {
		EXPECT_TRUE(memblock_is_reserved(__pa(initrd_start)));
		EXPECT_TRUE(memblock_is_reserved(__pa(initrd_end - 1)));
	}
	EXPECT_TRUE(memblock_is_reserved(__pa(saved_command_line)));

	expect_sound(t, &memblock.memory);
	expect_sound(t, &memblock.reserved);

	// The free ranges belong to the page allocator since the hand-off:
	// allocate from memory lent to a private state instead.
	scoped_memblock mb(M);
	ASSERT_TRUE(mb.ok());
	// An allocation is zeroed and writable through its kernel address.
	auto *p = static_cast<unsigned char *>(memblock_alloc(64 * K, 64 * K));
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(memblock_is_map_memory(__pa(p)));
	EXPECT_EQ(p[0] | p[64 * K - 1], 0);
	p[0] = 0x5a;
	p[64 * K - 1] = 0xa5;
	EXPECT_EQ(p[0] + p[64 * K - 1], 0xff);
	memblock_free(__pa(p), 64 * K);
}

/* ---------------------------------------------- the hand-off to the buddy lists */

static const struct {
	unsigned long pfn, end;
	unsigned int orders[8];
	unsigned int count;
} block_cases[] = {
	{ 8, 24, { 3, 3 }, 2 },
	{ 5, 16, { 0, 1, 3 }, 3 },
	// Never more than a pageblock, frame 0 included.
	{ 0, 20000, { 13, 13, 11, 10, 9, 5 }, 6 },
	{ 16383, 16385, { 0, 0 }, 2 },
	{ 8191, 24577, { 0, 13, 13, 0 }, 4 },
};

KTEST_TABLE(memblock, free_all_hands_over_aligned_blocks, block_cases, c)
{
	unsigned long pfn = c.pfn;
	unsigned int n = 0;

	while (pfn < c.end && n < ARRAY_SIZE(c.orders)) {
		unsigned int order = memblock_free_block_order(pfn, c.end);
		EXPECT_EQ(order, c.orders[n]);
		pfn += 1UL << order;
		n++;
	}
	EXPECT_EQ(n, c.count);
	EXPECT_EQ(pfn, c.end);
}

KTEST(memblock, free_all_handed_over_the_free_memory)
{
	// Every free range went to the allocator; no zone kept its estimate.
	EXPECT_NE(totalram_pages(), 0UL);
	unsigned long managed = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		managed += zone_managed_pages(zone);
	EXPECT_EQ(managed, totalram_pages());
	// The image stayed reserved.
	EXPECT_TRUE(PageReserved(virt_to_page(__va(__pa_symbol(_text)))));
	EXPECT_TRUE(PageReserved(virt_to_page(__va(__pa_symbol(__bss_stop - 1)))));
}

KTEST(memblock, free_late_gives_back_whole_pages_inside)
{
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	ASSERT_TRUE(page != nullptr);
	// Make the four pages look like boot memory that was kept back.
	for (int i = 0; i < 4; i++) {
		set_page_count(page + i, 1);
		__SetPageReserved(page + i);
	}
	adjust_managed_page_count(page, -4);
	unsigned long before = totalram_pages();
	phys_addr_t base = page_to_phys(page);

	__memblock_free_late(base + 0x100, 3 * PAGE_SIZE);
	EXPECT_EQ(totalram_pages(), before + 2);
	EXPECT_TRUE(PageReserved(page));
	EXPECT_FALSE(PageReserved(page + 1));
	EXPECT_FALSE(PageReserved(page + 2));
	EXPECT_TRUE(PageReserved(page + 3));

	free_reserved_page(page);
	free_reserved_page(page + 3);
	EXPECT_EQ(totalram_pages(), before + 4);
}

/* Once the page allocator owns the free ranges, memblock hands none out. */
KTEST(memblock, allocation_after_the_hand_off_is_refused)
{
	ASSERT_TRUE(memblock_handed_over);
	phys_addr_t reserved = memblock_reserved_size();
	ktest_capture_start();
	phys_addr_t p = memblock_alloc_range(PAGE_SIZE, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, MEMBLOCK_NONE);
	ktest_capture_stop();
	EXPECT_EQ(p, 0ULL);
	EXPECT_EQ(memblock_reserved_size(), reserved);
}
