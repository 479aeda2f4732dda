/*
 * Huge pages with 64 KB base pages: 2 MB (32 contiguous level-3 entries),
 * 512 MB (one level-2 block) and 16 GB (32 contiguous level-2 blocks).
 */
#pragma once

#include <asm/pgtable.h>
#include <tovek/types.h>

struct mm_struct;
struct vm_area_struct;

#define HUGETLB_ORDER_2M (CONT_PTE_SHIFT - PAGE_SHIFT)
#define HUGETLB_ORDER_512M (PMD_SHIFT - PAGE_SHIFT)
#define HUGETLB_ORDER_16G (CONT_PMD_SHIFT - PAGE_SHIFT)
static_assert(HUGETLB_ORDER_2M == 5 && HUGETLB_ORDER_512M == 13 && HUGETLB_ORDER_16G == 18);

/* The entry bits a huge page keeps while its entries are rewritten. */
#define HUGE_PTE_PROT_MASK (_AC(0xffff000000000fff, UL))

extern "C" {
bool arch_hugetlb_valid_size(unsigned long size);
int pmd_huge(pmd_t pmd);
int pud_huge(pud_t pud);

pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long size);
pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr, unsigned long size);
pte_t arch_make_huge_pte(pte_t entry, struct vm_area_struct *vma);

void set_huge_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
void set_huge_swap_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte,
			  unsigned long size);
void huge_pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep, unsigned long size);
pte_t huge_ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void huge_ptep_clear_flush(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int huge_ptep_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep,
			       pte_t pte, int dirty);
void huge_ptep_set_wrprotect(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
}

/* arch_make_huge_pte once the region's size class is known. */
pte_t huge_pte_for_order(pte_t entry, unsigned int order);
