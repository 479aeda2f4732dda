/*
 * The sparse section table and the virtual memory map: section and
 * subsection arithmetic, marking ranges present, the boot sections of
 * this machine, and hot-adding and removing ranges of a section far above
 * RAM (1 TB), which maps and unmaps memory-map pages in the live tables.
 */
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/bitmap.h>
#include <tovek/find.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/page-flags.h>
#include <tovek/pfn.h>
#include <tovek/printk.h>
#include <tovek/spinlock.h>
#include <tovek/sprintf.h>
#include <tovek/stop_machine.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

#include "../internal.h"
#include "memblock_fixture.h"

namespace {

constexpr unsigned long max_pfn_bits = MAX_PHYSMEM_BITS - PAGE_SHIFT;
constexpr unsigned long sub = PAGES_PER_SUBSECTION;

/* Whether the live tables translate the page holding addr. */
bool mapped(const void *p)
{
	unsigned long addr = reinterpret_cast<unsigned long>(p);
	pgd_t *pgdp = pgd_offset_k(addr);
	if (!pgd_table(READ_ONCE(*pgdp)))
		return false;
	pmd_t *pmdp = pmd_offset(pgdp, addr);
	if (!pmd_table(READ_ONCE(*pmdp)))
		return false;
	return pte_valid(READ_ONCE(*pte_offset_kernel(pmdp, addr)));
}

/* The page record of the RAM page that backs the (mapped) descriptor p. */
struct page *backing_page(const void *p)
{
	unsigned long addr = reinterpret_cast<unsigned long>(p);
	pmd_t *pmdp = pmd_offset(pgd_offset_k(addr), addr);
	return pfn_to_page(pte_pfn(READ_ONCE(*pte_offset_kernel(pmdp, addr))));
}

/* The level-2 entry covering addr in the live tables (0 when there is none). */
pmd_t level2_entry(const void *p)
{
	unsigned long addr = reinterpret_cast<unsigned long>(p);
	pgd_t *pgdp = pgd_offset_k(addr);
	if (!pgd_table(READ_ONCE(*pgdp)))
		return 0;
	return READ_ONCE(*pmd_offset(pgdp, addr));
}

/* The memory map of RAM exists: sparse_init ran at boot. */
bool boot_memory_map_built()
{
	return mem_section && valid_section_nr(pfn_to_section_nr(PFN_DOWN(memblock_start_of_DRAM())));
}

/*
 * A section above RAM whose descriptors the memory map can hold: 1 TB, or,
 * when the (randomised) linear map stops short of it, the last section it
 * reaches. The linear map starts 1 GB-aligned, so that is a section.
 */
phys_addr_t spare_section_phys()
{
	phys_addr_t reach = memstart_addr + (PAGE_END - PAGE_OFFSET);
	phys_addr_t last = reach - (1UL << SECTION_SIZE_BITS);
	return last < (1UL << 40) ? last : 1UL << 40;
}

/*
 * A section with no memory, for hot-add: empty on entry, emptied again and
 * the highest present section number put back on exit.
 */
struct test_section {
	unsigned long nr, pfn, saved_highest;
	struct mem_section *ms;
	bool owned = false;

	explicit test_section(phys_addr_t phys = spare_section_phys())
		: nr(pfn_to_section_nr(PFN_DOWN(phys))), pfn(section_nr_to_pfn(nr)),
		  saved_highest(__highest_present_section_nr), ms(__nr_to_section(nr))
	{
	}
	~test_section()
	{
		// Only a section this fixture found empty is emptied again.
		if (!owned)
			return;
		// Removing the last subsection drops the usage record.
		for (unsigned long i = 0; i < SUBSECTIONS_PER_SECTION && ms->usage; i++)
			if (test_bit(i, ms->usage->subsection_map))
				sparse_remove_section(ms, pfn + i * sub, sub, 0, nullptr);
		ms->section_mem_map = 0;
		__highest_present_section_nr = saved_highest;
	}
	bool ok(struct ktest *t)
	{
		if (!boot_memory_map_built()) {
			ktest_skip(t, "no memory map: sparse_init has not run");
			return false;
		}
		// The root block of the first 2,048 sections (2 TB) exists once RAM is present.
		if (!ms || ms->section_mem_map || section_nr_to_pfn(nr) < PFN_DOWN(memblock_end_of_DRAM())) {
			ktest_skip(t, "the test section is in use");
			return false;
		}
		owned = true;
		return true;
	}
	struct page *page(unsigned long offset) const { return pfn_to_page(pfn + offset); }
	test_section(const test_section &) = delete;
	test_section &operator=(const test_section &) = delete;
};

} // namespace

