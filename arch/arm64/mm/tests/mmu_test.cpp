/*
 * The kernel page tables: what __create_pgd_mapping writes into a private
 * table (blocks, pages, contiguous runs), which live changes are safe, the
 * huge-mapping hooks, the tables paging_init left live, and the "rodata"
 * option.
 */
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/crash_core.h>
#include <tovek/init.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <tovek/page-flags.h>
#include <tovek/pfn.h>
#include <uapi/tovek/errno.h>

#include "../../../../mm/tests/memblock_fixture.h"

namespace {

/*
 * Private tables may map anything here. The live-table tests need a top-level
 * entry nothing else uses: the linear map moves with the randomised memstart,
 * so this lies high in the vmalloc area, which is handed out from the bottom.
 */
constexpr unsigned long test_va = 0xfffff00000000000UL;

constexpr int max_tables = 16;
phys_addr_t tables[max_tables];
int ntables;
int pte_tables;

/* Once boot memory belongs to the page allocator, memblock's free ranges are its pages. */
bool allocator_owns_memory()
{
	return totalram_pages() != 0;
}

/* A zeroed page, from wherever tables come from at this point of boot. */
phys_addr_t test_page_alloc()
{
	if (allocator_owns_memory()) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		BUG_ON(!page);
		return page_to_phys(page);
	}
	phys_addr_t p = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
	BUG_ON(!p);
	memset(__va(p), 0, PAGE_SIZE);
	return p;
}

void test_page_free(phys_addr_t p)
{
	if (allocator_owns_memory())
		__free_page(pfn_to_page(PFN_DOWN(p)));
	else
		memblock_free(p, PAGE_SIZE);
}

/* Whether a page from test_page_alloc is still allocated (not given back by the code under test). */
bool page_in_use(phys_addr_t p)
{
	if (allocator_owns_memory())
		return page_ref_count(pfn_to_page(PFN_DOWN(p))) != 0;
	return memblock_is_reserved(p);
}

phys_addr_t test_pgtable_alloc(int shift)
{
	BUG_ON(ntables == max_tables);
	phys_addr_t p = test_page_alloc();
	tables[ntables++] = p;
	if (shift == PAGE_SHIFT)
		pte_tables++;
	return p;
}

struct private_pgd {
	pgd_t *pgd;

	private_pgd()
	{
		pgd = static_cast<pgd_t *>(__va(test_page_alloc()));
		ntables = pte_tables = 0;
	}
	~private_pgd()
	{
		// Tables the hooks already gave back are no longer linked in.
		for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
			if (!pgd_table(pgd[i]))
				continue;
			auto *pmd = static_cast<pmd_t *>(__va(pte_to_phys(pgd[i])));
			for (unsigned int j = 0; j < PTRS_PER_PMD; j++)
				if (pmd_table(pmd[j]))
					test_page_free(pte_to_phys(pmd[j]));
			test_page_free(pte_to_phys(pgd[i]));
		}
		test_page_free(__pa(pgd));
	}
};

/* The entry that translates addr: level 1 (not a table), 2 or 3. */
struct leaf {
	int level;
	u64 entry;
	u64 *ptr;
};

leaf walk(pgd_t *pgdir, unsigned long addr)
{
	pgd_t *pgdp = &pgdir[pgd_index(addr)];
	if (!pgd_table(*pgdp))
		return { 1, *pgdp, pgdp };
	pmd_t *pmdp = pmd_offset(pgdp, addr);
	if (!pmd_table(*pmdp))
		return { 2, *pmdp, pmdp };
	pte_t *ptep = pte_offset_kernel(pmdp, addr);
	return { 3, *ptep, ptep };
}

struct mapping_shape {
	unsigned long blocks, pages, cont, holes;
	bool addresses_ok, prot_ok;
};

