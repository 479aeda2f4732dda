/* Assembly macros that move V0-V31 between the CPU and memory. */
#pragma once

#ifndef __ASSEMBLY__
#error "fpsimd_macros.h is for assembly sources only"
#endif

/* \op (stp or ldp) on Q0-Q31 and the 512 bytes at \base, a pair at a time. */
	.macro	fpsimd_vreg_pairs, op, base
	\op	q0, q1, [\base, #0]
	\op	q2, q3, [\base, #32]
	\op	q4, q5, [\base, #64]
	\op	q6, q7, [\base, #96]
	\op	q8, q9, [\base, #128]
	\op	q10, q11, [\base, #160]
	\op	q12, q13, [\base, #192]
	\op	q14, q15, [\base, #224]
	\op	q16, q17, [\base, #256]
	\op	q18, q19, [\base, #288]
	\op	q20, q21, [\base, #320]
	\op	q22, q23, [\base, #352]
	\op	q24, q25, [\base, #384]
	\op	q26, q27, [\base, #416]
	\op	q28, q29, [\base, #448]
	\op	q30, q31, [\base, #480]
	.endm

	.macro	fpsimd_save_vregs, base
	fpsimd_vreg_pairs stp, \base
	.endm

	.macro	fpsimd_load_vregs, base
	fpsimd_vreg_pairs ldp, \base
	.endm