/* ------------------------------------------------------ arithmetic */

static const struct {
	unsigned long pfn, section, subsection;
} section_cases[] = {
	{ 0, 0, 0 },
	{ 31, 0, 0 },
	{ 32, 0, 1 },
	{ 16383, 0, 511 },
	{ 16384, 1, 0 },
	{ 16384 + 16383, 1, 511 },
	{ (1UL << max_pfn_bits) - 1, NR_MEM_SECTIONS - 1, 511 },
};

KTEST_TABLE(sparse, section_and_subsection_of_a_frame, section_cases, c)
{
	EXPECT_EQ(pfn_to_section_nr(c.pfn), c.section);
	EXPECT_EQ(static_cast<unsigned long>(subsection_map_index(c.pfn)), c.subsection);
	EXPECT_EQ(section_nr_to_pfn(c.section), c.pfn & PAGE_SECTION_MASK);
}

static const struct {
	unsigned long pfn, nr_pages;
	unsigned int first, weight;
} mask_cases[] = {
	{ 0, 32, 0, 1 },
	{ 0, 33, 0, 2 },
	{ 31, 2, 0, 2 },			// one frame on each side of a boundary
	{ 16384 * 5 + 32 * 7, 32 * 3, 7, 3 },	// the section number does not matter
	{ 0, 16384, 0, 512 },
	{ 16384 + 16383, 1, 511, 1 },
	{ 0, 0, 0, 0 },				// empty: nothing, not the whole section
	{ 32 * 9, 0, 0, 0 },
	{ 16384 - 32, 64, 0, 0 },		// leaves its section: nothing, not a wrapped count
};

KTEST_TABLE(sparse, subsection_mask_of_a_range, mask_cases, c)
{
	DECLARE_BITMAP(map, SUBSECTIONS_PER_SECTION) = {};

	subsection_mask_set(map, c.pfn, c.nr_pages);
	EXPECT_EQ(bitmap_weight(map, SUBSECTIONS_PER_SECTION), c.weight);
	if (c.weight) {
		EXPECT_TRUE(test_bit(c.first, map));
		EXPECT_TRUE(test_bit(c.first + c.weight - 1, map));
	}
}

static const struct {
	unsigned long start, end, want_start, want_end;
} clip_cases[] = {
	{ 0, 1UL << max_pfn_bits, 0, 1UL << max_pfn_bits },
	{ 100, (1UL << max_pfn_bits) + 1, 100, 1UL << max_pfn_bits },
	{ (1UL << max_pfn_bits) + 5, (1UL << max_pfn_bits) + 10, 1UL << max_pfn_bits, 1UL << max_pfn_bits },
	{ ~0UL, ~0UL, 1UL << max_pfn_bits, 1UL << max_pfn_bits },
};

KTEST_TABLE(sparse, ranges_are_clipped_to_the_table, clip_cases, c)
{
	unsigned long start = c.start, end = c.end;

	mminit_validate_memmodel_limits(&start, &end);
	EXPECT_EQ(start, c.want_start);
	EXPECT_EQ(end, c.want_end);
}

/* The memory map of a section, encoded in its descriptor, gives every frame's page. */
KTEST(sparse, encoded_memory_map_decodes_to_the_frame)
{
	static const unsigned long sections[] = { 1, 2047, 2048, NR_MEM_SECTIONS - 1 };

	for (unsigned long nr : sections) {
		unsigned long pfn = section_nr_to_pfn(nr) + 12345;
		unsigned long coded = reinterpret_cast<unsigned long>(pfn_to_page(section_nr_to_pfn(nr))) -
				      section_nr_to_pfn(nr) * sizeof(struct page);
		EXPECT_EQ(coded & ~SECTION_MAP_MASK, 0UL);
		EXPECT_EQ(sparse_decode_mem_map(coded | SECTION_HAS_MEM_MAP | SECTION_IS_EARLY, nr) + 12345,
			  pfn_to_page(pfn));
	}
}

/* ------------------------------------------------ marking present */

