/*
 * Translation-table entries as the C code reads and writes them: index
 * helpers, entry predicates and the kernel page-table interface. The
 * upper (pud) and p4d levels are folded into the top level.
 */
#pragma once

#include <asm/barrier.h>
#include <asm/sysreg.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <tovek/compiler.h>
#include <tovek/types.h>

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pte_t;
typedef u64 pmd_t;
typedef u64 pud_t;
typedef u64 pgd_t;

struct mm_struct;
struct vm_area_struct;

/* The kernel virtual layout beyond the linear map and the image. */
#define VMALLOC_START _AC(0xffff800008000000, UL)
#define VMALLOC_END _AC(0xfffffbdfffff0000, UL)
#define PCI_IO_START _AC(0xffffffdffec00000, UL)
#define PCI_IO_SIZE SZ_16M
#define VMEMMAP_SIZE (_AC(128, UL) << 30)
#define VMEMMAP_END (VMEMMAP_START + VMEMMAP_SIZE)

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

/* Bytes of a top-level table: 64 entries. */
#define PGD_SIZE (PTRS_PER_PGD * sizeof(pgd_t))

/*
 * The end of the naturally aligned size-byte block covering addr, or end if
 * that comes first. Comparing one below both copes with a block that ends
 * at the top of the address space (boundary 0).
 */
static inline unsigned long __block_addr_end(unsigned long addr, unsigned long end,
					     unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

/* The end of the entry covering addr, or end if that comes first. */
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	return __block_addr_end(addr, end, PGDIR_SIZE);
}

static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
	return __block_addr_end(addr, end, PMD_SIZE);
}

/* The same for a run of CONT_PMDS or CONT_PTES entries. */
static inline unsigned long pmd_cont_addr_end(unsigned long addr, unsigned long end)
{
	return __block_addr_end(addr, end, CONT_PMD_SIZE);
}

static inline unsigned long pte_cont_addr_end(unsigned long addr, unsigned long end)
{
	return __block_addr_end(addr, end, CONT_PTE_SIZE);
}

/* "Present": valid, or made inaccessible but still describing a page. */
static inline bool pte_present(pte_t pte)
{
	return pte & (PTE_VALID | PTE_PROT_NONE);
}

static inline bool pte_valid(pte_t pte)
{
	return pte & PTE_VALID;
}

/* A valid entry the kernel may be using: the walker must see it at once. */
static inline bool pte_valid_not_user(pte_t pte)
{
	return (pte & (PTE_VALID | PTE_USER)) == PTE_VALID;
}

static inline bool pmd_table(pmd_t pmd)
{
	return (pmd & PMD_TYPE_MASK) == PMD_TYPE_TABLE;
}

/* A top-level entry uses the level-2 table format; blocks are not allowed there. */
static inline bool pgd_table(pgd_t pgd)
{
	return (pgd & PMD_TYPE_MASK) == PMD_TYPE_TABLE;
}

static inline bool pmd_sect(pmd_t pmd)
{
	return (pmd & PMD_TYPE_MASK) == PMD_TYPE_SECT;
}

static inline bool pte_cont(pte_t pte)
{
	return pte & PTE_CONT;
}

/* Dirty in software, or writable by hardware dirty-bit management. */
static inline bool pte_hw_dirty(pte_t pte)
{
	return (pte & PTE_WRITE) && !(pte & PTE_RDONLY);
}

static inline bool pte_dirty(pte_t pte)
{
	return (pte & PTE_DIRTY) || pte_hw_dirty(pte);
}

static inline bool pte_young(pte_t pte)
{
	return pte & PTE_AF;
}

static inline unsigned long pte_pfn(pte_t pte)
{
	return pte_to_phys(pte) >> PAGE_SHIFT;
}

static inline pte_t pfn_pte(unsigned long pfn, u64 prot)
{
	return phys_to_pte(static_cast<phys_addr_t>(pfn) << PAGE_SHIFT) | prot;
}

/* The descriptor bits that are not the output address. */
static inline u64 pte_prot_bits(pte_t pte)
{
	return pte & ~PTE_ADDR_MASK_52;
}

/*
 * A store to a live kernel table entry: a valid kernel entry must be seen
 * by the table walker before the kernel goes on to use it.
 */
static inline void set_pte(pte_t *ptep, pte_t pte)
{
	WRITE_ONCE(*ptep, pte);
	if (pte_valid_not_user(pte)) {
		dsb(ishst);
		isb();
	}
}

/* A top-level entry, through the fixmap when it lies in the read-only swapper_pg_dir. */
void set_pgd(pgd_t *pgdp, pgd_t pgd);

/* Mapping flags of __create_pgd_mapping. */
#define NO_BLOCK_MAPPINGS 1
#define NO_CONT_MAPPINGS 2

/* Returns the physical address of a zeroed table page. */
typedef phys_addr_t (*pgtable_alloc_fn)(int shift);

extern "C" {
extern pgd_t swapper_pg_dir[], idmap_pg_dir[], tramp_pg_dir[], init_pg_dir[], init_pg_end[];
extern bool rodata_enabled, rodata_full;

void __create_pgd_mapping(pgd_t *pgdir, phys_addr_t phys, unsigned long virt, phys_addr_t size,
			  u64 prot, pgtable_alloc_fn pgtable_alloc, int flags);
void create_pgd_mapping(struct mm_struct *mm, phys_addr_t phys, unsigned long virt, phys_addr_t size,
			u64 prot, bool page_mappings_only);
bool pgattr_change_is_safe(u64 old_val, u64 new_val);
phys_addr_t early_pgtable_alloc(int shift);
phys_addr_t __pgd_pgtable_alloc(int shift);
phys_addr_t pgd_pgtable_alloc(int shift);
void set_swapper_pgd(pgd_t *pgdp, pgd_t pgd);
void paging_init(void);
void update_mapping_prot(phys_addr_t phys, unsigned long virt, phys_addr_t size, u64 prot);
void mark_rodata_ro(void);
void mark_linear_text_alias_ro(void);
bool kern_addr_valid(unsigned long addr);
int map_entry_trampoline(void);

int arch_ioremap_pud_supported(void);
int arch_ioremap_pmd_supported(void);
int pmd_set_huge(pmd_t *pmdp, phys_addr_t phys, u64 prot);
int pud_set_huge(pud_t *pudp, phys_addr_t phys, u64 prot);
int pmd_clear_huge(pmd_t *pmdp);
int pud_clear_huge(pud_t *pudp);
int pmd_free_pte_page(pmd_t *pmdp, unsigned long addr);
int pud_free_pmd_page(pud_t *pudp, unsigned long addr);

pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
void pgd_cache_init(void);

/* Grants entry's access flag, write permission and dirty state to the live *ptep. */
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, u64 *ptep,
			  u64 entry, int dirty);
}
