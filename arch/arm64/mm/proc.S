/*
 * Per-CPU translation set-up, run with the MMU off by every CPU that comes
 * up, the TTBR1 switch that must run from the identity map, and the
 * system registers saved and restored across a CPU suspend.
 */
#include <asm/assembler.h>
#include <asm/pgtable-hwdef.h>
#include <asm/suspend.h>
#include <asm/sysreg.h>
#include <asm/sysreg_id.h>

	/*
	 * EL0 gets no access to the PMU or activity-monitor counters, on
	 * CPUs that have them (the registers are undefined otherwise).
	 */
	.macro reset_user_counter_access, tmp
	mrs	\tmp, id_aa64dfr0_el1
	sbfx	\tmp, \tmp, #ID_AA64DFR0_EL1_PMUVER_SHIFT, #4	// PMUVer
	cmp	\tmp, #1
	b.lt	.Lno_pmu\@
	msr	pmuserenr_el0, xzr
.Lno_pmu\@:
	mrs	\tmp, id_aa64pfr0_el1
	ubfx	\tmp, \tmp, #ID_AA64PFR0_EL1_AMU_SHIFT, #4	// activity monitors
	cbz	\tmp, .Lno_amu\@
	msr	SYS_AMUSERENR_EL0, xzr
.Lno_amu\@:
	.endm

	.section ".idmap.text", "ax"

/*
 * Configure MAIR, TCR and the traps for this CPU. Returns in x0 the
 * SCTLR_EL1 value with which the MMU is to be enabled.
 */
SYM_FUNC_START(__cpu_setup)
	tlbi	vmalle1
	dsb	nsh
	mov	x1, #CPACR_EL1_FPEN
	msr	cpacr_el1, x1
	mov	x1, #MDSCR_EL1_TDCC
	msr	mdscr_el1, x1
	isb
	msr	daifclr, #8			// debug exceptions

	reset_user_counter_access x1

	mov_q	x5, MAIR_EL1_INIT
	msr	mair_el1, x5

	mov_q	x10, TCR_EL1_INIT
	mrs	x9, midr_el1
	bic	x9, x9, #MIDR_A64FX_IGNORED
	mov_q	x8, MIDR_A64FX
	cmp	x9, x8
	b.ne	1f
	bic	x10, x10, #TCR_NFD0
	bic	x10, x10, #TCR_NFD1
1:	ldr_l	x9, idmap_t0sz
	bfi	x10, x9, #0, #6			// TCR_EL1.T0SZ, bits 5:0

	mrs	x5, id_aa64mmfr0_el1
	ubfx	x5, x5, #ID_AA64MMFR0_EL1_PARANGE_SHIFT, #3	// PARange
	// TCR_EL1.IPS takes PARange's encoding; values above 52 bits are clamped.
	mov	x6, #TCR_IPS_MAX
	cmp	x5, x6
	csel	x5, x6, x5, hi
	bfi	x10, x5, #TCR_IPS_SHIFT, #3

	mrs	x9, id_aa64mmfr1_el1
	and	x9, x9, #0xf			// HAFDBS
	cbz	x9, 2f
	orr	x10, x10, #TCR_HA		// hardware Access flag updates: TCR_EL1.HA
2:	msr	tcr_el1, x10

	mov_q	x0, INIT_SCTLR_EL1_MMU_ON
	ret
SYM_FUNC_END(__cpu_setup)

/*
 * Switch TTBR1 to x0. Runs from the identity map, with TTBR1 pointing at
 * an empty table in between, so no walk can use stale kernel entries.
 */
SYM_FUNC_START(idmap_cpu_replace_ttbr1)
	mrs	x2, daif
	msr	daifset, #0xf
	adrp	x1, empty_zero_page
	phys_to_ttbr x1, x1
	msr	ttbr1_el1, x1
	isb
	tlbi	vmalle1
	dsb	nsh
	isb
	msr	ttbr1_el1, x0
	isb
	msr	daif, x2
	ret
SYM_FUNC_END(idmap_cpu_replace_ttbr1)

	.text

/*
 * Save the registers a CPU loses in a deep sleep, x0 = cpu_suspend_ctx,
 * in the order of its ctx_regs.
 */
SYM_FUNC_START(cpu_do_suspend)
	mrs	x2, tpidr_el0
	mrs	x3, tpidrro_el0
	mrs	x4, contextidr_el1
	mrs	x5, osdlr_el1
	mrs	x6, cpacr_el1
	mrs	x7, tcr_el1
	mrs	x8, vbar_el1
	mrs	x9, mdscr_el1
	mrs	x10, oslsr_el1
	mrs	x11, sctlr_el1
	mrs	x12, tpidr_el1
	mrs	x13, sp_el0
	stp	x2, x3, [x0, #CPU_CTX_TPIDR_EL0]
	stp	x4, x5, [x0, #CPU_CTX_CONTEXTIDR_EL1]
	stp	x6, x7, [x0, #CPU_CTX_CPACR_EL1]
	stp	x8, x9, [x0, #CPU_CTX_VBAR_EL1]
	stp	x10, x11, [x0, #CPU_CTX_OSLSR_EL1]
	stp	x12, x13, [x0, #CPU_CTX_TPIDR_EL1]
	ret
SYM_FUNC_END(cpu_do_suspend)

/*
 * Restore them, x0 = cpu_suspend_ctx. T0SZ stays as the live TCR has it:
 * the caller may have installed a table that needs another size.
 */
SYM_FUNC_START(cpu_do_resume)
	ldp	x2, x3, [x0, #CPU_CTX_TPIDR_EL0]
	ldp	x4, x5, [x0, #CPU_CTX_CONTEXTIDR_EL1]
	ldp	x6, x8, [x0, #CPU_CTX_CPACR_EL1]
	ldp	x9, x10, [x0, #CPU_CTX_VBAR_EL1]
	ldp	x11, x12, [x0, #CPU_CTX_OSLSR_EL1]
	ldp	x13, x14, [x0, #CPU_CTX_TPIDR_EL1]
	msr	tpidr_el0, x2
	msr	tpidrro_el0, x3
	msr	contextidr_el1, x4
	msr	cpacr_el1, x6

	mrs	x7, tcr_el1
	bfi	x8, x7, #0, #6			// live T0SZ
	msr	tcr_el1, x8
	msr	vbar_el1, x9

	// No debug exception may be taken while MDSCR is half restored.
	msr	daifset, #0xf
	msr	mdscr_el1, x10

	msr	sctlr_el1, x12
	msr	tpidr_el1, x13
	msr	sp_el0, x14
	msr	osdlr_el1, x5
	ubfx	x11, x11, #1, #1		// OSLSR_EL1.OSLK
	msr	oslar_el1, x11

	reset_user_counter_access x1
	isb
	ret
SYM_FUNC_END(cpu_do_resume)