KTEST(sparse, a_range_inside_a_section_marks_all_of_it)
{
	test_section s(1UL << 40);
	if (!s.ok(t))
		return;

	memory_present(3, s.pfn + 100, s.pfn + 200);
	EXPECT_EQ(s.ms->section_mem_map, (3UL << SECTION_NID_SHIFT) | SECTION_IS_ONLINE | SECTION_MARKED_PRESENT);
	EXPECT_EQ(__highest_present_section_nr, s.nr > s.saved_highest ? s.nr : s.saved_highest);
	EXPECT_TRUE(present_section_nr(s.nr));
	EXPECT_FALSE(valid_section_nr(s.nr));

	// A present section is left as it is.
	memory_present(5, s.pfn, s.pfn + PAGES_PER_SECTION);
	EXPECT_EQ(s.ms->section_mem_map >> SECTION_NID_SHIFT, 3UL);
}

/* Subsection bits of a range over three sections; a section with no record is passed over. */
KTEST(sparse, subsection_map_init_splits_at_sections)
{
	test_section a(1UL << 40), b(1UL << 40 | 1UL << 30), c(1UL << 40 | 2UL << 30);
	if (!a.ok(t) || !b.ok(t) || !c.ok(t))
		return;
	struct mem_section_usage ua = {}, ub = {};

	a.ms->usage = &ua;
	b.ms->usage = &ub;
	// The last subsection of a, all of b, the first of c, which has no record
	// (a section that lost its memory map at boot).
	subsection_map_init(a.pfn + PAGES_PER_SECTION - sub, sub + PAGES_PER_SECTION + sub);
	EXPECT_EQ(bitmap_weight(ua.subsection_map, SUBSECTIONS_PER_SECTION), 1U);
	EXPECT_TRUE(test_bit(511, ua.subsection_map));
	EXPECT_EQ(bitmap_weight(ub.subsection_map, SUBSECTIONS_PER_SECTION), 512U);
	EXPECT_TRUE(c.ms->usage == nullptr);
	a.ms->usage = nullptr;
	b.ms->usage = nullptr;
}

/* sparse_init over the table roots, the live one put back after; run with the machine stopped. */
static int sparse_init_on_private_table(void *roots)
{
	struct mem_section **saved_roots = mem_section;
	unsigned long saved_highest = __highest_present_section_nr;
	mem_section = static_cast<struct mem_section **>(roots);
	__highest_present_section_nr = 5;
	ktest_capture_start();
	sparse_init();
	pr_cont("\n");	// the messages have no line end: finish the last one
	ktest_capture_stop();
	mem_section = saved_roots;
	__highest_present_section_nr = saved_highest;
	return 0;
}

/*
 * sparse_init on a private section table and an empty boot memory: nodes
 * 1, 2, 1 over sections 0-1, 2, 3 and 5 are three runs (a gap does not
 * end one), and each run whose usage records cannot be had loses its
 * sections, the last run's too.
 */
KTEST(sparse, boot_set_up_goes_run_by_run)
{
	static struct mem_section *roots[NR_SECTION_ROOTS];
	static struct mem_section block[SECTIONS_PER_ROOT];
	static const struct {
		unsigned long nr;
		int nid;
	} present[] = { { 0, 1 }, { 1, 1 }, { 2, 2 }, { 3, 1 }, { 5, 1 } };
	scoped_memblock m;	// no memory: every usage allocation fails

	memset(block, 0, sizeof(block));
	roots[0] = block;
	for (const auto &p : present)
		block[p.nr].section_mem_map = (static_cast<unsigned long>(p.nid) << SECTION_NID_SHIFT) |
					      SECTION_IS_ONLINE | SECTION_MARKED_PRESENT;

	// Nothing may look at the live table while it is swapped out: every
	// other CPU (a kworker freeing a stack reads it too) is held still.
	stop_machine(sparse_init_on_private_table, roots, nullptr);

	const char *text = ktest_capture_text();
	EXPECT_EQ(ktest_capture_count("usemap allocation failed"), 3);
	static const char *const in_order[] = { "sparse_init_nid: node[1] usemap allocation failed",
						"sparse_init_nid: node[2] usemap allocation failed",
						"sparse_init_nid: node[1] usemap allocation failed" };
	for (const char *want : in_order) {
		const char *at = text ? strstr(text, want) : nullptr;
		EXPECT_TRUE(at != nullptr);
		text = at ? at + strlen(want) : nullptr;
	}
	for (const auto &p : present)
		EXPECT_EQ(block[p.nr].section_mem_map, 0UL);
}

