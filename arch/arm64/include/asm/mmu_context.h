/* Switching a CPU's translation tables (user half, identity map, kernel half) and ASIDs. */
#pragma once

#include <asm/boot.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/bug.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>

extern "C" {
extern unsigned long empty_zero_page[];
/* Runs from the identity map: called at its physical address. */
void idmap_cpu_replace_ttbr1(u64 ttbr1);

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

/* TTBR bit 0: the walk may share TLB entries with other CPUs. */
static constexpr u64 TTBR_CNP_BIT = 1;

/* The size of the TTBR0 (user or identity-map) address space, as TCR_EL1.T0SZ. */
static inline void cpu_set_t0sz(u64 t0sz)
{
	u64 tcr = read_sysreg(tcr_el1);
	tcr = (tcr & ~static_cast<u64>(TCR_T0SZ_MASK)) | t0sz;
	write_sysreg(tcr, tcr_el1);
	isb();
}

/* TTBR0 at the identity map, so that code can run at its physical address. */
static inline void cpu_install_idmap(void)
{
	install_reserved_ttbr0();
	tlb_flush_local_everything();
	if (idmap_t0sz != TCR_T0SZ_DEFAULT)
		cpu_set_t0sz(idmap_t0sz);
	// ASID 0: the identity map is global.
	write_sysreg(phys_to_ttbr(__pa_symbol(idmap_pg_dir)), ttbr0_el1);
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
	if (idmap_t0sz != TCR_T0SZ_DEFAULT)
		cpu_set_t0sz(64 - vabits_actual);
	if (mm && mm != &init_mm)
		check_and_switch_context(mm, smp_processor_id());
}

/*
 * TTBR1 cannot be changed in place while the kernel runs from it: the
 * switch runs from the identity map, through an empty table.
 */
static inline void cpu_replace_ttbr1(pgd_t *pgdp)
{
	u64 ttbr1 = phys_to_ttbr(__pa_symbol(pgdp));

	// Only swapper_pg_dir is the same table on every CPU.
	if (system_supports_cnp() && !WARN_ON(pgdp != swapper_pg_dir))
		ttbr1 |= TTBR_CNP_BIT;

	auto replace = reinterpret_cast<void (*)(u64)>(__pa_symbol(idmap_cpu_replace_ttbr1));
	cpu_install_idmap();
	replace(ttbr1);
	cpu_uninstall_idmap();
}
