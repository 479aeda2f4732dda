/*
 * Cache maintenance by virtual address range, instruction-cache coherency
 * for pages that become executable, and persistent-memory write-back.
 */
#pragma once

/*
 * Buffers of non-coherent devices are aligned to this, so that no other
 * data shares a cache line that maintenance discards.
 */
#define ARCH_DMA_MINALIGN 128

/* DMA directions as the range routines take them. */
#define CACHE_DMA_TO_DEVICE 1
#define CACHE_DMA_FROM_DEVICE 2

#ifndef __ASSEMBLY__
#include <asm/cpufeature.h>
#include <asm/sysreg.h>
#include <tovek/types.h>

struct page;
struct vm_area_struct;

/* CTR_EL0 fields: each size is 4 << the field, in bytes. */
#define CTR_IMINLINE_SHIFT 0
#define CTR_DMINLINE_SHIFT 16
#define CTR_CWG_SHIFT 24
#define CTR_FIELD_MASK 0xfUL

static inline unsigned int ctr_dcache_line_bytes(u64 ctr)
{
	return 4U << ((ctr >> CTR_DMINLINE_SHIFT) & CTR_FIELD_MASK);
}

static inline unsigned int ctr_icache_line_bytes(u64 ctr)
{
	return 4U << ((ctr >> CTR_IMINLINE_SHIFT) & CTR_FIELD_MASK);
}

/* The writeback granule in bytes, 0 when the CPU does not say. */
static inline unsigned int ctr_cwg_bytes(u64 ctr)
{
	unsigned int cwg = (ctr >> CTR_CWG_SHIFT) & CTR_FIELD_MASK;

	return cwg ? 4U << cwg : 0;
}

/*
 * This CPU's CTR_EL0. On a system whose CPUs differ ("Mismatched cache
 * type", ARM64_WORKAROUND_MISMATCHED_CTR) the line sizes to use are the
 * sanitised system-wide value instead, which nothing here reads yet; on a
 * uniform system the two are the same.
 */
static inline u64 read_cpuid_cachetype(void)
{
	return read_sysreg(ctr_el0);
}

/* Bit 0: the instruction cache can alias; bit 1: it is VMID-tagged PIPT. */
#define ICACHEF_ALIASING 0
#define ICACHEF_VPIPT 1

extern "C" {
extern unsigned long __icache_flags;

/* User-capable: 0, or -EFAULT when an address in the range faults. */
int __flush_icache_range(unsigned long start, unsigned long end);
int __flush_cache_user_range(unsigned long start, unsigned long end);
int invalidate_icache_range(unsigned long start, unsigned long end);

void __flush_dcache_area(void *addr, size_t size);
void __clean_dcache_area_pou(void *addr, size_t size);
void __clean_dcache_area_poc(void *addr, size_t size);
void __clean_dcache_area_pop(void *addr, size_t size);
void __inval_dcache_area(void *addr, size_t size);
void __dma_flush_area(const void *addr, size_t size);
void __dma_map_area(const void *addr, size_t size, int dir);
void __dma_unmap_area(const void *addr, size_t size, int dir);

void flush_dcache_page(struct page *page);
void __sync_icache_dcache(u64 pte);
void sync_icache_aliases(void *kaddr, unsigned long len);
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr,
		       void *dst, const void *src, unsigned long len);

/* Pages user space maps; vaddr is the user address (unused: no aliasing D-cache). */
void __cpu_copy_user_page(void *kto, const void *kfrom, unsigned long vaddr);
void __cpu_clear_user_page(void *kaddr, unsigned long vaddr);

void arch_wb_cache_pmem(void *addr, size_t size);
void arch_invalidate_pmem(void *addr, size_t size);
}

static inline bool icache_is_aliasing(void)
{
	return __icache_flags & (1UL << ICACHEF_ALIASING);
}

/* Every line of every I-cache in the inner-shareable domain. */
static inline void __flush_icache_all(void)
{
	if (!cpus_have_const_cap(ARM64_FEAT_CACHE_DIC))
		asm volatile("ic ialluis" : : : "memory");
	dsb(ish);
}

#endif