/*
 * A section whose memory map failed gives up its memory, so that no zone
 * spans frames without descriptors, unless memory in it is in use.
 * Memory: 1 GB at 1 GB (section 1) and 512 MB at 2 GB (section 2).
 */
static const struct {
	const char *name;
	phys_addr_t reserved_base, reserved_size; // size 0: nothing reserved
	bool forgotten;
} forget_cases[] = {
	{ "nothing in use", 0, 0, true },
	{ "in use in another section", 0x40000000, 0x10000, true },
	// Reserved but not memory (a hole the firmware marked): nothing needs descriptors there.
	{ "reserved in the hole above memory", 0xa0000000, 0x10000, true },
	{ "in use at the section's start", 0x80000000, 0x10000, false },
	{ "in use in its last page of memory", 0x9fff0000, 0x10000, false },
	{ "in use across its start", 0x7fff0000, 0x20000, false },
};

KTEST_TABLE(sparse, a_failed_section_forgets_its_memory_unless_in_use, forget_cases, c)
{
	scoped_memblock m;
	memblock_add(0x40000000, 1ULL << 30);
	memblock_add(0x80000000, 1ULL << 29);
	if (c.reserved_size)
		memblock_reserve(c.reserved_base, c.reserved_size);

	EXPECT_EQ(sparse_forget_memory(0x80000000, 1ULL << 30), c.forgotten);
	EXPECT_EQ(memblock_phys_mem_size(), c.forgotten ? 1ULL << 30 : 3ULL << 29);
	EXPECT_EQ(memblock_is_memory(0x80000000), !c.forgotten);
	EXPECT_TRUE(memblock_is_region_memory(0x40000000, 1ULL << 30));
	EXPECT_EQ(memblock_reserved_size(), c.reserved_size);
}

/* ---------------------------------------------- this machine's RAM */

KTEST(sparse, boot_sections_cover_memory)
{
	if (!boot_memory_map_built()) {
		ktest_skip(t, "no memory map: sparse_init has not run");
		return;
	}
	const struct memblock_region *r;
	unsigned long bad_sections = 0, bad_subsections = 0;

	for_each_memblock(memory, r) {
		unsigned long start = PFN_UP(r->base), end = PFN_DOWN(r->base + r->size);
		for (unsigned long pfn = ALIGN_DOWN(start, sub); pfn < end; pfn += sub) {
			struct mem_section *ms = __pfn_to_section(pfn);
			if (!present_section(ms) || !valid_section(ms) || !early_section(ms) || !online_section(ms)) {
				bad_sections++;
				continue;
			}
			bad_subsections += !pfn_section_valid(ms, pfn);
		}
	}
	EXPECT_EQ(bad_sections, 0UL);
	EXPECT_EQ(bad_subsections, 0UL);
	EXPECT_GE(__highest_present_section_nr, pfn_to_section_nr(PFN_DOWN(memblock_end_of_DRAM() - 1)));
}

KTEST(sparse, first_and_last_frame_round_trip_through_the_map)
{
	if (!boot_memory_map_built()) {
		ktest_skip(t, "no memory map: sparse_init has not run");
		return;
	}
	const unsigned long frames[] = { PFN_DOWN(memblock_start_of_DRAM()), PFN_DOWN(memblock_end_of_DRAM() - 1) };

	for (unsigned long pfn : frames) {
		struct page *page = pfn_to_page(pfn);
		struct mem_section *ms = __pfn_to_section(pfn);

		EXPECT_TRUE(mapped(page));
		EXPECT_EQ(page_to_pfn(page), pfn);
		EXPECT_EQ(sparse_decode_mem_map(ms->section_mem_map, pfn_to_section_nr(pfn)) + (pfn & ~PAGE_SECTION_MASK),
			  page);
		// The usage records of boot sections never go away.
		EXPECT_TRUE(ms->usage != nullptr);
		// Boot memory: freeing this map would go through free_reserved_page.
		if (totalram_pages())
			EXPECT_TRUE(PageReserved(backing_page(page)));
	}
}

/* ----------------------------------------------------------- hot-plug */

