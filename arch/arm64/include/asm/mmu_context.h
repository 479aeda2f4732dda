/* Switching a CPU's user-half translation tables. */
#pragma once

#include <asm/boot.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>

extern "C" unsigned long empty_zero_page[];

/*
 * The identity map is only needed to turn the MMU on: point TTBR0 at the
 * empty table and give T0SZ back the kernel's VA size if the identity map
 * needed a larger one.
 */
static inline void cpu_uninstall_idmap(void)
{
	write_sysreg(phys_to_ttbr(__pa_symbol(empty_zero_page)), ttbr0_el1);
	isb();
	local_flush_tlb_all();
	if (idmap_t0sz != TCR_T0SZ_DEFAULT) {
		u64 tcr = read_sysreg(tcr_el1);
		tcr = (tcr & ~static_cast<u64>(TCR_T0SZ_MASK)) | (64 - vabits_actual);
		write_sysreg(tcr, tcr_el1);
		isb();
	}
	// PENDING: switch back to the current task's active address space when
	// it is not init_mm (cpu_do_switch_mm); at boot it always is init_mm.
}
