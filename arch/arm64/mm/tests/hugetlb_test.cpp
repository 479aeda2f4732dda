/*
 * Huge-page entries in a private user address space: table allocation and
 * look-up by size, and the contiguous runs, whose 32 entries must be
 * written, merged and cleared together.
 */
#include <tovek/hugetlb.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/sprintf.h>
#include <asm/pgtable.h>

namespace {

static_assert(SZ_2M == CONT_PTE_SIZE);
static_assert(SZ_512M == PMD_SIZE);
constexpr unsigned long SZ_16G = CONT_PMD_SIZE;
constexpr unsigned long SZ_4T = PGDIR_SIZE;

// Frames that are never touched: the address space is never installed.
constexpr phys_addr_t FRAME = 0x800000000UL;
// A clean, old, writable, user-non-executable contiguous page.
constexpr u64 USER_PROT = PTE_TYPE_PAGE | PTE_ATTRINDX(MT_NORMAL) | PTE_USER | PTE_RDONLY |
			  PTE_SHARED | PTE_NG | PTE_WRITE | PTE_PXN | PTE_UXN;

// An address space of its own; its tables come from the page allocator.
class user_tables {
public:
	user_tables()
	{
		pgd_ = reinterpret_cast<pgd_t *>(get_zeroed_page(GFP_KERNEL));
		mm.pgd = pgd_;
		vma.vm_mm = &mm;
	}

	~user_tables()
	{
		if (!pgd_)
			return;
		for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
			if (!pgd_table(pgd_[i]))
				continue;
			pmd_t *pmds = static_cast<pmd_t *>(__va(pte_to_phys(pgd_[i])));
			for (unsigned int j = 0; j < PTRS_PER_PMD; j++)
				if (pmd_table(pmds[j]))
					free_table(pte_to_phys(pmds[j]));
			free_table(pte_to_phys(pgd_[i]));
		}
		free_page(reinterpret_cast<unsigned long>(pgd_));
	}

	bool ok() const { return pgd_ != nullptr; }

	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	struct vm_area_struct vma = {};

private:
	static void free_table(phys_addr_t phys)
	{
		free_page(reinterpret_cast<unsigned long>(__va(phys)));
	}

	pgd_t *pgd_;
};

// A huge page of size at addr with the given protection, entries allocated.
pte_t *map_huge(user_tables &u, unsigned long addr, unsigned long size, u64 prot)
{
	pte_t *ptep = huge_pte_alloc(&u.mm, addr, size);
	if (ptep)
		set_huge_pte_at(&u.mm, addr, ptep, pfn_pte(FRAME >> PAGE_SHIFT, prot));
	return ptep;
}

int warnings(void)
{
	return ktest_capture_count("WARNING:");
}

} // namespace

static const struct {
	unsigned long size;
	bool valid;
} huge_sizes[] = {
	{ SZ_2M, true }, { SZ_512M, true }, { SZ_16G, true },
	{ SZ_1G, false }, { PAGE_SIZE, false }, { SZ_4T, false },
};

KTEST_TABLE(hugetlb, sizes_are_2m_512m_16g, huge_sizes, c)
{
	EXPECT_EQ(arch_hugetlb_valid_size(c.size), c.valid);

	struct hstate h = { static_cast<unsigned int>(__builtin_ctzl(c.size) - PAGE_SHIFT) };
	char line[80];
	snprintf(line, sizeof(line), "arch_hugetlb_migration_supported: unrecognized huge page size 0x%lx\n",
		 c.size);
	ktest_capture_start();
	EXPECT_EQ(arch_hugetlb_migration_supported(&h), c.valid);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(line), c.valid ? 0 : 1);
}

static const struct {
	u64 entry;
	int huge;
} huge_entries[] = {
	{ 0, 0 },
	{ FRAME | PMD_TYPE_TABLE, 0 },
	{ FRAME | PMD_TYPE_SECT, 1 },
	{ FRAME | PTE_PROT_NONE, 1 },
};

KTEST_TABLE(hugetlb, pmd_huge_is_a_nonzero_non_table, huge_entries, c)
{
	EXPECT_EQ(pmd_huge(c.entry), c.huge);
	EXPECT_EQ(pud_huge(c.entry), c.huge);
}