/* Walks [va, va + size) rounded out to pages, as mapped from pa with prot. */
mapping_shape shape_of(pgd_t *pgdir, unsigned long va, phys_addr_t pa, unsigned long size, u64 prot)
{
	mapping_shape s = { 0, 0, 0, 0, true, true };
	unsigned long start = va & PAGE_MASK, end = PAGE_ALIGN(va + size);
	pa &= PAGE_MASK;

	for (unsigned long addr = start; addr < end;) {
		leaf l = walk(pgdir, addr);
		phys_addr_t want = pa + (addr - start);
		if (l.level == 2 && pmd_sect(l.entry)) {
			s.blocks++;
			s.addresses_ok &= pte_to_phys(l.entry) == want;
			s.prot_ok &= (pte_prot_bits(l.entry) & ~PTE_CONT) == ((prot & ~3UL) | PMD_TYPE_SECT);
			s.cont += pte_cont(l.entry);
			addr += PMD_SIZE;
			continue;
		}
		if (l.level == 3 && pte_valid(l.entry)) {
			s.pages++;
			s.addresses_ok &= pte_to_phys(l.entry) == want;
			s.prot_ok &= (pte_prot_bits(l.entry) & ~PTE_CONT) == prot;
			s.cont += pte_cont(l.entry);
		} else {
			s.holes++;
		}
		addr += PAGE_SIZE;
	}
	return s;
}

bool translates(pgd_t *pgdir, unsigned long addr)
{
	leaf l = walk(pgdir, addr);
	return l.level == 3 ? pte_valid(l.entry) : l.level == 2 && pmd_sect(l.entry);
}

} // namespace

/* ------------------------------------------- __create_pgd_mapping */

static const struct {
	unsigned long va_offset;
	phys_addr_t pa;
	unsigned long size;
	int flags;
	unsigned long blocks, pages, cont;
	int pte_tables;
} shape_cases[] = {
	// 1 GB at a 512 MB boundary: two blocks and no level-3 table.
	{ PMD_SIZE, 0x60000000, (2 * PMD_SIZE), 0, 2, 0, 0, 0 },
	{ PMD_SIZE, 0x60000000, (2 * PMD_SIZE), NO_BLOCK_MAPPINGS, 0, 16384, 16384, 2 },
	{ PMD_SIZE, 0x60000000, (2 * PMD_SIZE), NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS, 0, 16384, 0, 2 },
	// A 2 MB run and one page more: only the run is contiguous.
	{ 0x200000, 0x40200000, 0x210000, 0, 0, 33, 32, 1 },
	// Virtual and physical addresses at different 2 MB phases: no run.
	{ 0x200000, 0x40210000, 0x200000, 0, 0, 32, 0, 1 },
	{ 0x10000, 0x40010000, 0x200000, 0, 0, 32, 0, 1 },
	// A range not in whole pages is rounded out to them.
	{ 0x8000, 0x40008000, 0x10000, 0, 0, 2, 0, 1 },
	// 16 GB on a 16 GB boundary: 32 blocks forming one contiguous run.
	{ 0, 0x400000000, CONT_PMD_SIZE, 0, 32, 0, 32, 0 },
	{ 0, 0x400000000, CONT_PMD_SIZE, NO_CONT_MAPPINGS, 32, 0, 0, 0 },
};

KTEST_TABLE(mmu, create_mapping_granularity, shape_cases, c)
{
	private_pgd p;
	unsigned long va = test_va + c.va_offset;

	__create_pgd_mapping(p.pgd, c.pa, va, c.size, PROT_NORMAL, test_pgtable_alloc, c.flags);

	mapping_shape s = shape_of(p.pgd, va, c.pa, c.size, PROT_NORMAL);
	EXPECT_EQ(s.blocks, c.blocks);
	EXPECT_EQ(s.pages, c.pages);
	EXPECT_EQ(s.cont, c.cont);
	EXPECT_EQ(s.holes, 0UL);
	EXPECT_TRUE(s.addresses_ok);
	EXPECT_TRUE(s.prot_ok);
	EXPECT_EQ(pte_tables, c.pte_tables);
	// Nothing beyond the range on either side.
	EXPECT_FALSE(translates(p.pgd, (va & PAGE_MASK) - PAGE_SIZE));
	EXPECT_FALSE(translates(p.pgd, PAGE_ALIGN(va + c.size)));
}

KTEST(mmu, create_mapping_refuses_different_page_offsets)
{
	private_pgd p;

	ktest_capture_start();
	__create_pgd_mapping(p.pgd, 0x40001000, test_va + 0x2000, PAGE_SIZE, PROT_NORMAL,
			     test_pgtable_alloc, 0);
	const char *log = ktest_capture_stop();

	EXPECT_TRUE(strstr(log, "WARNING: CPU:") != nullptr);
	EXPECT_EQ(ntables, 0);
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
		EXPECT_EQ(p.pgd[i], 0ULL);
}

