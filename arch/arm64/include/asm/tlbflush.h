/* TLB maintenance for kernel mappings. PENDING: the full TLB interface. */
#pragma once

#include <asm/memory.h>

/* Drop every EL1 translation of this CPU, after earlier table writes. */
static inline void local_flush_tlb_all(void)
{
	asm volatile("dsb nshst\n\ttlbi vmalle1\n\tdsb nsh\n\tisb" : : : "memory");
}

/* Drop the translations of [start, end) on every CPU of the system. */
static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	asm volatile("dsb ishst" : : : "memory");
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE)
		asm volatile("tlbi vaale1is, %0" : : "r"(addr >> 12) : "memory");
	asm volatile("dsb ish\n\tisb" : : : "memory");
}
