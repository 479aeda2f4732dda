/*
 * The architecture's half of huge pages in user memory. A 2 MB page is 32
 * contiguous level-3 entries, a 16 GB page 32 contiguous level-2 blocks:
 * every operation on one touches all 32 entries, and the hardware may set
 * access and dirty bits in any of them, so they are cleared atomically,
 * their bits merged, and invalidated before being rewritten.
 * The callers hold the huge-page table lock.
 */
#include <tovek/hugetlb.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/printk.h>
#include <asm/cacheflush.h>
#include <asm/cmpxchg.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

namespace {

pte_t with_dirty(pte_t pte)
{
	pte |= PTE_DIRTY;
	if (pte & PTE_WRITE)
		pte &= ~PTE_RDONLY;
	return pte;
}

pte_t with_young(pte_t pte)
{
	return pte | PTE_AF;
}

// Hardware dirtiness lives in the read-only bit, which write protection
// sets: keep it in the software bit first.
pte_t write_protected(pte_t pte)
{
	if (pte_hw_dirty(pte))
		pte |= PTE_DIRTY;
	return (pte & ~PTE_WRITE) | PTE_RDONLY;
}

bool is_writable(pte_t pte)
{
	return pte & PTE_WRITE;
}

// User-executable code must not run stale instructions from the page.
void set_user_pte(pte_t *ptep, pte_t pte)
{
	if (pte_present(pte) && !(pte & PTE_UXN) && !(pte & PTE_SPECIAL))
		__sync_icache_dcache(pte);
	set_pte(ptep, pte);
}

// The run a contiguous entry belongs to: level-2 blocks when ptep is the
// level-2 entry of addr, else level-3 pages.
int find_num_contig(struct mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long *pgsize)
{
	pgd_t *pgdp = reinterpret_cast<pgd_t *>(mm->pgd) + pgd_index(addr);

	if (pgd_table(READ_ONCE(*pgdp)) && pmd_offset(pgdp, addr) == ptep) {
		*pgsize = PMD_SIZE;
		return CONT_PMDS;
	}
	*pgsize = PAGE_SIZE;
	return CONT_PTES;
}

int num_contig_ptes(unsigned long size, unsigned long *pgsize)
{
	switch (size) {
	case PMD_SIZE:
		*pgsize = PMD_SIZE;
		return 1;
	case CONT_PMD_SIZE:
		*pgsize = PMD_SIZE;
		return CONT_PMDS;
	case CONT_PTE_SIZE:
		*pgsize = PAGE_SIZE;
		return CONT_PTES;
	default:
		*pgsize = 0;
		return 0;
	}
}

void flush_user_run(struct mm_struct *mm, unsigned long addr, unsigned long pgsize, int ncontig)
{
	struct vm_area_struct vma = { .vm_mm = mm };

	unsigned int level = pgsize == PMD_SIZE ? 2 : 3;

	tlb_flush_user_range(&vma, addr, addr + pgsize * ncontig, pgsize, true, level);
}

// Clears the run and returns its first entry with the dirty and young
// state of all of them.
pte_t get_clear_flush(struct mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long pgsize,
		      int ncontig)
{
	pte_t orig = READ_ONCE(*ptep);
	bool valid = pte_valid(orig);

	for (int i = 0; i < ncontig; i++) {
		pte_t pte = xchg(&ptep[i], static_cast<pte_t>(0));
		if (pte_dirty(pte))
			orig = with_dirty(orig);
		if (pte_young(pte))
			orig = with_young(orig);
	}
	if (valid)
		flush_user_run(mm, addr, pgsize, ncontig);
	return orig;
}

// Break before make: no TLB may hold an old entry of the run while the
// new one is written.
void clear_flush(struct mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long pgsize,
		 int ncontig)
{
	for (int i = 0; i < ncontig; i++)
		WRITE_ONCE(ptep[i], static_cast<pte_t>(0));
	flush_user_run(mm, addr, pgsize, ncontig);
}

// Writes the run mapping consecutive frames from pte's, with its protection.
void set_run(pte_t *ptep, pte_t pte, unsigned long pgsize, int ncontig)
{
	unsigned long pfn = pte_pfn(pte);
	unsigned long dpfn = pgsize >> PAGE_SHIFT;
	u64 prot = pte & HUGE_PTE_PROT_MASK;

	for (int i = 0; i < ncontig; i++, pfn += dpfn)
		set_user_pte(&ptep[i], pfn_pte(pfn, prot));
}

bool cont_access_flags_changed(const pte_t *ptep, pte_t pte, int ncontig)
{
	if (is_writable(pte) != is_writable(READ_ONCE(*ptep)))
		return true;
	for (int i = 0; i < ncontig; i++) {
		pte_t orig = READ_ONCE(ptep[i]);
		if (pte_dirty(pte) != pte_dirty(orig) || pte_young(pte) != pte_young(orig))
			return true;
	}
	return false;
}

/*
 * Gives an empty upper entry of a user table a zeroed lower table.
 * PENDING(vma): __pmd_alloc and __pte_alloc for user address spaces, with the
 * address space's page-table lock and page-table byte count (process
 * address spaces); until then the huge-page table lock the callers hold
 * is what serialises these installs.
 */
bool install_user_table(u64 *entryp)
{
	phys_addr_t table = pgd_pgtable_alloc(PAGE_SHIFT);

	if (!table)
		return false;
	// The allocator has already ordered the zeroes before this entry's store.
	WRITE_ONCE(*entryp, phys_to_pte(table) | PMD_TYPE_TABLE);
	return true;
}

pmd_t *alloc_user_pmd(pgd_t *pgdp, unsigned long addr)
{
	if (!pte_present(READ_ONCE(*pgdp)) && !install_user_table(pgdp))
		return nullptr;
	// Only a table can be walked.
	if (!pgd_table(READ_ONCE(*pgdp)))
		return nullptr;
	return pmd_offset(pgdp, addr);
}

pte_t *alloc_user_pte(pmd_t *pmdp, unsigned long addr)
{
	if (pmd_none(READ_ONCE(*pmdp)) && !install_user_table(pmdp))
		return nullptr;
	if (!pmd_table(READ_ONCE(*pmdp)))
		return nullptr;
	return pte_offset_kernel(pmdp, addr);
}

/*
 * The generic clear and flush of one entry.
 * PENDING(vma): ptep_clear_flush (process address spaces), which also flushes
 * a protection-none entry while the address space has flushes pending;
 * nothing can leave flushes pending yet.
 */
pte_t clear_flush_one(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	pte_t pte = xchg(ptep, static_cast<pte_t>(0));

	if (pte_valid(pte))
		tlb_flush_user_page(vma, addr);
	return pte;
}

void warn_unrecognized_size(const char *func, unsigned long size)
{
	pr_warn("%s: unrecognized huge page size 0x%lx\n", func, size);
}

} // namespace