KTEST(mmu, create_mapping_of_nothing_maps_nothing)
{
	private_pgd p;

	// Everything about an empty range at a 512 MB boundary looks like a block.
	__create_pgd_mapping(p.pgd, 0x60000000, test_va + PMD_SIZE, 0, PROT_NORMAL, test_pgtable_alloc, 0);
	EXPECT_EQ(ntables, 0);
	EXPECT_FALSE(translates(p.pgd, test_va + PMD_SIZE));
}

/* A permission change on existing tables needs no allocator: the table pages are reused. */
KTEST(mmu, create_mapping_changes_permissions_in_place)
{
	private_pgd p;
	unsigned long va = test_va + 0x200000;

	__create_pgd_mapping(p.pgd, 0x40200000, va, 0x200000, PROT_NORMAL, test_pgtable_alloc,
			     NO_CONT_MAPPINGS);
	int before = ntables;
	__create_pgd_mapping(p.pgd, 0x40200000, va, 0x200000, PROT_NORMAL_RO, nullptr, NO_CONT_MAPPINGS);

	EXPECT_EQ(ntables, before);
	mapping_shape s = shape_of(p.pgd, va, 0x40200000, 0x200000, PROT_NORMAL_RO);
	EXPECT_EQ(s.pages, 32UL);
	EXPECT_TRUE(s.prot_ok);
	EXPECT_TRUE(s.addresses_ok);
}

/* ------------------------------------------- pgattr_change_is_safe */

static const struct {
	const char *what;
	u64 old_val, new_val;
	bool safe;
} change_cases[] = {
	{ "creating", 0, PROT_NORMAL, true },
	{ "taking down", PROT_NORMAL | 0x40000000, 0, true },
	{ "read-write to read-only", PROT_NORMAL, PROT_NORMAL_RO, true },
	{ "read-only to read-write", PROT_NORMAL_RO, PROT_NORMAL, true },
	{ "executable at EL1", PROT_NORMAL, PROT_NORMAL_RWX, true },
	{ "global to non-global", PROT_NORMAL, PROT_NORMAL | PTE_NG, true },
	{ "non-global to global", PROT_NORMAL | PTE_NG, PROT_NORMAL, false },
	{ "contiguous, permissions", PROT_NORMAL | PTE_CONT, PROT_NORMAL_RO | PTE_CONT, false },
	{ "contiguous, unchanged", PROT_NORMAL | PTE_CONT, PROT_NORMAL | PTE_CONT, false },
	{ "contiguous bit set", PROT_NORMAL, PROT_NORMAL | PTE_CONT, false },
	{ "executable at EL0", PROT_NORMAL, PROT_NORMAL & ~PTE_UXN, false },
	{ "memory type", PROT_NORMAL, PROT_DEVICE_nGnRE, false },
	{ "output address", PROT_NORMAL | 0x40000000, PROT_NORMAL | 0x40010000, false },
	{ "page to block", PROT_NORMAL, (PROT_NORMAL & ~3UL) | PMD_TYPE_SECT, false },
};

KTEST_TABLE(mmu, attribute_changes_without_break_before_make, change_cases, c)
{
	EXPECT_EQ(pgattr_change_is_safe(c.old_val, c.new_val), c.safe);
}

/* ------------------------------------------------ huge-mapping hooks */

