/*
 * Fixed virtual slots of 64 KB below FIXADDR_TOP, counted downward. All of
 * them share one level-2 entry and the single level-3 table bm_pte.
 */
#pragma once

#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>

#define MAX_FDT_SIZE SZ_2M
#define FIX_FDT_SLOTS (2 * MAX_FDT_SIZE / SZ_64K)
#define NR_FIX_BTMAPS 28

enum fixed_addresses {
	FIX_HOLE,
	FIX_FDT_END,
	FIX_FDT = FIX_FDT_END + FIX_FDT_SLOTS - 1,
	FIX_EARLYCON_MEM_BASE,
	FIX_TEXT_POKE0,
	FIX_APEI_GHES_IRQ,
	FIX_APEI_GHES_SEA,
	FIX_APEI_GHES_SDEI_NORMAL,
	FIX_APEI_GHES_SDEI_CRITICAL,
	FIX_ENTRY_TRAMP_TEXT3,
	FIX_ENTRY_TRAMP_TEXT2,
	FIX_ENTRY_TRAMP_TEXT1,
	FIX_ENTRY_TRAMP_DATA,
	__end_of_permanent_fixed_addresses,
	FIX_BTMAP_END = __end_of_permanent_fixed_addresses,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + NR_FIX_BTMAPS - 1,
	FIX_PTE,
	FIX_PMD,
	FIX_PUD,
	FIX_PGD,
	__end_of_fixed_addresses
};

static_assert(FIX_FDT == 64 && FIX_EARLYCON_MEM_BASE == 65 && FIX_TEXT_POKE0 == 66);
static_assert(FIX_ENTRY_TRAMP_DATA == 74 && FIX_BTMAP_END == 75 && FIX_BTMAP_BEGIN == 102);
static_assert(FIX_PTE == 103 && FIX_PGD == 106 && __end_of_fixed_addresses == 107);

constexpr unsigned long fix_to_virt(unsigned int idx)
{
	return FIXADDR_TOP - (static_cast<unsigned long>(idx) << PAGE_SHIFT);
}

#include <tovek/types.h>

extern "C" {
extern bool arm64_use_ng_mappings;
void early_fixmap_init(void);
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, u64 prot);
void *fixmap_remap_fdt(phys_addr_t dt_phys, int *size, u64 prot);
/* Hands the FIX_BTMAP slots to the early ioremap. */
void early_ioremap_init(void);
}

static inline void clear_fixmap(enum fixed_addresses idx)
{
	__set_fixmap(idx, 0, 0);
}

/* Kernel protections, non-global when the page-table isolation asks for it. */
static inline u64 prot_kernel(u64 prot)
{
	return arm64_use_ng_mappings ? prot | PTE_NG : prot;
}