extern "C" bool arch_hugetlb_valid_size(unsigned long size)
{
	return size == PMD_SIZE || size == CONT_PMD_SIZE || size == CONT_PTE_SIZE;
}

extern "C" bool arch_hugetlb_migration_supported(struct hstate *h)
{
	unsigned long size = huge_page_size(h);

	if (arch_hugetlb_valid_size(size))
		return true;
	warn_unrecognized_size(__func__, size);
	return false;
}

extern "C" int pmd_huge(pmd_t pmd)
{
	return pmd && !(pmd & PMD_TABLE_BIT);
}

extern "C" int pud_huge(pud_t pud)
{
	return pud && !(pud & PMD_TABLE_BIT);
}

extern "C" pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long size)
{
	pgd_t *pgdp = reinterpret_cast<pgd_t *>(mm->pgd) + pgd_index(addr);
	pmd_t *pmdp;

	switch (size) {
	case PGDIR_SIZE:
		return pgdp;
	case CONT_PTE_SIZE:
		pmdp = alloc_user_pmd(pgdp, addr);
		if (!pmdp)
			return nullptr;
		WARN_ON(addr & (size - 1));
		return alloc_user_pte(pmdp, addr);
	case PMD_SIZE:
		return alloc_user_pmd(pgdp, addr);
	case CONT_PMD_SIZE:
		pmdp = alloc_user_pmd(pgdp, addr);
		WARN_ON(addr & (size - 1));
		return pmdp;
	default:
		return nullptr;
	}
}

extern "C" pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr, unsigned long size)
{
	pgd_t *pgdp = reinterpret_cast<pgd_t *>(mm->pgd) + pgd_index(addr);
	pgd_t pgd = READ_ONCE(*pgdp);

	if (pgd_none(pgd))
		return size == PGDIR_SIZE ? pgdp : nullptr;
	if (!pgd_table(pgd))
		return pgdp;

	if (size == CONT_PMD_SIZE)
		addr &= CONT_PMD_MASK;

	pmd_t *pmdp = pmd_offset(pgdp, addr);
	pmd_t pmd = READ_ONCE(*pmdp);
	if (pmd_none(pmd) && size != PMD_SIZE && size != CONT_PMD_SIZE)
		return nullptr;
	if (pmd_huge(pmd) || !pte_present(pmd))
		return pmdp;

	if (size == CONT_PTE_SIZE)
		return pte_offset_kernel(pmdp, addr & CONT_PTE_MASK);
	return nullptr;
}

