/*
 * User-mode programs for the trap tests. Each ends with BRK #9, so a
 * task that gets there ends with SIGTRAP at that BRK.
 */
	.section .rodata.traps_el0_programs, "a"
	.balign	4

/* An instruction only a hook knows. */
	.globl	traps_el0_udf_start, traps_el0_udf_end
traps_el0_udf_start:
	udf	#0x77
	brk	#0x9
traps_el0_udf_end:

/* A BRK that only a user break hook handles. */
	.globl	traps_el0_brk_start, traps_el0_brk_end
traps_el0_brk_start:
	brk	#0x5
	brk	#0x9
traps_el0_brk_end:

/* WFI, trapped and skipped. */
	.globl	traps_el0_wfi_start, traps_el0_wfi_end
traps_el0_wfi_start:
	wfi
	brk	#0x9
traps_el0_wfi_end:

/*
 * Trapped register reads, one of them into XZR; x0-x2 and SP are then
 * stored at SP.
 */
	.globl	traps_el0_mrs_start, traps_el0_mrs_end
traps_el0_mrs_start:
	mrs	x0, ctr_el0
	mrs	x1, cntfrq_el0
	mrs	x2, cntvct_el0
	mrs	xzr, cntvct_el0
	mov	x3, sp
	stp	x0, x1, [sp]
	stp	x2, x3, [sp, #16]
	brk	#0x9
traps_el0_mrs_end:

/* Cache maintenance by VA on the address in x1. */
	.globl	traps_el0_cache_start, traps_el0_cache_end
traps_el0_cache_start:
	dc	cvau, x1
	dc	cvac, x1
	dc	civac, x1
	ic	ivau, x1
	brk	#0x9
traps_el0_cache_end:

/* A branch to x1. */
	.globl	traps_el0_branch_start, traps_el0_branch_end
traps_el0_branch_start:
	br	x1
traps_el0_branch_end:
