/*
 * The fixmap: fixed kernel virtual slots for the device tree, the early
 * console and temporary windows, usable before any allocator exists.
 * PENDING: __create_pgd_mapping, paging_init and the rest of the kernel
 * page tables.
 */
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/mm_types.h>

extern "C" {

bool arm64_use_ng_mappings;

/* An empty table: TTBR values that must translate nothing point here. */
unsigned long empty_zero_page[PAGE_SIZE / sizeof(unsigned long)] __page_aligned_bss;

static u64 bm_pmd[PTRS_PER_PMD] __page_aligned_bss;
static u64 bm_pte[PTRS_PER_PTE] __page_aligned_bss;

}

static inline unsigned int pgd_index(unsigned long addr)
{
	return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1);
}

static inline unsigned int pmd_index(unsigned long addr)
{
	return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1);
}

static inline unsigned int pte_index(unsigned long addr)
{
	return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
}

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