KTEST(mmu, huge_hooks_on_level2_entries)
{
	private_pgd p;
	unsigned long va = test_va + PMD_SIZE;

	__create_pgd_mapping(p.pgd, 0x60000000, va, PMD_SIZE, PROT_NORMAL, test_pgtable_alloc,
			     NO_BLOCK_MAPPINGS);
	leaf l = walk(p.pgd, va);
	ASSERT_EQ(l.level, 3);
	pmd_t *pmdp = pmd_offset(&p.pgd[pgd_index(va)], va);
	phys_addr_t pte_table = pte_to_phys(*pmdp);

	// A live table cannot become a block in place.
	EXPECT_EQ(pmd_set_huge(pmdp, 0x60000000, PROT_NORMAL), 0);
	EXPECT_TRUE(pmd_table(*pmdp));
	EXPECT_EQ(pmd_clear_huge(pmdp), 0);

	EXPECT_TRUE(page_in_use(pte_table));
	EXPECT_EQ(pmd_free_pte_page(pmdp, va), 1);
	EXPECT_EQ(*pmdp, 0ULL);
	EXPECT_FALSE(page_in_use(pte_table));
	// Nothing left below the entry: still done.
	EXPECT_EQ(pmd_free_pte_page(pmdp, va), 1);

	EXPECT_EQ(pmd_set_huge(pmdp, 0x60000000, PROT_NORMAL), 1);
	EXPECT_EQ(*pmdp, phys_to_pte(0x60000000) | (PROT_NORMAL & ~3UL) | PMD_TYPE_SECT);
	// A block has no table below it to free.
	EXPECT_EQ(pmd_free_pte_page(pmdp, va), 1);
	EXPECT_TRUE(pmd_sect(*pmdp));
	EXPECT_EQ(pmd_clear_huge(pmdp), 1);
	EXPECT_EQ(*pmdp, 0ULL);
	EXPECT_EQ(pmd_clear_huge(pmdp), 0);
}

KTEST(mmu, huge_hooks_free_a_whole_level2_table)
{
	private_pgd p;
	unsigned long va = test_va + PMD_SIZE;

	// Two level-3 tables and a block under one level-2 table.
	__create_pgd_mapping(p.pgd, 0x60000000, va, (2 * PMD_SIZE), PROT_NORMAL, test_pgtable_alloc,
			     NO_BLOCK_MAPPINGS);
	__create_pgd_mapping(p.pgd, 0xa0000000, va + (2 * PMD_SIZE), PMD_SIZE, PROT_NORMAL, test_pgtable_alloc, 0);
	ASSERT_EQ(ntables, 3);
	pgd_t *pgdp = &p.pgd[pgd_index(va)];

	EXPECT_EQ(arch_ioremap_pud_supported(), 0);
	EXPECT_EQ(arch_ioremap_pmd_supported(), 1);
	EXPECT_EQ(pud_clear_huge(pgdp), 0);
	EXPECT_EQ(pud_free_pmd_page(pgdp, test_va), 1);
	EXPECT_EQ(*pgdp, 0ULL);
	for (int i = 0; i < ntables; i++)
		EXPECT_FALSE(page_in_use(tables[i]));
	EXPECT_EQ(pud_free_pmd_page(pgdp, test_va), 1);
}

/* ---------------------------------------- allocators and user tables */

KTEST(mmu, early_pgtable_alloc_zeroes_the_page)
{
	// Boot memory of its own: the real one may belong to the page allocator by now.
	scoped_memblock m(2 * PAGE_SIZE);
	ASSERT_TRUE(m.ok());
	// Boot memory is handed out from the top: dirty the page it will give next.
	phys_addr_t dirty = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
	ASSERT_TRUE(dirty != 0);
	memset(__va(dirty), 0xa5, PAGE_SIZE);
	memblock_free(dirty, PAGE_SIZE);

	phys_addr_t p = early_pgtable_alloc(PAGE_SHIFT);
	EXPECT_EQ(p, dirty);
	EXPECT_TRUE(IS_ALIGNED(p, PAGE_SIZE));
	const u64 *words = static_cast<const u64 *>(__va(p));
	bool zero = true;
	for (unsigned int i = 0; i < PAGE_SIZE / 8; i++)
		zero &= words[i] == 0;
	EXPECT_TRUE(zero);
	memblock_free(p, PAGE_SIZE);
}

KTEST(mmu, pgd_alloc_gives_aligned_empty_tables)
{
	pgd_t *a = pgd_alloc(&init_mm);
	pgd_t *b = pgd_alloc(&init_mm);
	ASSERT_TRUE(a != nullptr && b != nullptr);

	EXPECT_TRUE(IS_ALIGNED(reinterpret_cast<unsigned long>(a), PGD_SIZE));
	EXPECT_TRUE(IS_ALIGNED(reinterpret_cast<unsigned long>(b), PGD_SIZE));
	EXPECT_NE(a, b);
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
		EXPECT_EQ(a[i] | b[i], 0ULL);
	pgd_free(&init_mm, b);
	pgd_free(&init_mm, a);
}

static const struct {
	bool page_mappings_only;
	unsigned long blocks, pages;
} user_space_cases[] = {
	{ false, 1, 0 },
	{ true, 0, 8192 },
};