KTEST(sparse, hot_add_of_2mb_then_the_same_again)
{
	test_section s;
	if (!s.ok(t))
		return;

	ASSERT_EQ(sparse_add_section(0, s.pfn, sub, nullptr), 0);
	EXPECT_TRUE(present_section(s.ms));
	EXPECT_TRUE(valid_section(s.ms));
	EXPECT_FALSE(early_section(s.ms));
	EXPECT_FALSE(online_section(s.ms));
	ASSERT_TRUE(s.ms->usage != nullptr);
	EXPECT_EQ(bitmap_weight(s.ms->usage->subsection_map, SUBSECTIONS_PER_SECTION), 1U);
	EXPECT_TRUE(pfn_section_valid(s.ms, s.pfn));
	EXPECT_FALSE(pfn_section_valid(s.ms, s.pfn + sub));
	EXPECT_GE(__highest_present_section_nr, s.nr);
	ASSERT_TRUE(mapped(s.page(0)));
	EXPECT_EQ(sparse_decode_mem_map(s.ms->section_mem_map, s.nr), s.page(0));
	// Once the page allocator owns memory the map comes from it, not from boot memory.
	if (totalram_pages())
		EXPECT_FALSE(PageReserved(backing_page(s.page(0))));
	s.page(sub - 1)->flags = 0x5a5a;	// the descriptors are real memory
	EXPECT_EQ(s.page(sub - 1)->flags, 0x5a5aUL);

	EXPECT_EQ(sparse_add_section(0, s.pfn, sub, nullptr), -EEXIST);
	EXPECT_EQ(sparse_add_section(0, s.pfn + sub / 2, sub, nullptr), -EEXIST);
	// An empty range adds nothing.
	EXPECT_EQ(sparse_add_section(0, s.pfn + 4 * sub, 0, nullptr), -EINVAL);
	// Neither does a range that runs into the next section.
	EXPECT_EQ(sparse_add_section(0, s.pfn + PAGES_PER_SECTION - sub, 2 * sub, nullptr), -EINVAL);
	EXPECT_EQ(bitmap_weight(s.ms->usage->subsection_map, SUBSECTIONS_PER_SECTION), 1U);

	sparse_remove_section(s.ms, s.pfn, sub, 0, nullptr);
	EXPECT_EQ(s.ms->section_mem_map, 0UL);
	EXPECT_FALSE(mapped(s.page(0)));
}

KTEST(sparse, empty_hot_add_into_an_empty_section_leaves_nothing)
{
	test_section s;
	if (!s.ok(t))
		return;
	struct mem_section_usage *before = s.ms->usage;

	EXPECT_EQ(sparse_add_section(0, s.pfn, 0, nullptr), -EINVAL);
	EXPECT_EQ(s.ms->section_mem_map, 0UL);
	EXPECT_TRUE(s.ms->usage == before);
	EXPECT_FALSE(mapped(s.page(0)));
}

/* Removing half of a section frees that half's map (and tables once nothing is left). */
KTEST(sparse, removing_half_of_a_section_keeps_it_valid)
{
	test_section s;
	if (!s.ok(t))
		return;
	constexpr unsigned long half = PAGES_PER_SECTION / 2;
	pmd_t level2_before = level2_entry(s.page(0));

	ASSERT_EQ(sparse_add_section(0, s.pfn, PAGES_PER_SECTION, nullptr), 0);
	EXPECT_TRUE(mapped(s.page(0)));
	EXPECT_TRUE(mapped(s.page(PAGES_PER_SECTION - 1)));

	sparse_remove_section(s.ms, s.pfn, half, 0, nullptr);
	EXPECT_TRUE(valid_section(s.ms));
	EXPECT_FALSE(mapped(s.page(0)));
	EXPECT_FALSE(mapped(s.page(half - 1)));
	EXPECT_TRUE(mapped(s.page(half)));
	EXPECT_TRUE(mapped(s.page(PAGES_PER_SECTION - 1)));

	sparse_remove_section(s.ms, s.pfn + half, half, 0, nullptr);
	EXPECT_EQ(s.ms->section_mem_map, 0UL);
	EXPECT_FALSE(mapped(s.page(half)));
	EXPECT_FALSE(mapped(s.page(PAGES_PER_SECTION - 1)));
	// The level-3 table served only this section's map.
	if (!level2_before)
		EXPECT_EQ(level2_entry(s.page(0)), 0ULL);
}

/*
 * One 64 KB page holds the descriptors of 32 subsections: removing one
 * keeps the page for the others, and ranges whose descriptors cross a
 * page boundary get both pages.
 */
