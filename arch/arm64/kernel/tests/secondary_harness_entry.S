/*
 * Where a test's secondary CPU starts: PSCI enters it at
 * ktest_secondary_entry with the MMU off and x0 = the physical address of
 * its boot record. It takes the boot CPU's road (exception level, MMU
 * set-up) but turns the MMU on with the table TTBR1 holds on the boot CPU
 * now, then continues at the kernel's address in ktest_secondary_main.
 */
#include <asm/assembler.h>

/* struct ktest_secondary_boot, checked in secondary_harness.cpp */
#define KSB_TTBR1_TABLE 0
#define KSB_SELF 8
#define KSB_STACK_TOP 16
#define KSB_TASK 24

	.section ".idmap.text", "ax"

/*
 * Until __enable_mmu returns this runs at its physical address; after
 * that only the identity map covers it, so it must stay in .idmap.text.
 * x19 and x20 survive the set-up calls (they use x0-x10 only).
 */
SYM_FUNC_START(ktest_secondary_entry)
	mov	x19, x0
	bl	el2_setup			// w0 = boot mode
	bl	set_cpu_boot_mode_flag
	bl	__cpu_setup			// x0 = SCTLR_EL1 for the MMU switch
	// The record was cleaned to memory: these loads bypass the caches.
	ldr	x1, [x19, #KSB_TTBR1_TABLE]
	ldr	x20, [x19, #KSB_SELF]
	bl	__enable_mmu
	ldr	x8, =ktest_secondary_switched
	br	x8
SYM_FUNC_END(ktest_secondary_entry)
	.ltorg

	.text
/* x20 = the boot record's kernel address */
SYM_FUNC_START_LOCAL(ktest_secondary_switched)
	adr_l	x5, vectors
	msr	vbar_el1, x5
	isb
	ldr	x1, [x20, #KSB_STACK_TOP]
	mov	sp, x1
	ldr	x2, [x20, #KSB_TASK]
	msr	sp_el0, x2
	// Per-CPU offset 0: not yet a possible CPU, it uses the image's own copy.
	msr	tpidr_el1, xzr
	mov	x29, #0
	mov	x30, #0
	mov	x0, x20
	b	ktest_secondary_main
SYM_FUNC_END(ktest_secondary_switched)