KTEST_TABLE(mmu, create_mapping_in_another_address_space, user_space_cases, c)
{
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	mm.pgd = pgd_alloc(&mm);
	ASSERT_TRUE(mm.pgd != nullptr);
	unsigned long va = 0x1000000000UL;

	create_pgd_mapping(&mm, 0x60000000, va, PMD_SIZE, PROT_NORMAL, c.page_mappings_only);

	mapping_shape s = shape_of(mm.pgd, va, 0x60000000, PMD_SIZE, PROT_NORMAL);
	EXPECT_EQ(s.blocks, c.blocks);
	EXPECT_EQ(s.pages, c.pages);
	EXPECT_EQ(s.cont, 0UL);
	EXPECT_TRUE(s.addresses_ok);
	EXPECT_EQ(pud_free_pmd_page(&mm.pgd[pgd_index(va)], ALIGN_DOWN(va, PGDIR_SIZE)), 1);
	pgd_free(&mm, mm.pgd);
}

/* ------------------------------------------------ the live kernel tables */

KTEST(mmu, swapper_pg_dir_is_live)
{
	EXPECT_EQ(init_mm.pgd, swapper_pg_dir);
	u64 ttbr1 = read_sysreg(ttbr1_el1);
	EXPECT_EQ(ttbr1 & TTBR_BADDR_MASK_52, phys_to_ttbr(__pa_symbol(swapper_pg_dir)));
	// The boot table's pages went back to boot memory.
	EXPECT_FALSE(memblock_is_reserved(__pa_symbol(init_pg_dir)));
}

/* swapper_pg_dir is read-only once mark_rodata_ro ran: entries go in through FIX_PGD. */
KTEST(mmu, set_swapper_pgd_writes_the_read_only_table)
{
	pgd_t *pgdp = &swapper_pg_dir[pgd_index(test_va)];
	ASSERT_EQ(*pgdp, 0ULL);
	scoped_memblock m(PAGE_SIZE);
	ASSERT_TRUE(m.ok());
	phys_addr_t table = early_pgtable_alloc(PMD_SHIFT);

	mark_rodata_ro();
	set_swapper_pgd(pgdp, phys_to_pte(table) | PMD_TYPE_TABLE);
	EXPECT_EQ(READ_ONCE(*pgdp), phys_to_pte(table) | PMD_TYPE_TABLE);
	// Reached through the live table: an empty level-2 table translates nothing.
	EXPECT_FALSE(kern_addr_valid(test_va));
	set_swapper_pgd(pgdp, 0);
	EXPECT_EQ(READ_ONCE(*pgdp), 0ULL);
	tlb_flush_kernel_range(test_va, test_va + PAGE_SIZE);

	unsigned long ro = reinterpret_cast<unsigned long>(__start_rodata);
	update_mapping_prot(__pa_symbol(__start_rodata), ro,
			    reinterpret_cast<unsigned long>(__init_begin) - ro, prot_kernel(PROT_NORMAL));
	memblock_free(table, PAGE_SIZE);
}

static const struct {
	const char *what;
	char *addr;
	bool text;
} image_cases[] = {
	{ "text", _stext, true },
	{ "init text", __inittext_begin, true },
	{ "init data", __initdata_begin, false },
	{ "data", _sdata, false },
	{ "bss", __bss_start, false },
};

KTEST_TABLE(mmu, image_segments_protection, image_cases, c)
{
	leaf l = walk(init_mm.pgd, reinterpret_cast<unsigned long>(c.addr));
	ASSERT_EQ(l.level, 3);
	EXPECT_TRUE(pte_valid(l.entry));
	EXPECT_EQ(pte_to_phys(l.entry), __pa_symbol(c.addr) & PAGE_MASK);
	EXPECT_TRUE(l.entry & PTE_UXN);
	if (c.text) {
		EXPECT_FALSE(l.entry & PTE_PXN);
		// "rodata=off" leaves text writable.
		EXPECT_EQ(!!(l.entry & PTE_RDONLY), rodata_enabled);
	} else {
		EXPECT_TRUE(l.entry & PTE_PXN);
		EXPECT_FALSE(l.entry & PTE_RDONLY);
		EXPECT_TRUE(l.entry & PTE_WRITE);
	}
}

KTEST(mmu, image_segments_are_recorded_areas)
{
	struct vm_struct *text = find_vm_area(_stext);
	ASSERT_TRUE(text != nullptr);
	EXPECT_EQ(text->addr, static_cast<void *>(_text));
	EXPECT_EQ(text->phys_addr, __pa_symbol(_text));
	EXPECT_EQ(text->size, static_cast<unsigned long>(_etext - _text));
	EXPECT_EQ(text->flags, VM_AREA_VMAP | VM_AREA_NO_GUARD);

	// Only the last segment keeps a guard page after it.
	struct vm_struct *data = find_vm_area(_sdata);
	ASSERT_TRUE(data != nullptr);
	EXPECT_EQ(data->size, static_cast<unsigned long>(_end - _sdata) + PAGE_SIZE);
	EXPECT_EQ(data->flags, VM_AREA_VMAP);
}

/* Read-only data stays writable until mark_rodata_ro, then it is read-only and never executable. */
KTEST(mmu, mark_rodata_ro_protects_read_only_data)
{
	unsigned long ro = reinterpret_cast<unsigned long>(__start_rodata);
	unsigned long last = reinterpret_cast<unsigned long>(__init_begin) - PAGE_SIZE;
	leaf l = walk(init_mm.pgd, ro);
	ASSERT_EQ(l.level, 3);
	EXPECT_TRUE(l.entry & PTE_PXN);
	EXPECT_FALSE(l.entry & PTE_CONT);

	mark_rodata_ro();
	EXPECT_TRUE(walk(init_mm.pgd, ro).entry & PTE_RDONLY);
	EXPECT_TRUE(walk(init_mm.pgd, last).entry & PTE_RDONLY);
	EXPECT_TRUE(walk(init_mm.pgd, last).entry & PTE_PXN);
	// The text before and the init text after are left alone.
	EXPECT_FALSE(walk(init_mm.pgd, ro - PAGE_SIZE).entry & PTE_PXN);
	EXPECT_FALSE(walk(init_mm.pgd, last + PAGE_SIZE).entry & PTE_PXN);

	// The boot's own call comes after the suites: put back what it expects.
	update_mapping_prot(__pa_symbol(__start_rodata), ro, last + PAGE_SIZE - ro, prot_kernel(PROT_NORMAL));
	EXPECT_FALSE(walk(init_mm.pgd, ro).entry & PTE_RDONLY);
}

static const struct {
	const char *what;
	char *start;
	char *end;
	bool text;
} final_image_cases[] = {
	{ "text", _text, _etext, true },
	{ "read-only data", __start_rodata, __init_begin, false },
};

/*
 * What start-up leaves, checked after its own mark_rodata_ro: every page
 * of text read-only and executable, every page of read-only data
 * read-only and never executable; with "rodata=off" both stay writable.
 */
KTEST_LATE(mmu, start_up_leaves_text_and_read_only_data_read_only)
{
	for (const auto &c : final_image_cases) {
		unsigned long bad = 0;
		for (char *p = c.start; p < c.end; p += PAGE_SIZE) {
			leaf l = walk(init_mm.pgd, reinterpret_cast<unsigned long>(p));
			u64 e = l.entry;
			bool ok = pte_valid(e) && (e & PTE_UXN) && !!(e & PTE_PXN) == !c.text &&
				  !!(e & PTE_RDONLY) == rodata_enabled && !(e & PTE_WRITE) == rodata_enabled;
			if (!ok && !bad++)
				ktest_check(t, __FILE__, __LINE__, false, "%s at %016lx: entry %016llx (level %d)",
					    c.what, reinterpret_cast<unsigned long>(p),
					    static_cast<unsigned long long>(e), l.level);
		}
		EXPECT_EQ(bad, 0UL);
	}
}

