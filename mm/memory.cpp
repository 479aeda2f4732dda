/*
 * Page tables of kernel address ranges: allocating the lower tables and
 * applying a function to every last-level entry of a range.
 * PENDING(vma): user address spaces (their page_table_lock, pgtables_bytes,
 * the PTE locks and the mapping calls of the fault path).
 */
#include <tovek/mm.h>
#include <tovek/bug.h>
#include <tovek/memblock.h>
#include <tovek/pfn.h>
#include <tovek/slab.h>
#include <tovek/printk.h>
#include <tovek/spinlock.h>
#include <uapi/tovek/errno.h>

/* A table that lost the race to be installed goes back where it came from. */
static void free_surplus_table(phys_addr_t table)
{
	BUG_ON(table & ~PAGE_MASK);
	if (page_allocator_has_memory())
		__free_page(pfn_to_page(PFN_DOWN(table)));
	else
		memblock_free(table, PAGE_SIZE);
}

extern "C" void pud_clear_bad(pud_t *pud)
{
	pr_err("%s:%d: bad pud %016lx.\n", __FILE__, __LINE__, static_cast<unsigned long>(READ_ONCE(*pud)));
	set_pgd(pud, 0);
}

extern "C" void pmd_clear_bad(pmd_t *pmd)
{
	pr_err("%s:%d: bad pmd %016lx.\n", __FILE__, __LINE__, static_cast<unsigned long>(READ_ONCE(*pmd)));
	WRITE_ONCE(*pmd, 0);
}

/*
 * Gives *entry a new zeroed table for the level below (entries of 1 << shift
 * bytes) unless another caller did first; the spare table is then freed.
 */
static int install_table(u64 *entry, int shift, bool (*taken)(u64), void (*write)(u64 *, u64))
{
	phys_addr_t table = pgd_pgtable_alloc(shift);
	if (!table)
		return -ENOMEM;
	// The allocator has already ordered the zeroes before this entry's store.
	bool installed = false;
	{
		// The kernel address space's lock serialises installing its lower tables.
		spin_guard g(&init_mm.page_table_lock);
		if (!taken(READ_ONCE(*entry))) {
			write(entry, phys_to_pte(table) | PMD_TYPE_TABLE);
			installed = true;
		}
	}
	if (!installed)
		free_surplus_table(table);
	return 0;
}

extern "C" int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
	// PENDING(vma): user address spaces.
	if (WARN_ON_ONCE(mm != &init_mm))
		return -EINVAL;
	return install_table(pud, PMD_SHIFT, pte_present, set_pgd);
}

extern "C" int __pte_alloc_kernel(pmd_t *pmd)
{
	return install_table(pmd, PAGE_SHIFT, [](pmd_t entry) { return !pmd_none(entry); }, set_pte);
}

static int apply_to_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pte_fn_t fn,
			      void *data)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	if (!fn)
		return 0;
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		int err = fn(pte, addr, data);
		if (err)
			return err;
	}
	return 0;
}

static int apply_to_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, pte_fn_t fn,
			      void *data)
{
	pmd_t *pmd = pmd_alloc_kernel(pud, addr);
	if (!pmd)
		return -ENOMEM;
	for (unsigned long next; addr != end; addr = next, pmd++) {
		next = pmd_addr_end(addr, end);
		int err = apply_to_pte_range(pmd, addr, next, fn, data);
		if (err)
			return err;
	}
	return 0;
}

extern "C" int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size,
				   pte_fn_t fn, void *data)
{
	unsigned long end = addr + size;
	if (WARN_ON(end <= addr))
		return -EINVAL;
	// PENDING(vma): user address spaces (their PTE locks and table accounting).
	if (WARN_ON_ONCE(mm != &init_mm))
		return -EINVAL;
	pgd_t *pgd = pgd_offset_k(addr);
	for (unsigned long next; addr != end; addr = next, pgd++) {
		next = pgd_addr_end(addr, end);
		int err = apply_to_pmd_range(pgd, addr, next, fn, data);
		if (err)
			return err;
	}
	return 0;
}
