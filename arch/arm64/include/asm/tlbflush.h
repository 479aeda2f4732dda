/* TLB maintenance for kernel mappings. PENDING: the full TLB interface. */
#pragma once

#include <asm/memory.h>

/* Drop every EL1 translation of this CPU, after earlier table writes. */
static inline void local_flush_tlb_all(void)
{
	asm volatile("dsb nshst\n\ttlbi vmalle1\n\tdsb nsh\n\tisb" : : : "memory");
}

/*
 * The TLBI operand for a virtual address: VA[55:12] in bits 43:0. The bits
 * above must be cleared: a kernel address would otherwise fill the
 * level hint, and a CPU that honours it would skip block mappings.
 */
static inline unsigned long __tlbi_vaddr(unsigned long addr)
{
	return (addr >> 12) & ((1UL << 44) - 1);
}

/* Drop the translations of [start, end) on every CPU of the system. */
static inline void tlb_flush_kernel_range(unsigned long start, unsigned long end)
{
	asm volatile("dsb ishst" : : : "memory");
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		asm volatile("tlbi vaale1is, %0" : : "r"(__tlbi_vaddr(addr)) : "memory");
	asm volatile("dsb ish\n\tisb" : : : "memory");
}