KTEST(sparse, subsections_share_memory_map_pages)
{
	test_section s;
	if (!s.ok(t))
		return;

	ASSERT_EQ(sparse_add_section(0, s.pfn, sub, nullptr), 0);
	ASSERT_EQ(sparse_add_section(0, s.pfn + sub, sub, nullptr), 0);
	s.page(sub)->flags = 0x1234;
	sparse_remove_section(s.ms, s.pfn, sub, 0, nullptr);
	EXPECT_TRUE(valid_section(s.ms));
	ASSERT_TRUE(mapped(s.page(sub)));
	EXPECT_EQ(s.page(sub)->flags, 0x1234UL);
	sparse_remove_section(s.ms, s.pfn + sub, sub, 0, nullptr);
	EXPECT_FALSE(mapped(s.page(sub)));

	// Subsections 31 and 32: the descriptors end one page and start the next.
	constexpr unsigned long per_page = PAGE_SIZE / sizeof(struct page);
	ASSERT_EQ(sparse_add_section(0, s.pfn + per_page - sub, 2 * sub, nullptr), 0);
	EXPECT_TRUE(mapped(s.page(per_page - sub)));
	EXPECT_TRUE(mapped(s.page(per_page + sub - 1)));
	sparse_remove_section(s.ms, s.pfn + per_page - sub, 2 * sub, 0, nullptr);
	EXPECT_FALSE(mapped(s.page(per_page - sub)));
	EXPECT_FALSE(mapped(s.page(per_page)));
	EXPECT_EQ(s.ms->section_mem_map, 0UL);
}

/*
 * A boot section that memory ends inside already has the memory map of all
 * its frames: hot-adding a missing subsection takes no new map, and removing
 * it again leaves the map in place.
 */
KTEST(sparse, hot_add_into_a_boot_section_reuses_its_map)
{
	if (!boot_memory_map_built()) {
		ktest_skip(t, "no memory map: sparse_init has not run");
		return;
	}
	unsigned long nr, idx = SUBSECTIONS_PER_SECTION;
	struct mem_section *ms = nullptr;
	for_each_present_section_nr(0, nr) {
		ms = __nr_to_section(nr);
		if (early_section(ms) && ms->usage) {
			idx = find_first_zero_bit(ms->usage->subsection_map, SUBSECTIONS_PER_SECTION);
			if (idx < SUBSECTIONS_PER_SECTION)
				break;
		}
	}
	if (idx >= SUBSECTIONS_PER_SECTION) {
		ktest_skip(t, "memory ends on a section boundary");
		return;
	}
	unsigned long pfn = section_nr_to_pfn(nr) + idx * sub;
	unsigned long before = ms->section_mem_map;
	ASSERT_TRUE(mapped(pfn_to_page(pfn)));
	struct page *backing = backing_page(pfn_to_page(pfn));

	ASSERT_EQ(sparse_add_section(0, pfn, sub, nullptr), 0);
	EXPECT_EQ(ms->section_mem_map, before);
	EXPECT_TRUE(pfn_section_valid(ms, pfn));
	EXPECT_EQ(backing_page(pfn_to_page(pfn)), backing);

	sparse_remove_section(ms, pfn, sub, 0, nullptr);
	EXPECT_EQ(ms->section_mem_map, before);
	EXPECT_FALSE(pfn_section_valid(ms, pfn));
	EXPECT_TRUE(mapped(pfn_to_page(pfn)));
}

static const struct {
	const char *name;
	unsigned long added, removed_offset, removed;
} deactivate_cases[] = {
	{ "nothing was added", 0, 0, sub },
	{ "only part was added", sub, 0, 2 * sub },
	{ "another part was added", sub, sub, sub },
	{ "the range runs into the next section", sub, PAGES_PER_SECTION - sub, 2 * sub },
};

