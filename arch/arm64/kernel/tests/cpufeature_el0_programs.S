/* User-mode programs for the ID-register read tests. */

	.section .rodata.cpufeature_el0_programs, "a"
	.balign	4

/*
 * ID register reads EL0 may not make itself: ISAR0, PFR0, MPIDR, MIDR, an
 * unallocated register, and one into XZR with SP read before and after;
 * x0-x6 are stored at SP.
 */
	.globl	cpufeature_el0_mrs_start, cpufeature_el0_mrs_end
cpufeature_el0_mrs_start:
	mrs	x0, s3_0_c0_c6_0
	mrs	x1, s3_0_c0_c4_0
	mrs	x2, s3_0_c0_c0_5
	mrs	x3, s3_0_c0_c0_0
	mrs	x4, s3_0_c0_c7_7
	mov	x5, sp
	mrs	xzr, s3_0_c0_c4_0
	mov	x6, sp
	stp	x0, x1, [sp]
	stp	x2, x3, [sp, #16]
	stp	x4, x5, [sp, #32]
	str	x6, [sp, #48]
	brk	#0x9
cpufeature_el0_mrs_end:

/* ID_PFR0_EL1 (CRm 1): outside the emulated space. */
	.globl	cpufeature_el0_mrs32_start, cpufeature_el0_mrs32_end
cpufeature_el0_mrs32_start:
	mrs	x0, s3_0_c0_c1_0
	brk	#0x9
cpufeature_el0_mrs32_end:
