/*
 * The kernel's own translation tables: the fixmap, the one routine that
 * maps a range at any granularity, the final tables paging_init builds
 * (the image segments and the linear map of all memory), the read-only
 * protection of kernel text and data, the huge-mapping hooks of the
 * kernel mapping code, and the architecture's half of backing and freeing
 * the virtual memory map.
 *
 * Tables are written through the FIX_PMD and FIX_PTE windows, so this
 * works before the linear map exists and whatever allocator the tables
 * came from. Those windows are single shared slots: their users run where
 * no other CPU uses them at the same time (boot, or under their callers'
 * locks).
 */
#include <asm/barrier.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/tlbflush.h>
#include <tovek/bug.h>
#include <tovek/crash_core.h>
#include <tovek/early_ioremap.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/libfdt.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/nodemask.h>
#include <tovek/page-flags.h>
#include <tovek/pfn.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>

extern "C" {

bool arm64_use_ng_mappings;

/* Text read-only from the start; "full" also maps memory page by page. */
bool rodata_enabled = true;
bool rodata_full = true;

/* An empty table: TTBR values that must translate nothing point here. */
unsigned long empty_zero_page[PAGE_SIZE / sizeof(unsigned long)] __page_aligned_bss;

static u64 bm_pmd[PTRS_PER_PMD] __page_aligned_bss;
static u64 bm_pte[PTRS_PER_PTE] __page_aligned_bss;

/* swapper_pg_dir is mapped read-only: its entries are written through FIX_PGD. */
DEFINE_SPINLOCK(swapper_pgdir_lock);
}

static inline u64 page_kernel(void)
{
	return prot_kernel(PROT_NORMAL);
}

/* ------------------------------------------------------------- fixmap */

extern "C" void early_fixmap_init(void)
{
	unsigned long addr = fix_to_virt(FIX_HOLE);
	u64 *pgdp = &init_mm.pgd[pgd_index(addr)];

	if (!READ_ONCE(*pgdp))
		WRITE_ONCE(*pgdp, phys_to_pte(__pa_symbol(bm_pmd)) | PMD_TYPE_TABLE);
	WRITE_ONCE(bm_pmd[pmd_index(addr)], phys_to_pte(__pa_symbol(bm_pte)) | PMD_TYPE_TABLE);
	dsb(ishst);
	isb();

	unsigned long begin = fix_to_virt(FIX_BTMAP_BEGIN), end = fix_to_virt(FIX_BTMAP_END);
	if (pmd_index(begin) != pmd_index(end)) {
		pr_warn("pmdp %p != %p, %p\n", &bm_pmd[pmd_index(addr)], &bm_pmd[pmd_index(begin)],
			&bm_pmd[pmd_index(end)]);
		pr_warn("fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", begin);
		pr_warn("fix_to_virt(FIX_BTMAP_END):   %08lx\n", end);
		pr_warn("FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		pr_warn("FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

extern "C" void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot)
{
	if (idx <= FIX_HOLE || idx >= __end_of_fixed_addresses)
		panic("__set_fixmap: invalid slot %d", idx);

	unsigned long addr = fix_to_virt(idx);
	u64 *ptep = &bm_pte[pte_index(addr)];
	u64 entry = prot ? phys_to_pte(phys) | prot : 0;
	u64 old = READ_ONCE(*ptep);

	if (old == entry)
		return;
	// Break before make: a live entry is removed everywhere before reuse.
	if (old) {
		WRITE_ONCE(*ptep, 0);
		tlb_flush_kernel_range(addr, addr + PAGE_SIZE);
	}
	if (entry) {
		WRITE_ONCE(*ptep, entry);
		dsb(ishst);
		isb();
	}
}

/* Map [phys, phys + size) page by page upward from the FIX_FDT slot. */
static void map_fdt_window(phys_addr_t phys, unsigned long size, u64 prot)
{
	for (unsigned long off = 0; off < size; off += PAGE_SIZE)
		__set_fixmap(static_cast<enum fixed_addresses>(FIX_FDT - off / PAGE_SIZE), phys + off, prot);
}

extern "C" void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot)
{
	if (!dt_phys || !IS_ALIGNED(dt_phys, 8))
		return nullptr;

	unsigned long offset = dt_phys % PAGE_SIZE;
	char *dt_virt = reinterpret_cast<char *>(fix_to_virt(FIX_FDT)) + offset;
	phys_addr_t base = ALIGN_DOWN(dt_phys, PAGE_SIZE);

	map_fdt_window(base, PAGE_SIZE, prot);
	if (fdt_magic(dt_virt) != FDT_MAGIC)
		return nullptr;

	*size = fdt_totalsize(dt_virt);
	if (static_cast<unsigned int>(*size) > MAX_FDT_SIZE)
		return nullptr;

	if (offset + *size > PAGE_SIZE)
		map_fdt_window(base, ALIGN(offset + *size, PAGE_SIZE), prot);
	return dt_virt;
}

/* The entry for phys's offset in the table page mapped at a fixmap slot. */
static u64 *table_window(enum fixed_addresses slot, phys_addr_t table_phys, unsigned int index)
{
	__set_fixmap(slot, table_phys & PAGE_MASK, page_kernel());
	return reinterpret_cast<u64 *>(fix_to_virt(slot) + (table_phys & ~PAGE_MASK)) + index;
}

/* The slots FIX_BTMAP_END..FIX_BTMAP_BEGIN serve the early ioremap. */
extern "C" void __init early_ioremap_init(void)
{
	early_ioremap_setup();
}

/* ------------------------------------------------- writing the tables */

static bool in_swapper_pgdir(const void *addr)
{
	return (reinterpret_cast<unsigned long>(addr) & PAGE_MASK) ==
	       (reinterpret_cast<unsigned long>(swapper_pg_dir) & PAGE_MASK);
}

extern "C" void set_swapper_pgd(pgd_t *pgdp, pgd_t pgd)
{
	spin_guard g(&swapper_pgdir_lock);
	phys_addr_t phys = __pa_symbol(pgdp);
	auto *alias = reinterpret_cast<pgd_t *>(fix_to_virt(FIX_PGD) + (phys & ~PAGE_MASK));

	__set_fixmap(FIX_PGD, phys & PAGE_MASK, page_kernel());
	WRITE_ONCE(*alias, pgd);
	// Clearing the slot ends with the barriers the walker needs.
	clear_fixmap(FIX_PGD);
}

void set_pgd(pgd_t *pgdp, pgd_t pgd)
{
	if (in_swapper_pgdir(pgdp)) {
		set_swapper_pgd(pgdp, pgd);
		return;
	}
	WRITE_ONCE(*pgdp, pgd);
	dsb(ishst);
	isb();
}

/*
 * A table entry reaches the walker once a DSB has completed the store; the
 * ISB then makes this CPU's later instructions translate through it.
 */
static void set_pmd(pmd_t *pmdp, pmd_t pmd)
{
	WRITE_ONCE(*pmdp, pmd);
	dsb(ishst);
	isb();
}

extern "C" bool pgattr_change_is_safe(u64 old_val, u64 new_val)
{
	// Permission changes that need no break-before-make.
	constexpr u64 mask = PTE_PXN | PTE_RDONLY | PTE_WRITE | PTE_NG;

	if (old_val == 0 || new_val == 0)
		return true;
	// A live contiguous run may not be changed at all.
	if ((old_val | new_val) & PTE_CONT)
		return false;
	// Non-global to global would leave per-ASID entries behind.
	if (old_val & ~new_val & PTE_NG)
		return false;
	return ((old_val ^ new_val) & ~mask) == 0;
}

static void init_pte(phys_addr_t pte_phys, unsigned long addr, unsigned long end, phys_addr_t phys,
		     u64 prot)
{
	pte_t *ptep = table_window(FIX_PTE, pte_phys, pte_index(addr));

	do {
		pte_t entry = pfn_pte(phys >> PAGE_SHIFT, prot);
		BUG_ON(!pgattr_change_is_safe(READ_ONCE(*ptep), entry));
		set_pte(ptep, entry);
		phys += PAGE_SIZE;
		ptep++;
		addr += PAGE_SIZE;
	} while (addr != end);
	clear_fixmap(FIX_PTE);
}

/* prot, with the contiguous hint when [addr, next) and phys fill one aligned run. */
static u64 cont_prot(unsigned long addr, unsigned long next, phys_addr_t phys,
		     unsigned long cont_mask, u64 prot, int flags)
{
	if (!((addr | next | phys) & ~cont_mask) && !(flags & NO_CONT_MAPPINGS))
		return prot | PTE_CONT;
	return prot;
}

static void alloc_init_cont_pte(pmd_t *pmdp, unsigned long addr, unsigned long end, phys_addr_t phys,
				u64 prot, pgtable_alloc_fn pgtable_alloc, int flags)
{
	pmd_t pmd = READ_ONCE(*pmdp);

	BUG_ON(pmd_sect(pmd));
	if (!pmd) {
		BUG_ON(!pgtable_alloc);
		set_pmd(pmdp, phys_to_pte(pgtable_alloc(PAGE_SHIFT)) | PMD_TYPE_TABLE);
		pmd = READ_ONCE(*pmdp);
	}
	BUG_ON(!pmd_table(pmd));

	do {
		unsigned long next = pte_cont_addr_end(addr, end);
		u64 chunk_prot = cont_prot(addr, next, phys, CONT_PTE_MASK, prot, flags);
		init_pte(pte_to_phys(pmd), addr, next, phys, chunk_prot);
		phys += next - addr;
		addr = next;
	} while (addr != end);
}

static void init_pmd(phys_addr_t pmd_phys, unsigned long addr, unsigned long end, phys_addr_t phys,
		     u64 prot, pgtable_alloc_fn pgtable_alloc, int flags)
{
	pmd_t *pmdp = table_window(FIX_PMD, pmd_phys, pmd_index(addr));

	do {
		pmd_t old = READ_ONCE(*pmdp);
		unsigned long next = pmd_addr_end(addr, end);

		if (!((addr | next | phys) & ~PMD_MASK) && !(flags & NO_BLOCK_MAPPINGS)) {
			// A block may replace only what it can replace live.
			BUG_ON(!pmd_set_huge(pmdp, phys, prot));
		} else {
			alloc_init_cont_pte(pmdp, addr, next, phys, prot, pgtable_alloc, flags);
			// An existing table stays the one the walker uses.
			BUG_ON(old && old != READ_ONCE(*pmdp));
		}
		phys += next - addr;
		pmdp++;
		addr = next;
	} while (addr != end);
	clear_fixmap(FIX_PMD);
}

/* One top-level entry's share of the range: [addr, end) lies within it. */
static void alloc_init_cont_pmd(pgd_t *pgdp, unsigned long addr, unsigned long end, phys_addr_t phys,
				u64 prot, pgtable_alloc_fn pgtable_alloc, int flags)
{
	pgd_t pgd = READ_ONCE(*pgdp);

	if (!pgd) {
		BUG_ON(!pgtable_alloc);
		set_pgd(pgdp, phys_to_pte(pgtable_alloc(PMD_SHIFT)) | PMD_TYPE_TABLE);
		pgd = READ_ONCE(*pgdp);
	}
	BUG_ON(!pgd_table(pgd));

	do {
		unsigned long next = pmd_cont_addr_end(addr, end);
		u64 chunk_prot = cont_prot(addr, next, phys, CONT_PMD_MASK, prot, flags);
		init_pmd(pte_to_phys(pgd), addr, next, phys, chunk_prot, pgtable_alloc, flags);
		phys += next - addr;
		addr = next;
	} while (addr != end);
}

extern "C" void __create_pgd_mapping(pgd_t *pgdir, phys_addr_t phys, unsigned long virt,
				     phys_addr_t size, u64 prot, pgtable_alloc_fn pgtable_alloc,
				     int flags)
{
	if (WARN_ON((phys ^ virt) & ~PAGE_MASK))
		return;
	// An empty range would still pass the alignment tests for a block.
	if (!size)
		return;

	phys &= PAGE_MASK;
	unsigned long addr = virt & PAGE_MASK;
	// 0 when the range ends at the top of the address space.
	unsigned long end = PAGE_ALIGN(virt + size);
	pgd_t *pgdp = &pgdir[pgd_index(addr)];

	do {
		unsigned long next = pgd_addr_end(addr, end);
		alloc_init_cont_pmd(pgdp, addr, next, phys, prot, pgtable_alloc, flags);
		phys += next - addr;
		pgdp++;
		addr = next;
	} while (addr != end);
}

/* ------------------------------------------------------ table pages */

/* Before the linear map: the new page is zeroed through FIX_PTE. */
extern "C" phys_addr_t early_pgtable_alloc(int shift)
{
	phys_addr_t phys = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);

	if (!phys)
		panic("Failed to allocate page table page\n");
	memset(table_window(FIX_PTE, phys, 0), 0, PAGE_SIZE);
	clear_fixmap(FIX_PTE);
	return phys;
}

extern "C" phys_addr_t __pgd_pgtable_alloc(int shift)
{
	phys_addr_t phys;

	if (page_allocator_has_memory()) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		BUG_ON(!page);
		phys = page_to_phys(page);
	} else {
		phys = memblock_phys_alloc(PAGE_SIZE, PAGE_SIZE);
		BUG_ON(!phys);
		memset(__va(phys), 0, PAGE_SIZE);
	}
	// The walker must see the zeroes before the table is linked in.
	dsb(ishst);
	return phys;
}

extern "C" phys_addr_t pgd_pgtable_alloc(int shift)
{
	// PENDING(vma): marking level-2 and level-3 table pages as page tables (page
	// type, the node's page-table count, the split lock word).
	return __pgd_pgtable_alloc(shift);
}

/*
 * A table page goes back the way it came: to memblock before the hand-over;
 * after it, boot memory (reserved pages) through free_reserved_page and the
 * page allocator's own pages to it.
 */
static void free_table_page(phys_addr_t phys)
{
	if (!page_allocator_has_memory()) {
		memblock_free(phys, PAGE_SIZE);
		return;
	}
	struct page *page = pfn_to_page(PFN_DOWN(phys));
	if (PageReserved(page))
		free_reserved_page(page);
	else
		__free_page(page);
}

extern "C" void create_pgd_mapping(struct mm_struct *mm, phys_addr_t phys, unsigned long virt,
				   phys_addr_t size, u64 prot, bool page_mappings_only)
{
	// The kernel's own space is changed only through its own paths.
	BUG_ON(mm == &init_mm);
	int flags = page_mappings_only ? NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS : 0;
	__create_pgd_mapping(mm->pgd, phys, virt, size, prot, pgd_pgtable_alloc, flags);
}

/* ---------------------------------------------------------- paging_init */

/* The image's segments, recorded so that no kernel virtual area overlaps them. */
static struct vm_struct text_area, rodata_area, inittext_area, initdata_area, data_area;

static void __init map_kernel_segment(pgd_t *pgdp, void *va_start, void *va_end, u64 prot,
				      struct vm_struct *area, int flags, unsigned long vm_flags)
{
	phys_addr_t pa_start = __pa_symbol(va_start);
	unsigned long size = reinterpret_cast<unsigned long>(va_end) - reinterpret_cast<unsigned long>(va_start);

	BUG_ON(!IS_ALIGNED(pa_start, PAGE_SIZE));
	BUG_ON(!IS_ALIGNED(size, PAGE_SIZE));
	__create_pgd_mapping(pgdp, pa_start, reinterpret_cast<unsigned long>(va_start), size, prot,
			     early_pgtable_alloc, flags);

	if (!(vm_flags & VM_AREA_NO_GUARD))
		size += PAGE_SIZE;
	area->addr = va_start;
	area->phys_addr = pa_start;
	area->size = size;
	area->flags = VM_AREA_VMAP | vm_flags;
	area->caller = __builtin_return_address(0);
	vm_area_add_early(area);
}

static void __init map_kernel(pgd_t *pgdp)
{
	u64 text_prot = prot_kernel(rodata_enabled ? PROT_NORMAL_ROX : PROT_NORMAL_RWX);

	map_kernel_segment(pgdp, _text, _etext, text_prot, &text_area, 0, VM_AREA_NO_GUARD);
	// Written until mark_rodata_ro; page granular so that it can be changed live.
	map_kernel_segment(pgdp, __start_rodata, __inittext_begin, page_kernel(), &rodata_area,
			   NO_CONT_MAPPINGS, VM_AREA_NO_GUARD);
	map_kernel_segment(pgdp, __inittext_begin, __inittext_end, text_prot, &inittext_area, 0,
			   VM_AREA_NO_GUARD);
	map_kernel_segment(pgdp, __initdata_begin, __initdata_end, page_kernel(), &initdata_area, 0,
			   VM_AREA_NO_GUARD);
	map_kernel_segment(pgdp, _sdata, _end, page_kernel(), &data_area, 0, 0);

	// The fixmap's tables are shared with the boot table, so its slots stay put.
	unsigned long fixaddr = fix_to_virt(FIX_HOLE);
	pgd_t *fixp = &pgdp[pgd_index(fixaddr)];
	BUG_ON(READ_ONCE(*fixp));
	set_pgd(fixp, READ_ONCE(init_mm.pgd[pgd_index(fixaddr)]));
}

static void __init map_memblock(pgd_t *pgdp, phys_addr_t start, phys_addr_t end, u64 prot, int flags)
{
	__create_pgd_mapping(pgdp, start, __phys_to_lm(start), end - start, prot, early_pgtable_alloc,
			     flags);
}

static void __init map_mem(pgd_t *pgdp)
{
	phys_addr_t kernel_start = __pa_symbol(_text);
	phys_addr_t kernel_end = __pa_symbol(__init_begin);
	int flags = rodata_full ? NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS : 0;
	phys_addr_t start, end;
	u64 i;

	// The kernel's alias is mapped apart, so that it can be made read-only,
	// and so is the crash kernel, page by page, so that it can be shrunk.
	memblock_mark_nomap(kernel_start, kernel_end - kernel_start);
	if (crashk_res.end)
		memblock_mark_nomap(crashk_res.start, crashk_res.end + 1 - crashk_res.start);

	for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end,
			   nullptr) {
		if (start >= end)
			break;
		map_memblock(pgdp, start, end, page_kernel(), flags);
	}

	map_memblock(pgdp, kernel_start, kernel_end, page_kernel(), NO_CONT_MAPPINGS);
	memblock_clear_nomap(kernel_start, kernel_end - kernel_start);

	if (crashk_res.end) {
		map_memblock(pgdp, crashk_res.start, crashk_res.end + 1, page_kernel(),
			     NO_BLOCK_MAPPINGS | NO_CONT_MAPPINGS);
		memblock_clear_nomap(crashk_res.start, crashk_res.end + 1 - crashk_res.start);
	}
}

extern "C" void __init paging_init(void)
{
	// swapper_pg_dir lies in the read-only image: build it through FIX_PGD.
	__set_fixmap(FIX_PGD, __pa_symbol(swapper_pg_dir), page_kernel());
	auto *pgdp = reinterpret_cast<pgd_t *>(fix_to_virt(FIX_PGD));

	map_kernel(pgdp);
	map_mem(pgdp);
	clear_fixmap(FIX_PGD);

	cpu_replace_ttbr1(swapper_pg_dir);
	init_mm.pgd = swapper_pg_dir;

	memblock_free(__pa_symbol(init_pg_dir), __pa_symbol(init_pg_end) - __pa_symbol(init_pg_dir));
}

/* ----------------------------------------------- changing live mappings */

extern "C" void update_mapping_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot)
{
	if (virt >= MODULES_VADDR && virt < MODULES_VADDR + MODULES_VSIZE) {
		pr_warn("BUG: not updating mapping for %pa at 0x%016lx - outside kernel range\n", &phys,
			virt);
		return;
	}
	__create_pgd_mapping(init_mm.pgd, phys, virt, size, prot, nullptr, NO_CONT_MAPPINGS);
	tlb_flush_kernel_range(virt, virt + size);
}

extern "C" void mark_rodata_ro(void)
{
	unsigned long start = reinterpret_cast<unsigned long>(__start_rodata);
	unsigned long size = reinterpret_cast<unsigned long>(__init_begin) - start;

	update_mapping_prot(__pa_symbol(__start_rodata), start, size, prot_kernel(PROT_NORMAL_RO));
}

extern "C" void mark_linear_text_alias_ro(void)
{
	phys_addr_t start = __pa_symbol(_text);
	phys_addr_t size = __pa_symbol(__init_begin) - start;

	update_mapping_prot(start, __phys_to_lm(start), size, prot_kernel(PROT_NORMAL_RO));
}

static int __init parse_rodata(char *arg)
{
	bool enable;

	if (!arg)
		return -EINVAL;
	// "full" first, so that no boolean spelling ("f", "false") can swallow it.
	if (!strcmp(arg, "full")) {
		rodata_enabled = true;
		rodata_full = true;
		return 0;
	}
	if (kstrtobool(arg, &enable))
		return -EINVAL;
	rodata_enabled = enable;
	rodata_full = false;
	return 0;
}
early_param("rodata", parse_rodata);

/* ----------------------------------------------------------- lookups */

extern "C" bool kern_addr_valid(unsigned long addr)
{
	if ((static_cast<long>(addr) >> VA_BITS) != -1L)
		return false;

	pgd_t *pgdp = pgd_offset_k(addr);
	if (!pgd_table(READ_ONCE(*pgdp)))
		return false;

	pmd_t *pmdp = pmd_offset(pgdp, addr);
	pmd_t pmd = READ_ONCE(*pmdp);
	if (pmd_none(pmd))
		return false;
	if (pmd_sect(pmd))
		return pfn_valid(ALIGN_DOWN(pte_pfn(pmd), PTRS_PER_PTE));
	if (!pmd_table(pmd))
		return false;

	pte_t pte = READ_ONCE(*pte_offset_kernel(pmdp, addr));
	// An entry made invalid (but keeping its address) is not a usable mapping.
	if (!pte_valid(pte))
		return false;
	return pfn_valid(pte_pfn(pte));
}

/* ------------------------------------------------ huge-mapping hooks */

extern "C" int arch_ioremap_pud_supported(void)
{
	// A level-1 block does not exist with the 64 KB granule.
	return 0;
}

extern "C" int arch_ioremap_pmd_supported(void)
{
	return 1;
}

static u64 block_entry(phys_addr_t phys, u64 prot)
{
	return phys_to_pte(phys) | ((prot & ~static_cast<u64>(PMD_TYPE_MASK)) | PMD_TYPE_SECT);
}

extern "C" int pmd_set_huge(pmd_t *pmdp, phys_addr_t phys, u64 prot)
{
	pmd_t entry = block_entry(phys, prot);

	if (!pgattr_change_is_safe(READ_ONCE(*pmdp), entry))
		return 0;
	set_pmd(pmdp, entry);
	return 1;
}

extern "C" int pud_set_huge(pud_t *pudp, phys_addr_t phys, u64 prot)
{
	pud_t entry = block_entry(phys, prot);

	if (!pgattr_change_is_safe(READ_ONCE(*pudp), entry))
		return 0;
	set_pgd(pudp, entry);
	return 1;
}

extern "C" int pmd_clear_huge(pmd_t *pmdp)
{
	if (!pmd_sect(READ_ONCE(*pmdp)))
		return 0;
	set_pmd(pmdp, 0);
	return 1;
}

extern "C" int pud_clear_huge(pud_t *pudp)
{
	return 0;
}

/*
 * Drop the cached walks through the tables for addr, on every CPU. TLBI
 * VAAE1IS: the entries for that address, of every ASID and from every
 * level of the walk, in the inner-shareable domain; the first DSB orders
 * it after the table write, the second waits for it to finish.
 */
static void flush_table_walks(unsigned long addr)
{
	dsb(ishst);
	asm volatile("tlbi vaae1is, %0" : : "r"(__tlbi_vaddr(addr)) : "memory");
	dsb(ish);
	isb();
}

extern "C" int pmd_free_pte_page(pmd_t *pmdp, unsigned long addr)
{
	pmd_t pmd = READ_ONCE(*pmdp);

	if (!pte_present(pmd) || !pmd_table(pmd))
		return 1;
	set_pmd(pmdp, 0);
	flush_table_walks(addr);
	free_table_page(pte_to_phys(pmd));
	return 1;
}

extern "C" int pud_free_pmd_page(pud_t *pudp, unsigned long addr)
{
	pud_t pud = READ_ONCE(*pudp);

	// Only a table has tables below it.
	if (!pte_present(pud) || !pgd_table(pud))
		return 1;
	// addr must be where the entry's range starts: its entries are flushed by address.
	BUG_ON(pmd_index(addr));

	phys_addr_t pmd_phys = pte_to_phys(pud);
	auto *table = static_cast<pmd_t *>(__va(pmd_phys));
	unsigned long next = addr;
	for (unsigned int i = 0; i < PTRS_PER_PMD; i++, next += PMD_SIZE)
		if (pte_present(READ_ONCE(table[i])))
			pmd_free_pte_page(&table[i], next);

	set_pgd(pudp, 0);
	flush_table_walks(addr);
	free_table_page(pmd_phys);
	return 1;
}

/* ------------------------------------------------ the virtual memory map */

/*
 * The map covers exactly the frames the linear map can reach; descriptors
 * of any other frame would land in the PCI I/O window and the fixmap below
 * it, or wrap past the top.
 */
static bool in_vmemmap(unsigned long start, unsigned long end)
{
	return start >= VMEMMAP_START && end <= VMEMMAP_END && start <= end;
}

extern "C" int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap)
{
	if (WARN_ON(!in_vmemmap(start, end)))
		return -EINVAL;
	return vmemmap_populate_basepages(start, end, node);
}

/* The frame whose descriptor lies at addr of the map. */
static unsigned long vmemmap_addr_to_pfn(unsigned long addr)
{
	return (addr - reinterpret_cast<unsigned long>(vmemmap)) / sizeof(struct page);
}

/* Whether a frame of [pfn, end_pfn) still needs its descriptor. */
static bool memmap_in_use(unsigned long pfn, unsigned long end_pfn)
{
	for (; pfn < end_pfn; pfn = ALIGN(pfn + 1, PAGES_PER_SUBSECTION)) {
		struct mem_section *ms = __pfn_to_section(pfn);
		if (valid_section(ms) && (early_section(ms) || pfn_section_valid(ms, pfn)))
			return true;
	}
	return false;
}

/*
 * Frees the level-3 table under *pmdp once it maps nothing, unless the
 * table also serves addresses outside the map (the fixmap's table does).
 */
static void free_empty_memmap_table(pmd_t *pmdp, unsigned long addr)
{
	unsigned long span = addr & PMD_MASK;

	if (span < VMEMMAP_START || span + (PMD_SIZE - 1) > VMEMMAP_END - 1)
		return;
	pmd_t pmd = READ_ONCE(*pmdp);
	const pte_t *table = static_cast<const pte_t *>(__va(pte_to_phys(pmd)));
	for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
		if (READ_ONCE(table[i]))
			return;
	WRITE_ONCE(*pmdp, 0);
	flush_table_walks(addr);
	free_table_page(pte_to_phys(pmd));
}

extern "C" void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
	if (WARN_ON(!in_vmemmap(start, end)))
		return;

	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgdp = pgd_offset_k(addr);
		if (!pgd_table(READ_ONCE(*pgdp)))
			continue;
		pmd_t *pmdp = pmd_offset(pgdp, addr);
		if (!pmd_table(READ_ONCE(*pmdp)))
			continue;
		pte_t *ptep = pte_offset_kernel(pmdp, addr);
		pte_t pte = READ_ONCE(*ptep);
		if (!pte_valid(pte))
			continue;

		// A page holds the descriptors of 32 subsections: it goes only
		// when none of those outside the range is still populated.
		unsigned long first = addr < start ? start : addr;
		unsigned long last = addr + PAGE_SIZE < end ? addr + PAGE_SIZE : end;
		if (memmap_in_use(vmemmap_addr_to_pfn(addr), vmemmap_addr_to_pfn(first)) ||
		    memmap_in_use(vmemmap_addr_to_pfn(last), vmemmap_addr_to_pfn(addr + PAGE_SIZE)))
			continue;

		WRITE_ONCE(*ptep, 0);
		tlb_flush_kernel_range(addr, addr + PAGE_SIZE);
		free_table_page(pte_to_phys(pte));
		free_empty_memmap_table(pmdp, addr);
	}
}

/* ------------------------------------------------ the entry trampoline */

extern "C" int __init map_entry_trampoline(void)
{
	if (!arm64_kernel_unmapped_at_el0())
		return 0;
	// PENDING(kpti): the trampoline vectors (tramp_vectors) are not in the image
	// yet, so there is nothing to map into tramp_pg_dir or the
	// FIX_ENTRY_TRAMP slots; a kernel unmapped at EL0 cannot work without them.
	WARN(1, "no entry trampoline to map\n");
	return -ENOENT;
}
core_initcall(map_entry_trampoline);
