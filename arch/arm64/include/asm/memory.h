/* The kernel's virtual layout and the sizes the boot path builds on. */
#pragma once

#include <tovek/const.h>

#define PAGE_SHIFT 16
#define PAGE_SIZE (_AC(1, UL) << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

#define VA_BITS 48
#define PAGE_OFFSET _AC(0xffff000000000000, UL)
/* The linear map ends where the module area and the image begin. */
#define PAGE_END _AC(0xffff800000000000, UL)

/* The image is linked here; KASLR moves it by a 2 MB-aligned displacement. */
#define KIMAGE_VADDR _AC(0xffff800008000000, UL)
#define MODULES_VADDR _AC(0xffff800000000000, UL)
#define MODULES_VSIZE SZ_128M
#define MIN_KIMG_ALIGN SZ_2M
#define SEGMENT_ALIGN SZ_64K

/* Kernel stacks: 64 KB on 128 KB boundaries, so an overflow sets bit 16. */
#define THREAD_SHIFT 16
#define THREAD_SIZE (_AC(1, UL) << THREAD_SHIFT)
#define THREAD_ALIGN (2 * THREAD_SIZE)
/*
 * Room for one stack inside the image: the image may run displaced by
 * 64 KB from its link address, so a stack there is aligned at run time
 * within an area of this size (itself THREAD_SIZE-aligned).
 */
#define STACK_AREA_SIZE (2 * THREAD_SIZE)

#define TSK_STACK 40
/*
 * Where cpu_switch_to finds a task's saved registers (thread.cpu_context,
 * at the record's end): a static assertion in sched.h keeps it true.
 */
#define THREAD_CPU_CONTEXT 2200

#define FIXADDR_TOP _AC(0xffffffdffea00000, UL)

#ifndef __ASSEMBLY__
#include <tovek/types.h>

extern "C" {
extern u64 kimage_vaddr;
extern u64 kimage_voffset;
/* The physical address the first linear-map address maps to (1 GB aligned). */
extern phys_addr_t memstart_addr;
}

#define PHYS_OFFSET (memstart_addr)

/* The lowest physical address the linear map covers; a randomised map may start below 0. */
static inline phys_addr_t linear_map_phys_base(void)
{
	return static_cast<s64>(PHYS_OFFSET) < 0 ? 0 : PHYS_OFFSET;
}

/* Whether a kernel virtual address lies in the linear map. */
static inline bool __is_lm_address(unsigned long addr)
{
	return (addr ^ PAGE_OFFSET) < (PAGE_END - PAGE_OFFSET);
}

/* Linear-map conversions: right for memory the linear map covers. */
static inline phys_addr_t __lm_to_phys(unsigned long addr)
{
	return (addr & ~PAGE_OFFSET) + PHYS_OFFSET;
}

static inline unsigned long __phys_to_lm(phys_addr_t p)
{
	return (p - PHYS_OFFSET) | PAGE_OFFSET;
}

/* Addresses in the kernel image's own mapping. */
#define __pa_symbol(x) ((phys_addr_t)((unsigned long)(x) - kimage_voffset))
#define __va_symbol(p) ((void *)((unsigned long)(p) + kimage_voffset))

/* A linear-map or image address; before paging_init only the image is mapped. */
static inline phys_addr_t __virt_to_phys(unsigned long x)
{
	return __is_lm_address(x) ? __lm_to_phys(x) : x - kimage_voffset;
}

#define __pa(x) __virt_to_phys((unsigned long)(x))
/* The linear-map address of memory: usable once paging_init has built the map. */
#define __va(p) ((void *)__phys_to_lm((phys_addr_t)(p)))

static inline phys_addr_t virt_to_phys(const volatile void *x)
{
	return __pa(x);
}

static inline void *phys_to_virt(phys_addr_t x)
{
	return __va(x);
}

extern "C" {
/* Boot memory set-up: the RAM the kernel uses and what in it is taken. */
void arm64_memblock_init(void);
void bootmem_init(void);
void mem_init(void);
void free_initmem(void);
void free_initrd_mem(unsigned long start, unsigned long end);
int pfn_valid(unsigned long pfn);
extern phys_addr_t arm64_dma32_phys_limit;
extern phys_addr_t memory_limit;
extern void *high_memory;
extern unsigned long max_pfn, max_low_pfn, min_low_pfn;
}

/*
 * The virtual memory map: the page of frame pfn sits at VMEMMAP_START +
 * (pfn - memstart_addr / PAGE_SIZE) * 64.
 */
struct page;
#define VMEMMAP_START _AC(0xffffffdfffe00000, UL)
#define vmemmap (reinterpret_cast<struct page *>(VMEMMAP_START) - (static_cast<s64>(memstart_addr) >> PAGE_SHIFT))
#define pfn_to_page(pfn) (vmemmap + (pfn))
#define page_to_pfn(page) (static_cast<unsigned long>((page) - vmemmap))
#define page_to_phys(page) (static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT)
#define page_to_virt(page) (reinterpret_cast<void *>(__phys_to_lm(page_to_phys(page))))
#define virt_to_page(kaddr) pfn_to_page(__lm_to_phys(reinterpret_cast<unsigned long>(kaddr)) >> PAGE_SHIFT)
#define page_address(page) page_to_virt(page)

/* An address with its top-byte tag removed (kernel addresses keep theirs). */
static inline unsigned long untagged_addr(unsigned long addr)
{
	return (addr & (1UL << 55)) ? addr : addr & ~(0xffUL << 56);
}

/* The THREAD_ALIGN-aligned stack inside an image-resident stack area. */
static inline unsigned long *stack_in_area(void *area)
{
	unsigned long a = reinterpret_cast<unsigned long>(area);
	return reinterpret_cast<unsigned long *>((a + THREAD_ALIGN - 1) & ~(THREAD_ALIGN - 1));
}
#endif
