/*
 * Page-table walks over kernel address ranges: table allocation, applying
 * a function to every last-level entry, and the mmap layout computation.
 * PENDING: the rest of the memory-management interface (user address
 * spaces, faults, the page allocator).
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/mm_types.h>
#include <tovek/types.h>
#include <asm/pgtable.h>

/* Called for every last-level entry of a range; 0 goes on, anything else stops the walk. */
typedef int (*pte_fn_t)(pte_t *pte, unsigned long addr, void *data);

extern "C" {
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
			void *data);
/* Give an empty top-level (pud) entry a level-2 table; 0 or -ENOMEM. */
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
/* Give an empty level-2 entry of the kernel's tables a level-3 table; 0 or -ENOMEM. */
int __pte_alloc_kernel(pmd_t *pmd);
/* Report a corrupt table entry and clear it. */
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
}

/*
 * Kernel table walks. The top level is the pud level (p4d and pud are
 * folded into it); lower tables are reached through the linear map.
 */
static inline pgd_t *pgd_offset_k(unsigned long addr)
{
	return reinterpret_cast<pgd_t *>(init_mm.pgd) + pgd_index(addr);
}

static inline bool pgd_none(pgd_t pgd)
{
	return pgd == 0;
}

static inline bool pmd_none(pmd_t pmd)
{
	return pmd == 0;
}

static inline bool pte_none(pte_t pte)
{
	return pte == 0;
}

static inline pmd_t *pmd_offset(pud_t *pud, unsigned long addr)
{
	return static_cast<pmd_t *>(__va(pte_to_phys(READ_ONCE(*pud)))) + pmd_index(addr);
}

static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
	return static_cast<pte_t *>(__va(pte_to_phys(READ_ONCE(*pmd)))) + pte_index(addr);
}

/*
 * The level-2 entry of addr, giving the top-level entry a table first if it
 * has none; nullptr when out of memory. A block in the way means the caller
 * asked to split a huge mapping.
 */
static inline pmd_t *pmd_alloc_kernel(pud_t *pud, unsigned long addr)
{
	if (pgd_none(READ_ONCE(*pud)) && __pmd_alloc(&init_mm, pud, addr))
		return nullptr;
	BUG_ON(!pgd_table(READ_ONCE(*pud)));
	return pmd_offset(pud, addr);
}

/* The same one level down: the level-3 entry of addr. */
static inline pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long addr)
{
	if (pmd_none(READ_ONCE(*pmd)) && __pte_alloc_kernel(pmd))
		return nullptr;
	BUG_ON(!pmd_table(READ_ONCE(*pmd)));
	return pte_offset_kernel(pmd, addr);
}

/*
 * The attributes of user mappings of physical memory and the address-space
 * layout of a new program, computed from the process state they need
 * (passed in: most of it does not exist yet).
 */
/* The attributes for a user mapping of frame pfn, given the file's open flags. */
u64 phys_mem_access_prot_flags(unsigned int f_flags, unsigned long pfn, unsigned long size, u64 prot);

/* What the layout of a new program depends on. */
struct mmap_layout_inputs {
	unsigned int personality;
	/* The stack rlimit in bytes; all ones when unlimited. */
	unsigned long stack_limit;
	bool legacy_va_layout;
	unsigned long stack_guard_gap;
	/* The task asked for randomisation; rnd is then the random offset in bytes. */
	bool randomise;
	unsigned long rnd;
};

struct mmap_layout {
	unsigned long mmap_base;
	/* The legacy layout: allocate upwards from mmap_base. */
	bool bottom_up;
};

struct mmap_layout mmap_choose_layout(const struct mmap_layout_inputs *in);
/* The low rnd_bits bits of random, in pages. */
unsigned long mmap_rnd_from(u64 random, unsigned int rnd_bits);