static const struct {
	unsigned int order;
	u64 in, out;
	bool warns;
} make_huge_cases[] = {
	{ 5, FRAME | PMD_TYPE_SECT, FRAME | PTE_CONT | PTE_TYPE_PAGE, false },
	// An inaccessible entry must not become valid.
	{ 5, FRAME | PTE_PROT_NONE, FRAME | PTE_PROT_NONE | PTE_CONT | PTE_TABLE_BIT, false },
	{ 18, FRAME | PMD_TYPE_SECT, FRAME | PMD_TYPE_SECT | PTE_CONT, false },
	{ 13, FRAME | PMD_TYPE_SECT, FRAME | PMD_TYPE_SECT, false },
	{ 26, FRAME | PMD_TYPE_SECT, FRAME | PMD_TYPE_SECT, false },
	{ 14, FRAME | PMD_TYPE_SECT, FRAME | PMD_TYPE_SECT, true },
};

KTEST_TABLE(hugetlb, make_huge_pte_by_order, make_huge_cases, c)
{
	ktest_capture_start();
	EXPECT_EQ(huge_pte_for_order(c.in, c.order), c.out);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("arch_make_huge_pte: unrecognized huge page size 0x40000000\n"),
		  c.warns ? 1 : 0);
}

static const struct {
	const char *name;
	unsigned long addr, size;
	int level;	// 1, 2, 3, or 0 for no entry
	bool warns;
} alloc_cases[] = {
	{ "4 TB", 0x40000000000UL, SZ_4T, 1, false },
	{ "512 MB", 0x2020000000UL, SZ_512M, 2, false },
	{ "16 GB", 0x2400000000UL, SZ_16G, 2, false },
	{ "16 GB misaligned", 0x2420000000UL, SZ_16G, 2, true },
	{ "2 MB", 0x2000200000UL, SZ_2M, 3, false },
	{ "2 MB misaligned", 0x2000210000UL, SZ_2M, 3, true },
	{ "1 GB", 0x2040000000UL, SZ_1G, 0, false },
};

KTEST_TABLE(hugetlb, pte_alloc_returns_the_entry_of_its_level, alloc_cases, c)
{
	user_tables u;
	ASSERT_TRUE(u.ok());

	ktest_capture_start();
	pte_t *ptep = huge_pte_alloc(&u.mm, c.addr, c.size);
	ktest_capture_stop();
	EXPECT_EQ(warnings() > 0, c.warns);

	pgd_t *pgdp = reinterpret_cast<pgd_t *>(u.mm.pgd) + pgd_index(c.addr);
	switch (c.level) {
	case 0:
		EXPECT_TRUE(ptep == nullptr);
		return;
	case 1:
		EXPECT_TRUE(ptep == pgdp);
		return;
	}
	ASSERT_TRUE(pgd_table(*pgdp));
	pmd_t *pmdp = pmd_offset(pgdp, c.addr);
	if (c.level == 2) {
		EXPECT_TRUE(ptep == pmdp);
	} else {
		ASSERT_TRUE(pmd_table(*pmdp));
		EXPECT_TRUE(ptep == pte_offset_kernel(pmdp, c.addr));
	}
}

KTEST(hugetlb, pte_offset_finds_what_alloc_made)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2000200000UL;

	// Nothing mapped: only a 4 TB look-up has an entry to return.
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr, SZ_2M) == nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr, SZ_512M) == nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr, SZ_4T) ==
		    reinterpret_cast<pgd_t *>(u.mm.pgd) + pgd_index(addr));

	// A level-2 table with an empty entry: only the level-2 sizes find it.
	pte_t *pmdp = huge_pte_alloc(&u.mm, addr, SZ_512M);
	ASSERT_TRUE(pmdp != nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr, SZ_2M) == nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr, SZ_512M) == pmdp);

	// A 2 MB page: any address inside it finds its first entry.
	pte_t *ptep = map_huge(u, addr, SZ_2M, USER_PROT | PTE_CONT);
	ASSERT_TRUE(ptep != nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr + 5 * PAGE_SIZE, SZ_2M) == ptep);

	// A 16 GB page: any address inside it finds its first block.
	const unsigned long big = 0x2400000000UL;
	pte_t *blockp = map_huge(u, big, SZ_16G, (USER_PROT & ~PTE_TABLE_BIT) | PTE_CONT);
	ASSERT_TRUE(blockp != nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, big + 3 * SZ_512M + PAGE_SIZE, SZ_16G) == blockp);
	EXPECT_TRUE(huge_pte_offset(&u.mm, big + 3 * SZ_512M, SZ_512M) == blockp + 3);
}

