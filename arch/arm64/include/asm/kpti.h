/*
 * Kernel page-table isolation: whether the kernel unmaps itself while
 * user space runs, and the switch of its mappings to non-global ones.
 */
#pragma once

#include <tovek/types.h>

extern "C" {
/* 0: decided by the hardware; > 0 forced on; < 0 forced off. */
extern int __kpti_forced;
/* No CPU seen so far can leak kernel memory to user space by speculation. */
extern bool __meltdown_safe;
/* The remapping's rendezvous counter, in the identity-mapped text. */
extern u32 __idmap_kpti_flag;

/* KASLR moved the kernel, so isolation is worth its cost (and possible). */
bool kaslr_requires_kpti(void);

/*
 * Runs from the identity map with interrupts masked: CPU 0 marks every
 * valid entry under pgd_phys non-global with its MMU off while the
 * others wait on an empty TTBR1.
 */
void idmap_kpti_install_ng_mappings(int cpu, int num_cpus, phys_addr_t pgd_phys);
}