pte_t huge_pte_for_order(pte_t entry, unsigned int order)
{
	switch (order) {
	case HUGETLB_ORDER_2M:
		// Contiguous level-3 pages. The page type is bit 1: the valid
		// bit stays as it is, so an inaccessible entry stays so.
		return entry | PTE_CONT | PTE_TABLE_BIT;
	case HUGETLB_ORDER_16G:
		return entry | PTE_CONT;
	case HUGETLB_ORDER_512M:
	case PGDIR_SHIFT - PAGE_SHIFT:
		return entry;
	default:
		warn_unrecognized_size("arch_make_huge_pte", PAGE_SIZE << order);
		return entry;
	}
}

extern "C" pte_t arch_make_huge_pte(pte_t entry, struct vm_area_struct *vma)
{
	struct hstate *h = hstate_vma(vma);

	// PENDING(hugetlb): hugetlbfs, through which a huge-page region has its size
	// class; until then no region is one.
	if (WARN_ON_ONCE(!h))
		return entry;
	return huge_pte_for_order(entry, huge_page_order(h));
}

extern "C" void set_huge_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
	WARN_ON(!pte_present(pte));

	if (!pte_cont(pte)) {
		set_user_pte(ptep, pte);
		return;
	}

	unsigned long pgsize;
	int ncontig = find_num_contig(mm, addr, ptep, &pgsize);

	clear_flush(mm, addr, ptep, pgsize, ncontig);
	set_run(ptep, pte, pgsize, ncontig);
}

extern "C" void set_huge_swap_pte_at(struct mm_struct *, unsigned long, pte_t *ptep, pte_t pte,
				     unsigned long size)
{
	unsigned long pgsize;
	int ncontig = num_contig_ptes(size, &pgsize);

	for (int i = 0; i < ncontig; i++)
		set_pte(&ptep[i], pte);
}

extern "C" void huge_pte_clear(struct mm_struct *, unsigned long, pte_t *ptep, unsigned long size)
{
	unsigned long pgsize;
	int ncontig = num_contig_ptes(size, &pgsize);

	for (int i = 0; i < ncontig; i++)
		WRITE_ONCE(ptep[i], static_cast<pte_t>(0));
}

extern "C" pte_t huge_ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pte_t orig = READ_ONCE(*ptep);

	if (!pte_cont(orig))
		return xchg(ptep, static_cast<pte_t>(0));

	unsigned long pgsize;
	int ncontig = find_num_contig(mm, addr, ptep, &pgsize);

	return get_clear_flush(mm, addr, ptep, pgsize, ncontig);
}

extern "C" void huge_ptep_clear_flush(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	if (!pte_cont(READ_ONCE(*ptep))) {
		clear_flush_one(vma, addr, ptep);
		return;
	}

	unsigned long pgsize;
	int ncontig = find_num_contig(vma->vm_mm, addr, ptep, &pgsize);

	clear_flush(vma->vm_mm, addr, ptep, pgsize, ncontig);
}

extern "C" int huge_ptep_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep,
					  pte_t pte, int dirty)
{
	if (!pte_cont(pte))
		return ptep_set_access_flags(vma, addr, ptep, pte, dirty);

	unsigned long pgsize;
	int ncontig = find_num_contig(vma->vm_mm, addr, ptep, &pgsize);

	if (!cont_access_flags_changed(ptep, pte, ncontig))
		return 0;

	pte_t orig = get_clear_flush(vma->vm_mm, addr, ptep, pgsize, ncontig);
	if (pte_dirty(orig))
		pte = with_dirty(pte);
	if (pte_young(orig))
		pte = with_young(pte);

	set_run(ptep, pte, pgsize, ncontig);
	return 1;
}

extern "C" void huge_ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
	pte_t old = READ_ONCE(*ptep);

	if (!pte_cont(old)) {
		// The hardware may dirty the entry between the read and the write.
		for (;;) {
			pte_t seen = cmpxchg(ptep, old, write_protected(old));
			if (seen == old)
				return;
			old = seen;
		}
	}

	unsigned long pgsize;
	int ncontig = find_num_contig(mm, addr, ptep, &pgsize);
	pte_t pte = write_protected(get_clear_flush(mm, addr, ptep, pgsize, ncontig));

	set_run(ptep, pte, pgsize, ncontig);
}

static int __init hugetlbpage_init(void)
{
	// PENDING(hugetlb): the hugetlb subsystem (hugetlb_add_hstate); then register
	// the orders 18 (16 GB), 13 (512 MB) and 5 (2 MB), in that order.
	return 0;
}
arch_initcall(hugetlbpage_init);