static const struct {
	const char *name;
	unsigned long addr, size, step;
	u64 prot;
} run_cases[] = {
	{ "2 MB", 0x2000200000UL, SZ_2M, PAGE_SIZE, USER_PROT | PTE_CONT },
	{ "16 GB", 0x2400000000UL, SZ_16G, SZ_512M, (USER_PROT & ~PTE_TABLE_BIT) | PTE_CONT },
};

KTEST_TABLE(hugetlb, set_writes_32_consecutive_entries, run_cases, c)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	pte_t *ptep = map_huge(u, c.addr, c.size, c.prot);
	ASSERT_TRUE(ptep != nullptr);

	for (int i = 0; i < 32; i++) {
		EXPECT_EQ(pte_to_phys(ptep[i]), FRAME + i * c.step);
		EXPECT_EQ(pte_prot_bits(ptep[i]), c.prot);
	}
	EXPECT_EQ(ptep[32], 0UL);
}

KTEST(hugetlb, set_writes_one_block_for_512m)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const u64 prot = USER_PROT & ~PTE_TABLE_BIT;
	pte_t *ptep = map_huge(u, 0x2020000000UL, SZ_512M, prot);
	ASSERT_TRUE(ptep != nullptr);

	EXPECT_EQ(ptep[0], FRAME | prot);
	EXPECT_EQ(ptep[1], 0UL);
}

// What the hardware set in a run before it is read back: hardware dirty
// (read-only cleared), software dirty, access flag, at one index each.
struct merge_case {
	const char *name;
	int hw_dirty, sw_dirty, young;
	bool dirty_after, young_after;
};

static const merge_case merge_cases[] = {
	{ "untouched", -1, -1, -1, false, false },
	{ "eighth entry hardware-dirty", 7, -1, -1, true, false },
	{ "last entry dirty", -1, 31, -1, true, false },
	{ "last entry young", -1, -1, 31, false, true },
	{ "both, on different entries", 1, -1, 30, true, true },
};

static constexpr unsigned long RUN_ADDR = 0x2000200000UL;

// A 2 MB run at RUN_ADDR, touched as the case says.
static pte_t *map_touched_run(user_tables &u, const merge_case &c)
{
	pte_t *ptep = map_huge(u, RUN_ADDR, SZ_2M, USER_PROT | PTE_CONT);
	if (!ptep)
		return nullptr;
	if (c.hw_dirty >= 0)
		ptep[c.hw_dirty] &= ~PTE_RDONLY;
	if (c.sw_dirty >= 0)
		ptep[c.sw_dirty] |= PTE_DIRTY;
	if (c.young >= 0)
		ptep[c.young] |= PTE_AF;
	return ptep;
}

KTEST_TABLE(hugetlb, get_and_clear_merges_the_run, merge_cases, c)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	pte_t *ptep = map_touched_run(u, c);
	ASSERT_TRUE(ptep != nullptr);

	pte_t old = huge_ptep_get_and_clear(&u.mm, RUN_ADDR, ptep);
	EXPECT_EQ(pte_dirty(old), c.dirty_after);
	EXPECT_EQ(pte_young(old), c.young_after);
	EXPECT_EQ(pte_to_phys(old), FRAME);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(ptep[i], 0UL);
}

KTEST_TABLE(hugetlb, wrprotect_keeps_the_dirt_of_the_run, merge_cases, c)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	pte_t *ptep = map_touched_run(u, c);
	ASSERT_TRUE(ptep != nullptr);

	huge_ptep_set_wrprotect(&u.mm, RUN_ADDR, ptep);
	for (int i = 0; i < 32; i++) {
		EXPECT_TRUE(ptep[i] & PTE_RDONLY);
		EXPECT_FALSE(ptep[i] & PTE_WRITE);
		EXPECT_EQ(pte_dirty(ptep[i]), c.dirty_after);
		EXPECT_EQ(pte_young(ptep[i]), c.young_after);
		EXPECT_EQ(pte_to_phys(ptep[i]), FRAME + i * PAGE_SIZE);
	}
}

