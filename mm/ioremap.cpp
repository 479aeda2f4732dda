/*
 * Mapping physical ranges (device memory) into the kernel's tables, with
 * level-2 blocks where the architecture allows them.
 */
#include <tovek/vmalloc.h>
#include <tovek/mm.h>
#include <tovek/bug.h>
#include <uapi/tovek/errno.h>

static int ioremap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys,
			     u64 prot)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	for (; addr < end; addr += PAGE_SIZE, phys += PAGE_SIZE, pte++) {
		// The area is fresh: anything already mapped here is a bookkeeping error.
		BUG_ON(!pte_none(READ_ONCE(*pte)));
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, prot));
	}
	return 0;
}

static bool ioremap_try_huge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end,
				 phys_addr_t phys, u64 prot)
{
	if (!arch_ioremap_pmd_supported())
		return false;
	if (end - addr != PMD_SIZE || !IS_ALIGNED(phys, PMD_SIZE))
		return false;
	// An empty table left by an earlier mapping goes before the block replaces it.
	if (!pmd_free_pte_page(pmd, addr))
		return false;
	return pmd_set_huge(pmd, phys, prot);
}

static int ioremap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys,
			     u64 prot)
{
	pmd_t *pmd = pmd_alloc_kernel(pud, addr);
	if (!pmd)
		return -ENOMEM;
	for (unsigned long next; addr < end; phys += next - addr, addr = next, pmd++) {
		next = pmd_addr_end(addr, end);
		if (ioremap_try_huge_pmd(pmd, addr, next, phys, prot))
			continue;
		int err = ioremap_pte_range(pmd, addr, next, phys, prot);
		if (err)
			return err;
	}
	return 0;
}

extern "C" int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
				  u64 prot)
{
	BUG_ON(addr >= end);
	pgd_t *pgd = pgd_offset_k(addr);
	int err = 0;
	for (unsigned long next; addr < end; phys_addr += next - addr, addr = next, pgd++) {
		next = pgd_addr_end(addr, end);
		err = ioremap_pmd_range(pgd, addr, next, phys_addr, prot);
		if (err)
			break;
	}
	return err;
}