KTEST_TABLE(sparse, deactivating_what_is_not_active_warns, deactivate_cases, c)
{
	test_section s;
	if (!s.ok(t))
		return;
	if (c.added)
		ASSERT_EQ(sparse_add_section(0, s.pfn, c.added, nullptr), 0);
	unsigned long before = s.ms->section_mem_map;
	char warning[64];
	snprintf(warning, sizeof(warning), "section already deactivated (%#lx + %ld)", s.pfn + c.removed_offset,
		 static_cast<long>(c.removed));
	// With poisoned pages counted, removal looks for marks: only in descriptors that exist.
	long saved_poisoned = atomic_long_read(&num_poisoned_pages);
	atomic_long_set(&num_poisoned_pages, saved_poisoned + 1);

	ktest_capture_start();
	sparse_remove_section(s.ms, s.pfn + c.removed_offset, c.removed, 0, nullptr);
	ktest_capture_stop();
	atomic_long_set(&num_poisoned_pages, saved_poisoned);
	EXPECT_EQ(ktest_capture_count(warning), 1);
	// Nothing changed.
	EXPECT_EQ(s.ms->section_mem_map, before);
	if (c.added)
		EXPECT_TRUE(mapped(s.page(0)));
}

static const struct {
	const char *name;
	unsigned long map_offset;
	long left;
	bool still_marked;
} poison_cases[] = {
	{ "from the first descriptor", 0, 0, false },
	{ "past the marked one", 1, 1, true },
};

/* Removal forgets the hardware-poisoned pages of the range from map_offset on. */
KTEST_TABLE(sparse, removal_forgets_poisoned_pages, poison_cases, c)
{
	test_section s;
	if (!s.ok(t))
		return;
	// The second subsection keeps the shared map page, so the mark can be read afterwards.
	ASSERT_EQ(sparse_add_section(0, s.pfn, sub, nullptr), 0);
	ASSERT_EQ(sparse_add_section(0, s.pfn + sub, sub, nullptr), 0);
	for (unsigned long i = 0; i < sub; i++)
		s.page(i)->flags = 0;
	SetPageHWPoison(s.page(0));
	long saved = atomic_long_read(&num_poisoned_pages);
	atomic_long_set(&num_poisoned_pages, saved + 1);

	sparse_remove_section(s.ms, s.pfn, sub, c.map_offset, nullptr);
	EXPECT_EQ(atomic_long_read(&num_poisoned_pages), saved + c.left);
	ASSERT_TRUE(mapped(s.page(0)));
	EXPECT_EQ(PageHWPoison(s.page(0)), c.still_marked);
	ClearPageHWPoison(s.page(0));
	atomic_long_set(&num_poisoned_pages, saved);
}

/*
 * The map covers only the frames the linear map reaches: the descriptors of
 * the first frame past it would start at the map's end (and below the map
 * lie the PCI I/O window and the fixmap).
 */
KTEST(sparse, hot_add_outside_the_memory_map_is_refused)
{
	if (!boot_memory_map_built()) {
		ktest_skip(t, "no memory map: sparse_init has not run");
		return;
	}
	phys_addr_t phys = memstart_addr + (PAGE_END - PAGE_OFFSET);
	if (phys >> MAX_PHYSMEM_BITS) {
		ktest_skip(t, "the linear map reaches the top of the section table");
		return;
	}
	unsigned long pfn = PFN_DOWN(phys), saved_highest = __highest_present_section_nr;
	ASSERT_EQ(reinterpret_cast<unsigned long>(pfn_to_page(pfn)), VMEMMAP_START + VMEMMAP_SIZE);
	ASSERT_TRUE(!present_section_nr(pfn_to_section_nr(pfn)));

	ktest_capture_start();
	EXPECT_EQ(sparse_add_section(0, pfn, sub, nullptr), -ENOMEM);
	ktest_capture_stop();
	EXPECT_FALSE(present_section_nr(pfn_to_section_nr(pfn)));
	EXPECT_EQ(__highest_present_section_nr, saved_highest);
	__highest_present_section_nr = saved_highest;
}

KTEST(sparse, online_bits_follow_the_memory_map)
{
	test_section s;
	if (!s.ok(t))
		return;

	ktest_capture_start();
	online_mem_sections(s.pfn, s.pfn + PAGES_PER_SECTION);
	ktest_capture_stop();
	EXPECT_EQ(s.ms->section_mem_map, 0UL);	// no memory map: warned and skipped

	ASSERT_EQ(sparse_add_section(0, s.pfn, sub, nullptr), 0);
	online_mem_sections(s.pfn, s.pfn + PAGES_PER_SECTION);
	EXPECT_TRUE(online_section(s.ms));
	offline_mem_sections(s.pfn, s.pfn + PAGES_PER_SECTION);
	EXPECT_FALSE(online_section(s.ms));
	EXPECT_TRUE(valid_section(s.ms));
}