KTEST(hugetlb, wrprotect_of_one_block_keeps_hardware_dirt)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2020000000UL;
	pte_t *ptep = map_huge(u, addr, SZ_512M, USER_PROT & ~PTE_TABLE_BIT);
	ASSERT_TRUE(ptep != nullptr);
	*ptep &= ~PTE_RDONLY;

	huge_ptep_set_wrprotect(&u.mm, addr, ptep);
	EXPECT_EQ(*ptep, FRAME | ((USER_PROT & ~PTE_TABLE_BIT & ~PTE_WRITE) | PTE_DIRTY));
}

KTEST(hugetlb, set_access_flags_rewrites_only_on_a_change)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2000200000UL;
	const pte_t entry = pfn_pte(FRAME >> PAGE_SHIFT, USER_PROT | PTE_CONT | PTE_AF);
	pte_t *ptep = map_huge(u, addr, SZ_2M, pte_prot_bits(entry));
	ASSERT_TRUE(ptep != nullptr);

	EXPECT_EQ(huge_ptep_set_access_flags(&u.vma, addr, ptep, entry, 0), 0);

	// One entry dirtied by hardware differs from the new entry: rewrite,
	// and keep the dirt.
	ptep[9] &= ~PTE_RDONLY;
	EXPECT_EQ(huge_ptep_set_access_flags(&u.vma, addr, ptep, entry, 0), 1);
	for (int i = 0; i < 32; i++) {
		EXPECT_TRUE(pte_dirty(ptep[i]));
		EXPECT_TRUE(pte_young(ptep[i]));
		EXPECT_EQ(pte_to_phys(ptep[i]), FRAME + i * PAGE_SIZE);
	}
}

KTEST(hugetlb, clear_flush_clears_the_whole_run)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2000200000UL;
	pte_t *ptep = map_huge(u, addr, SZ_2M, USER_PROT | PTE_CONT);
	ASSERT_TRUE(ptep != nullptr);

	huge_ptep_clear_flush(&u.vma, addr, ptep);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(ptep[i], 0UL);
}

static const struct {
	const char *name;
	unsigned long size;
	int entries;
} clear_cases[] = {
	{ "512 MB", SZ_512M, 1 },
	{ "16 GB", SZ_16G, 32 },
	{ "2 MB", SZ_2M, 32 },
	{ "1 GB", SZ_1G, 0 },
};

KTEST_TABLE(hugetlb, clear_and_swap_entries_cover_the_size, clear_cases, c)
{
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	pte_t run[33];
	const pte_t marker = 0x1234000UL, swap = 0x5678000UL;

	for (pte_t &e : run)
		e = marker;
	huge_pte_clear(&mm, 0, run, c.size);
	for (int i = 0; i < 33; i++)
		EXPECT_EQ(run[i], i < c.entries ? 0UL : marker);

	set_huge_swap_pte_at(&mm, 0, run, swap, c.size);
	for (int i = 0; i < 33; i++)
		EXPECT_EQ(run[i], i < c.entries ? swap : marker);
}

KTEST(hugetlb, set_warns_on_an_entry_that_is_not_present)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2020000000UL;
	pte_t *ptep = huge_pte_alloc(&u.mm, addr, SZ_512M);
	ASSERT_TRUE(ptep != nullptr);

	ktest_capture_start();
	set_huge_pte_at(&u.mm, addr, ptep, FRAME | PTE_PROT_NONE | PTE_UXN);
	int inaccessible = warnings();
	set_huge_pte_at(&u.mm, addr, ptep, 0);
	int empty = warnings();
	ktest_capture_stop();
	EXPECT_EQ(inaccessible, 0);
	EXPECT_EQ(empty, 1);
}

