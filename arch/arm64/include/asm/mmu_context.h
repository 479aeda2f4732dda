/* Switching a CPU's user-half translation tables and address-space identifiers. */
#pragma once

#include <asm/boot.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>

extern "C" {
extern unsigned long empty_zero_page[];

/* ASID allocator, set up at boot and sized once the capabilities are final. */
extern u32 asid_bits;
int asids_init(void);
int asids_update_limit(void);
u32 get_cpu_asid_bits(void);
void verify_cpu_asid_bits(void);

/* Makes mm this CPU's user address space, with an ASID of the current generation. */
void check_and_switch_context(struct mm_struct *mm, unsigned int cpu);
void cpu_do_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm);
void post_ttbr_update_workaround(void);

/*
 * The scheduler's hooks, called with preemption disabled: a switch to a
 * task with an address space of its own, and a switch to a kernel thread
 * that borrows mm. Every count a switch takes on an address space is
 * given back when the CPU switches away or goes lazy as idle.
 */
void switch_user_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *task);
void enter_lazy_mm(struct mm_struct *mm, struct task_struct *task);
}

/* TTBR0 at the empty table: no user translation can be walked. */
static inline void install_reserved_ttbr0(void)
{
	write_sysreg(phys_to_ttbr(__pa_symbol(empty_zero_page)), ttbr0_el1);
	isb();
}

/*
 * The identity map is only needed to turn the MMU on: point TTBR0 at the
 * empty table, give T0SZ back the kernel's VA size if the identity map
 * needed a larger one, and reinstall the task's own address space.
 */
static inline void cpu_uninstall_idmap(void)
{
	struct mm_struct *mm = current->active_mm;

	install_reserved_ttbr0();
	tlb_flush_local_everything();
	if (idmap_t0sz != TCR_T0SZ_DEFAULT) {
		u64 tcr = read_sysreg(tcr_el1);
		tcr = (tcr & ~static_cast<u64>(TCR_T0SZ_MASK)) | (64 - vabits_actual);
		write_sysreg(tcr, tcr_el1);
		isb();
	}
	if (mm && mm != &init_mm)
		check_and_switch_context(mm, smp_processor_id());
}
