/*
 * Shared by the kernel virtual area tests: the region sizes they map and a
 * walk to the last-level entry of an address in the kernel's tables.
 */
#pragma once

#include <asm/pgtable.h>
#include <tovek/mm.h>

namespace {

/* The level-2 entry for addr in the kernel's tables, or NULL. */
inline pmd_t *kernel_pmd(unsigned long addr)
{
	pgd_t *pgd = pgd_offset_k(addr);
	return pgd_table(READ_ONCE(*pgd)) ? pmd_offset(pgd, addr) : nullptr;
}

/* The last-level entry for addr in the kernel's tables, or NULL. */
inline pte_t *kernel_pte_slot(unsigned long addr)
{
	pmd_t *pmd = kernel_pmd(addr);
	if (!pmd || !pmd_table(READ_ONCE(*pmd)))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}
} // namespace