KTEST(hugetlb, pte_offset_stops_at_a_block_or_an_inaccessible_entry)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2020000000UL;

	// A 512 MB block answers a 2 MB look-up inside it: there is no level 3.
	pte_t *blockp = map_huge(u, addr, SZ_512M, USER_PROT & ~PTE_TABLE_BIT);
	ASSERT_TRUE(blockp != nullptr);
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr + SZ_2M, SZ_2M) == blockp);

	*blockp = FRAME | PTE_PROT_NONE;
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr + SZ_2M, SZ_2M) == blockp);

	// Not valid, so not a table to walk, whatever its bit 1 says.
	*blockp = FRAME | PTE_TABLE_BIT;
	EXPECT_TRUE(huge_pte_offset(&u.mm, addr + SZ_2M, SZ_2M) == blockp);
}

KTEST(hugetlb, one_block_is_cleared_alone_and_unmerged)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2020000000UL;
	const u64 prot = USER_PROT & ~PTE_TABLE_BIT;
	pte_t *ptep = map_huge(u, addr, SZ_512M, prot);
	ASSERT_TRUE(ptep != nullptr);
	const pte_t next = FRAME | prot | PTE_AF | PTE_DIRTY;
	ptep[1] = next;

	EXPECT_EQ(huge_ptep_get_and_clear(&u.mm, addr, ptep), FRAME | prot);
	EXPECT_EQ(ptep[0], 0UL);
	EXPECT_EQ(ptep[1], next);

	ptep[0] = FRAME | prot;
	huge_ptep_clear_flush(&u.vma, addr, ptep);
	EXPECT_EQ(ptep[0], 0UL);
	EXPECT_EQ(ptep[1], next);
}

// A mapped, young, clean, writable 2 MB run; each row changes one old entry
// and/or the new entry, and says whether the run must be rewritten.
static const struct {
	const char *name;
	int old_idx;		// entry of the run to change, -1 for none
	u64 old_clear, old_set;
	u64 new_clear, new_set;
	int changed;
} access_cases[] = {
	{ "identical", -1, 0, 0, 0, 0, 0 },
	{ "identical, software-dirty everywhere", -2, 0, PTE_DIRTY, 0, PTE_DIRTY, 0 },
	{ "write permission taken away", -1, 0, 0, PTE_WRITE, 0, 1 },
	{ "last entry old", 31, PTE_AF, 0, 0, 0, 1 },
	{ "eighth entry software-dirty", 7, 0, PTE_DIRTY, 0, 0, 1 },
	{ "new entry dirty", -1, 0, 0, PTE_RDONLY, 0, 1 },
};

KTEST_TABLE(hugetlb, set_access_flags_compares_all_32_entries, access_cases, c)
{
	user_tables u;
	ASSERT_TRUE(u.ok());
	const unsigned long addr = 0x2000200000UL;
	const u64 prot = USER_PROT | PTE_CONT | PTE_AF;
	pte_t *ptep = map_huge(u, addr, SZ_2M, prot);
	ASSERT_TRUE(ptep != nullptr);
	for (int i = 0; i < 32; i++)
		if (c.old_idx == i || c.old_idx == -2)
			ptep[i] = (ptep[i] & ~c.old_clear) | c.old_set;
	pte_t before[32];
	for (int i = 0; i < 32; i++)
		before[i] = ptep[i];
	const pte_t entry = pfn_pte(FRAME >> PAGE_SHIFT, (prot & ~c.new_clear) | c.new_set);

	EXPECT_EQ(huge_ptep_set_access_flags(&u.vma, addr, ptep, entry, 1), c.changed);
	for (int i = 0; i < 32; i++) {
		if (!c.changed) {
			EXPECT_EQ(ptep[i], before[i]);
			continue;
		}
		// The new protection, with the dirt any old entry had.
		EXPECT_EQ(pte_to_phys(ptep[i]), FRAME + i * PAGE_SIZE);
		EXPECT_EQ((ptep[i] & PTE_WRITE) != 0, !(c.new_clear & PTE_WRITE));
		EXPECT_EQ(pte_dirty(ptep[i]), pte_dirty(entry) || c.old_set == PTE_DIRTY);
		EXPECT_TRUE(pte_young(ptep[i]));
	}
}
