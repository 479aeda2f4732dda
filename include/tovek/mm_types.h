/*
 * Address spaces, their regions and page descriptors, as far as the
 * architecture and boot code need them.
 * PENDING: the full mm_struct and vm_area_struct (process address spaces)
 * and the full page descriptor (page allocator).
 */
#pragma once

#include <tovek/types.h>
#include <asm/mmu.h>

#define NR_CPUS 4096

typedef u64 pgdval_t;

struct mm_struct {
	pgdval_t *pgd;
	unsigned long start_code, end_code, start_data, end_data, brk;
	/* The CPUs that may hold stale TLB entries of this address space. */
	unsigned long cpu_bitmap[NR_CPUS / 64];
	mm_context_t context;
	unsigned long mmap_base;
};

static inline unsigned long *mm_cpumask_bits(struct mm_struct *mm)
{
	return mm->cpu_bitmap;
}

/* A region of an address space. */
struct vm_area_struct {
	struct mm_struct *vm_mm;
	unsigned long vm_start, vm_end;
	unsigned long vm_flags;
};

#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL

/* One per 64 KB frame, in the virtual memory map. */
struct page {
	unsigned long flags;
	unsigned long reserved_[7];
};
static_assert(sizeof(struct page) == 64, "the virtual memory map holds 64 bytes a frame");

/* Set once the instruction cache is coherent with the page's contents. */
#define PG_arch_1 10

extern "C" {
extern struct mm_struct init_mm;
}
