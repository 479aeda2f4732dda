/* Translation-table formats: 64 KB granule, 48-bit VA, three levels. */
#pragma once

#include <tovek/const.h>
#include <asm/memory.h>

#define PGDIR_SHIFT 42
#define PTRS_PER_PGD 64
#define PMD_SHIFT 29
#define PTRS_PER_PMD 8192
#define PTRS_PER_PTE 8192
#define PMD_SIZE (_AC(1, UL) << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define PGDIR_SIZE (_AC(1, UL) << PGDIR_SHIFT)
#define PGDIR_MASK (~(PGDIR_SIZE - 1))

/* Runs of 32 entries with the contiguous bit make one TLB entry. */
#define CONT_PTES 32
#define CONT_PTE_SHIFT (PAGE_SHIFT + 5)
#define CONT_PTE_SIZE (_AC(1, UL) << CONT_PTE_SHIFT)
#define CONT_PTE_MASK (~(CONT_PTE_SIZE - 1))
#define CONT_PMDS 32
#define CONT_PMD_SHIFT (PMD_SHIFT + 5)
#define CONT_PMD_SIZE (_AC(1, UL) << CONT_PMD_SHIFT)
#define CONT_PMD_MASK (~(CONT_PMD_SIZE - 1))

/* Root entries of an identity map that must reach above 2^48. */
#define IDMAP_PTRS_PER_PGD_52 1024
#define TCR_T0SZ_DEFAULT (64 - VA_BITS)

#define PMD_TYPE_MASK 3
#define PMD_TYPE_TABLE 3
#define PMD_TYPE_SECT 1
#define PMD_TABLE_BIT 2
#define PTE_TYPE_MASK 3
#define PTE_TYPE_PAGE 3
#define PTE_TABLE_BIT 2
#define PTE_VALID 1
#define PTE_ATTRINDX(n) ((n) << 2)
#define PTE_USER (_AC(1, UL) << 6)
#define PTE_RDONLY (_AC(1, UL) << 7)
#define PTE_SHARED (_AC(3, UL) << 8)
#define PTE_AF (_AC(1, UL) << 10)
#define PTE_NG (_AC(1, UL) << 11)
#define PTE_DBM (_AC(1, UL) << 51)
#define PTE_WRITE PTE_DBM
#define PTE_CONT (_AC(1, UL) << 52)
#define PTE_PXN (_AC(1, UL) << 53)
#define PTE_UXN (_AC(1, UL) << 54)
/* Software bits. */
#define PTE_DIRTY (_AC(1, UL) << 55)
#define PTE_SPECIAL (_AC(1, UL) << 56)
#define PTE_PROT_NONE (_AC(1, UL) << 58)
#define PTE_ATTRINDX_MASK (_AC(7, UL) << 2)

/* Memory attribute indices into MAIR_EL1. */
#define MT_DEVICE_nGnRnE 0
#define MT_DEVICE_nGnRE 1
#define MT_DEVICE_GRE 2
#define MT_NORMAL_NC 3
#define MT_NORMAL 4
#define MT_NORMAL_WT 5

/*
 * Arm ARM, MAIR_EL1: Attr<n> in bits 8n+7:8n is what AttrIndx n means.
 * Device memory is 0b0000dd00 (dd: nGnRnE 0, nGnRE 1, nGRE 2, GRE 3);
 * normal memory gives the outer then the inner cache policy a nibble each:
 * 0x4 non-cacheable, 0xb write-through and 0xf write-back, both
 * read- and write-allocate.
 */
#define MAIR_ATTR_DEVICE_nGnRnE 0x00
#define MAIR_ATTR_DEVICE_nGnRE 0x04
#define MAIR_ATTR_DEVICE_GRE 0x0c
#define MAIR_ATTR_NORMAL_NC 0x44
#define MAIR_ATTR_NORMAL 0xff
#define MAIR_ATTR_NORMAL_WT 0xbb
#define MAIR_ATTRIDX(attr, idx) (_AC(attr, UL) << ((idx) * 8))
#define MAIR_EL1_INIT (MAIR_ATTRIDX(MAIR_ATTR_DEVICE_nGnRnE, MT_DEVICE_nGnRnE) |     \
		       MAIR_ATTRIDX(MAIR_ATTR_DEVICE_nGnRE, MT_DEVICE_nGnRE) |       \
		       MAIR_ATTRIDX(MAIR_ATTR_DEVICE_GRE, MT_DEVICE_GRE) |           \
		       MAIR_ATTRIDX(MAIR_ATTR_NORMAL_NC, MT_NORMAL_NC) |             \
		       MAIR_ATTRIDX(MAIR_ATTR_NORMAL, MT_NORMAL) |                   \
		       MAIR_ATTRIDX(MAIR_ATTR_NORMAL_WT, MT_NORMAL_WT))

/* A valid page, accessed, inner shareable: what every kernel mapping has. */
#define PROT_DEFAULT (PTE_TYPE_PAGE | PTE_AF | PTE_SHARED)

/* Early boot maps are read-write-executable normal memory. */
#define EARLY_PAGE_FLAGS (PROT_DEFAULT | PTE_ATTRINDX(MT_NORMAL))

/* Kernel mappings: never executable at EL0 (UXN), and at EL1 only where the name says X. */
#define PROT_NORMAL (PROT_DEFAULT | PTE_ATTRINDX(MT_NORMAL) | PTE_WRITE | PTE_PXN | PTE_UXN)
#define PROT_NORMAL_RO (PROT_DEFAULT | PTE_ATTRINDX(MT_NORMAL) | PTE_RDONLY | PTE_PXN | PTE_UXN)
#define PROT_NORMAL_ROX (PROT_DEFAULT | PTE_ATTRINDX(MT_NORMAL) | PTE_RDONLY | PTE_UXN)
#define PROT_NORMAL_RWX (PROT_DEFAULT | PTE_ATTRINDX(MT_NORMAL) | PTE_WRITE | PTE_UXN)
#define PROT_DEVICE_nGnRE \
	(PROT_DEFAULT | PTE_ATTRINDX(MT_DEVICE_nGnRE) | PTE_WRITE | PTE_PXN | PTE_UXN)
#define PROT_NORMAL_NC (PROT_DEFAULT | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_WRITE | PTE_PXN | PTE_UXN)

/* Physical addresses have at most 52 bits. */
#define PHYS_MASK_SHIFT 52

/* Descriptor and TTBR forms of a 52-bit physical address. */
#define PTE_ADDR_MASK_52 _AC(0x0000fffffffff000, UL)
#define TTBR_BADDR_MASK_52 _AC(0x0000fffffffffffc, UL)

#ifndef __ASSEMBLY__
#include <tovek/types.h>

/* The C forms of the phys_to_pte and phys_to_ttbr assembly macros. */
static inline u64 phys_to_pte(phys_addr_t pa)
{
	return (pa | (pa >> 36)) & PTE_ADDR_MASK_52;
}

/* The physical address a table, block or page descriptor points at. */
static inline phys_addr_t pte_to_phys(u64 desc)
{
	return (desc & 0x0000ffffffff0000UL) | ((desc << 36) & 0x000f000000000000UL);
}

static inline u64 phys_to_ttbr(phys_addr_t pa)
{
	return (pa | (pa >> 46)) & TTBR_BADDR_MASK_52;
}
#endif