KTEST(mmu, linear_map_covers_memory_with_pages)
{
	phys_addr_t pa = test_page_alloc();
	leaf l = walk(init_mm.pgd, __phys_to_lm(pa));
	test_page_free(pa);

	if (rodata_full)
		ASSERT_EQ(l.level, 3);
	EXPECT_TRUE(l.entry & PTE_VALID);
	EXPECT_EQ(pte_to_phys(l.entry), l.level == 3 ? pa : ALIGN_DOWN(pa, PMD_SIZE));
	EXPECT_TRUE(l.entry & PTE_PXN);
	EXPECT_TRUE(l.entry & PTE_UXN);
	EXPECT_FALSE(l.entry & PTE_RDONLY);
	if (rodata_full)
		EXPECT_FALSE(l.entry & PTE_CONT);

	// Every memory region, first and last byte.
	const struct memblock_region *r;
	for_each_memblock(memory, r) {
		if (r->flags & MEMBLOCK_NOMAP)
			continue;
		EXPECT_TRUE(kern_addr_valid(__phys_to_lm(r->base)));
		EXPECT_TRUE(kern_addr_valid(__phys_to_lm(r->base + r->size - 1)));
	}
	EXPECT_EQ(__va(pa), reinterpret_cast<void *>(__phys_to_lm(pa)));
	EXPECT_EQ(__pa(__va(pa)), pa);
	EXPECT_EQ(__pa(_sdata), __pa_symbol(_sdata));
}

/* Without "full", whole 512 MB stretches of memory are blocks. */
KTEST(mmu, linear_map_uses_blocks_unless_full)
{
	// A stretch that neither the image nor the crash kernel cuts into.
	phys_addr_t image_start = __pa_symbol(_text), image_end = __pa_symbol(_end);
	phys_addr_t pa = ALIGN(memblock_start_of_DRAM(), PMD_SIZE);
	for (; pa + PMD_SIZE <= memblock_end_of_DRAM(); pa += PMD_SIZE) {
		bool cut = (pa < image_end && image_start < pa + PMD_SIZE) ||
			   (crashk_res.end && pa <= crashk_res.end && crashk_res.start < pa + PMD_SIZE);
		if (!cut && memblock_is_region_memory(pa, PMD_SIZE))
			break;
	}
	if (pa + PMD_SIZE > memblock_end_of_DRAM()) {
		ktest_skip(t, "no whole 512 MB of memory apart from the image");
		return;
	}
	leaf l = walk(init_mm.pgd, __phys_to_lm(pa));
	EXPECT_EQ(l.level, rodata_full ? 3 : 2);
	EXPECT_EQ(pte_to_phys(l.entry), pa);
	// The image's alias is pages, whatever the mode.
	EXPECT_EQ(walk(init_mm.pgd, __phys_to_lm(image_start)).level, 3);
}

/* The crash kernel's memory is mapped page by page, so that it can be unmapped in pieces. */
KTEST(mmu, linear_map_of_the_crash_kernel_is_pages)
{
	if (!crashk_res.end) {
		ktest_skip(t, "no crash kernel reserved");
		return;
	}
	const phys_addr_t pages[] = { crashk_res.start, (crashk_res.start + crashk_res.end) / 2 & PAGE_MASK,
				      crashk_res.end & PAGE_MASK };
	for (phys_addr_t pa : pages) {
		leaf l = walk(init_mm.pgd, __phys_to_lm(pa));
		EXPECT_EQ(l.level, 3);
		EXPECT_TRUE(pte_valid(l.entry));
		EXPECT_FALSE(l.entry & PTE_CONT);
		EXPECT_EQ(pte_to_phys(l.entry), pa);
	}
	EXPECT_TRUE(memblock_is_map_memory(crashk_res.start));
}

/*
 * Once the CPUs are up and the alternatives applied, the linear alias of
 * text and read-only data has no write permission, page by page, and
 * what follows it (init text, then memory) is left alone.
 */
KTEST(mmu, linear_alias_of_text_is_read_only)
{
	phys_addr_t start = __pa_symbol(_text), end = __pa_symbol(__init_begin);
	unsigned long bad = 0;
	for (phys_addr_t pa = start; pa < end; pa += PAGE_SIZE) {
		leaf l = walk(init_mm.pgd, __phys_to_lm(pa));
		bool ok = l.level == 3 && pte_valid(l.entry) && pte_to_phys(l.entry) == pa &&
			  (l.entry & PTE_RDONLY) && !(l.entry & PTE_WRITE) && !(l.entry & PTE_CONT) &&
			  (l.entry & PTE_PXN);
		if (!ok && !bad++)
			ktest_check(t, __FILE__, __LINE__, false,
				    "a read-only page entry for the alias of %pa, not %016llx (level %d)", &pa,
				    static_cast<unsigned long long>(l.entry), l.level);
	}
	EXPECT_EQ(bad, 0UL);
	leaf after = walk(init_mm.pgd, __phys_to_lm(end));
	EXPECT_TRUE(pte_valid(after.entry));
	EXPECT_FALSE(after.entry & PTE_RDONLY);
	EXPECT_TRUE(after.entry & PTE_WRITE);
}

