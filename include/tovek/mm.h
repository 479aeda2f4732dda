/*
 * Page-table walks over kernel address ranges: table allocation, applying
 * a function to every last-level entry, and the mmap layout computation.
 * Also the page allocator's set-up and accounting interface.
 * PENDING(vma): the rest of the memory-management interface (user address
 * spaces, faults).
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/gfp.h>
#include <tovek/mm_types.h>
#include <tovek/mmzone.h>
#include <tovek/page-flags.h>
#include <tovek/slab.h>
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

/* The page allocator: boot set-up, accounting of usable RAM, boot hash tables. */
struct vmem_altmap;

extern "C" {
/* Usable RAM pages: what the allocator manages, less what was handed out for good. */
extern atomic_long_t _totalram_pages;
/* Pages no user allocation may take: reserves and high watermarks. */
extern unsigned long totalreserve_pages;
extern int min_free_kbytes;
/* Free pages usable by movable user allocations; set when zonelists are built. */
extern unsigned long vm_total_pages;
extern int policy_zone;
/* The batch of the committed-memory counter, from the amount of RAM and CPUs. */
extern int vm_committed_as_batch;

void free_area_init(unsigned long *max_zone_pfn);
void build_all_zonelists(pg_data_t *pgdat);
void page_alloc_init(void);
void page_alloc_init_late(void);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
void init_mem_debugging_and_hardening(void);
void mem_init_print_info(const char *str);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
void adjust_managed_page_count(struct page *page, long count);
/* Frees the whole pages of [start, end) that boot kept reserved; poison >= 0 fills them. */
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_reserved_page(struct page *page);

#define HASHTAB_EARLY 0x00000001
#define HASHTAB_SMALL 0x00000002
#define HASHTAB_ZERO 0x00000004
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

/* Zeroing pages on allocation or free ("init_on_alloc", "init_on_free"). */
extern bool init_on_alloc;
extern bool init_on_free;

/* Sparse memory sections and the virtual memory map. */
void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn);
int sparse_add_section(int nid, unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
void sparse_remove_section(struct mem_section *ms, unsigned long pfn, unsigned long nr_pages,
			   unsigned long map_offset, struct vmem_altmap *altmap);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
size_t mem_section_usage_size(void);
struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
				       struct vmem_altmap *altmap);
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node);
void *vmemmap_alloc_block(unsigned long size, int node);
void *vmemmap_alloc_block_buf(unsigned long size, int node);
void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end);
/* The architecture's half: back or free a range of the virtual memory map. */
int vmemmap_populate(unsigned long start, unsigned long end, int node, struct vmem_altmap *altmap);
void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap);
void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn);
struct sysinfo;
/* Fills the RAM figures of val (total, free, shared, buffer, high) in pages; mem_unit is PAGE_SIZE. */
void si_meminfo(struct sysinfo *val);
}

static inline unsigned long totalram_pages(void)
{
	return static_cast<unsigned long>(atomic_long_read(&_totalram_pages));
}

/*
 * Whether boot memory has gone to the page allocator: from then on pages
 * come from it and nothing more from memblock.
 */
static inline bool page_allocator_has_memory(void)
{
	return slab_is_available() || totalram_pages() != 0;
}

static inline void totalram_pages_add(long count)
{
	atomic_long_add(count, &_totalram_pages);
}

static inline bool want_init_on_alloc(gfp_t flags)
{
	return init_on_alloc || (flags & __GFP_ZERO);
}

static inline bool want_init_on_free(void)
{
	return init_on_free;
}

/* The smallest order whose block holds size bytes (order 0 for 0 bytes). */
static constexpr unsigned int get_order(unsigned long size)
{
	if (size <= PAGE_SIZE)
		return 0;
	return static_cast<unsigned int>(64 - __builtin_clzl((size - 1) >> PAGE_SHIFT));
}
static_assert(get_order(PAGE_SIZE) == 0 && get_order(PAGE_SIZE + 1) == 1 && get_order(4 * PAGE_SIZE) == 2);

/* A reference on the page, taken on its head page when it is part of a compound page. */
static inline void get_page(struct page *page)
{
	page_ref_inc(compound_head(page));
}

/* Drops a reference taken by get_page or the allocation; the last one frees the page. */
static inline void put_page(struct page *page)
{
	struct page *head = compound_head(page);

	__free_pages(head, compound_order(head));
}

/* The pages a region spans. */
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

extern "C" {
/* Adds npages (negative: removes them) to the counters of a region with these flags. */
void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages);
}

/* User address spaces, each concern in a header of its own. */
#include <tovek/vma.h>
#include <tovek/pgtable.h>
#include <tovek/mm_fault.h>
#include <tovek/mman.h>