KTEST(mmu, update_mapping_prot_refuses_the_module_area)
{
	phys_addr_t phys = 0x40000000;
	unsigned long virt = MODULES_VADDR + 0x10000;
	char want[128];

	snprintf(want, sizeof(want),
		 "BUG: not updating mapping for %pa at 0x%016lx - outside kernel range", &phys, virt);
	ktest_capture_start();
	// Nothing is mapped there: going ahead without an allocator would stop the kernel.
	update_mapping_prot(phys, virt, PAGE_SIZE, prot_kernel(PROT_NORMAL_RO));
	const char *log = ktest_capture_stop();
	EXPECT_TRUE(strstr(log, want) != nullptr);
	EXPECT_FALSE(kern_addr_valid(virt));
}

static const struct {
	unsigned long addr;
	bool valid;
} fixed_address_cases[] = {
	{ 0, false },
	{ 0x400000, false },
	{ 0x0000ffffffff0000UL, false },
	// Not canonical: the top 16 bits are not all ones.
	{ 0xfffe800008000000UL, false },
	{ 0x7fff800008000000UL, false },
	// The end of the linear map, far above any memory.
	{ 0xffff7ffffffe0000UL, false },
	{ MODULES_VADDR, false },
};

KTEST_TABLE(mmu, kern_addr_valid_of_fixed_addresses, fixed_address_cases, c)
{
	EXPECT_EQ(kern_addr_valid(c.addr), c.valid);
}

KTEST(mmu, kern_addr_valid_of_kernel_addresses)
{
	EXPECT_TRUE(kern_addr_valid(reinterpret_cast<unsigned long>(_stext)));
	EXPECT_TRUE(kern_addr_valid(reinterpret_cast<unsigned long>(_end) - 1));
	EXPECT_TRUE(kern_addr_valid(fix_to_virt(FIX_FDT)));
	EXPECT_FALSE(kern_addr_valid(fix_to_virt(FIX_PGD)));
}

/* An entry made invalid keeps its address, but nothing can be reached through it. */
KTEST(mmu, kern_addr_valid_of_an_invalidated_page)
{
	// The linear alias of the image header: always a page, and nothing uses it.
	unsigned long va = __phys_to_lm(__pa_symbol(_text));
	leaf l = walk(init_mm.pgd, va);
	ASSERT_EQ(l.level, 3);

	EXPECT_TRUE(kern_addr_valid(va));
	WRITE_ONCE(*l.ptr, l.entry & ~PTE_VALID);
	tlb_flush_kernel_range(va, va + PAGE_SIZE);
	EXPECT_FALSE(kern_addr_valid(va));
	set_pte(l.ptr, l.entry);
	EXPECT_TRUE(kern_addr_valid(va));
}

/* ------------------------------------------------- the "rodata" option */

static const struct {
	const char *value;
	int ret;
	bool enabled, full;
} rodata_cases[] = {
	{ "full", 0, true, true },
	{ "off", 0, false, false },
	{ "on", 0, true, false },
	{ "0", 0, false, false },
	{ "1", 0, true, false },
	// Refused: both flags keep the (otherwise impossible) state they had.
	{ "fullest", -EINVAL, false, true },
	{ "maybe", -EINVAL, false, true },
	{ "", -EINVAL, false, true },
	{ nullptr, -EINVAL, false, true },
};

KTEST_TABLE(mmu, rodata_option, rodata_cases, c)
{
	int (*handler)(char *) = nullptr;
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (p->early && !strcmp(p->str, "rodata"))
			handler = p->setup_func;
	ASSERT_TRUE(handler != nullptr);

	bool saved_enabled = rodata_enabled, saved_full = rodata_full;
	char buf[16];
	rodata_enabled = false;
	rodata_full = true;
	int ret = handler(c.value ? strcpy(buf, c.value) : nullptr);
	bool enabled = rodata_enabled, full = rodata_full;
	rodata_enabled = saved_enabled;
	rodata_full = saved_full;

	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(enabled, c.enabled);
	EXPECT_EQ(full, c.full);
}
