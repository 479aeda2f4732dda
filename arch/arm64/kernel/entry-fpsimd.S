/*
 * The FP/SIMD and SVE register routines: leaf functions that move the
 * registers between the CPU and memory. Only these and the test programs
 * touch V0-V31 and Z/P/FFR; the rest of the kernel is built without them.
 * ZCR_EL1 and FPCR are written only when their value changes: the writes
 * are slow.
 */
#include <asm/assembler.h>

	.text

	.arch_extension fp
	.arch_extension simd
	.arch_extension sve

#define ZCR_EL1 s3_0_c1_c2_0

/* Sets ZCR_EL1.LEN to \vqm1 (vq - 1) unless it holds it already. */
	.macro pfalse_n n
	pfalse	p\n\().b
.endm

/* P0-P15 and FFR zero. */
.macro zero_predicates
	.irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
	pfalse_n \n
	.endr
	wrffr	p0.b
.endm

/* Writes each V register to itself, which zeroes the Z bits above it. */
.macro keep_only_vregs
	.irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	mov_v_self \n
	.endr
.endm

.macro mov_v_self n
	mov	v\n\().16b, v\n\().16b
.endm

/* V0-V31 from the 512 bytes at base. */
.macro load_vregs base
	ldp	q0, q1, [\base, #0]
	ldp	q2, q3, [\base, #32]
	ldp	q4, q5, [\base, #64]
	ldp	q6, q7, [\base, #96]
	ldp	q8, q9, [\base, #128]
	ldp	q10, q11, [\base, #160]
	ldp	q12, q13, [\base, #192]
	ldp	q14, q15, [\base, #224]
	ldp	q16, q17, [\base, #256]
	ldp	q18, q19, [\base, #288]
	ldp	q20, q21, [\base, #320]
	ldp	q22, q23, [\base, #352]
	ldp	q24, q25, [\base, #384]
	ldp	q26, q27, [\base, #416]
	ldp	q28, q29, [\base, #448]
	ldp	q30, q31, [\base, #480]
.endm

.macro	sve_load_vq, vqm1, tmp1, tmp2
	mrs	\tmp1, ZCR_EL1
	bic	\tmp2, \tmp1, #0x1ff
	orr	\tmp2, \tmp2, \vqm1
	cmp	\tmp1, \tmp2
	b.eq	9999f
	msr	ZCR_EL1, \tmp2
	isb
9999:
	.endm

/* FPSR and FPCR from \ptr; FPCR only when it differs. */
	.macro	load_fpsr_fpcr, ptr, tmp1, tmp2
	ldr	w\tmp1, [\ptr]
	msr	fpsr, x\tmp1
	ldr	w\tmp1, [\ptr, #4]
	mrs	x\tmp2, fpcr
	cmp	x\tmp1, x\tmp2
	b.eq	9998f
	msr	fpcr, x\tmp1
9998:
	.endm

/* x0 = state: Q0-Q31 at 0-0x1ff, then FPSR and FPCR as words. */
SYM_FUNC_START(fpsimd_save_state)
	stp	q0, q1, [x0, #0]
	stp	q2, q3, [x0, #32]
	stp	q4, q5, [x0, #64]
	stp	q6, q7, [x0, #96]
	stp	q8, q9, [x0, #128]
	stp	q10, q11, [x0, #160]
	stp	q12, q13, [x0, #192]
	stp	q14, q15, [x0, #224]
	stp	q16, q17, [x0, #256]
	stp	q18, q19, [x0, #288]
	stp	q20, q21, [x0, #320]
	stp	q22, q23, [x0, #352]
	stp	q24, q25, [x0, #384]
	stp	q26, q27, [x0, #416]
	stp	q28, q29, [x0, #448]
	stp	q30, q31, [x0, #480]
	mrs	x8, fpsr
	str	w8, [x0, #0x200]
	mrs	x8, fpcr
	str	w8, [x0, #0x204]
	ret
SYM_FUNC_END(fpsimd_save_state)

/* x0 = state */
SYM_FUNC_START(fpsimd_load_state)
	load_vregs x0
	add	x9, x0, #0x200
	load_fpsr_fpcr x9, 8, 10
	ret
SYM_FUNC_END(fpsimd_load_state)

/*
 * x0 = pointer to FFR's slot (the buffer + 544 x vq), x1 = where FPSR and
 * FPCR go. Z0-Z31 lie 34 vector lengths below it, P0-P15 16 predicate
 * lengths below it. FFR is read through P0, which is put back afterwards.
 */
SYM_FUNC_START(sve_save_state)
	str	z0, [x0, #-34, mul vl]
	str	z1, [x0, #-33, mul vl]
	str	z2, [x0, #-32, mul vl]
	str	z3, [x0, #-31, mul vl]
	str	z4, [x0, #-30, mul vl]
	str	z5, [x0, #-29, mul vl]
	str	z6, [x0, #-28, mul vl]
	str	z7, [x0, #-27, mul vl]
	str	z8, [x0, #-26, mul vl]
	str	z9, [x0, #-25, mul vl]
	str	z10, [x0, #-24, mul vl]
	str	z11, [x0, #-23, mul vl]
	str	z12, [x0, #-22, mul vl]
	str	z13, [x0, #-21, mul vl]
	str	z14, [x0, #-20, mul vl]
	str	z15, [x0, #-19, mul vl]
	str	z16, [x0, #-18, mul vl]
	str	z17, [x0, #-17, mul vl]
	str	z18, [x0, #-16, mul vl]
	str	z19, [x0, #-15, mul vl]
	str	z20, [x0, #-14, mul vl]
	str	z21, [x0, #-13, mul vl]
	str	z22, [x0, #-12, mul vl]
	str	z23, [x0, #-11, mul vl]
	str	z24, [x0, #-10, mul vl]
	str	z25, [x0, #-9, mul vl]
	str	z26, [x0, #-8, mul vl]
	str	z27, [x0, #-7, mul vl]
	str	z28, [x0, #-6, mul vl]
	str	z29, [x0, #-5, mul vl]
	str	z30, [x0, #-4, mul vl]
	str	z31, [x0, #-3, mul vl]
	str	p0, [x0, #-16, mul vl]
	str	p1, [x0, #-15, mul vl]
	str	p2, [x0, #-14, mul vl]
	str	p3, [x0, #-13, mul vl]
	str	p4, [x0, #-12, mul vl]
	str	p5, [x0, #-11, mul vl]
	str	p6, [x0, #-10, mul vl]
	str	p7, [x0, #-9, mul vl]
	str	p8, [x0, #-8, mul vl]
	str	p9, [x0, #-7, mul vl]
	str	p10, [x0, #-6, mul vl]
	str	p11, [x0, #-5, mul vl]
	str	p12, [x0, #-4, mul vl]
	str	p13, [x0, #-3, mul vl]
	str	p14, [x0, #-2, mul vl]
	str	p15, [x0, #-1, mul vl]
	rdffr	p0.b
	str	p0, [x0]
	ldr	p0, [x0, #-16, mul vl]
	mrs	x8, fpsr
	str	w8, [x1]
	mrs	x8, fpcr
	str	w8, [x1, #4]
	ret
SYM_FUNC_END(sve_save_state)

/* x0 = pointer to FFR's slot, x1 = FPSR and FPCR, x2 = vq - 1 */
SYM_FUNC_START(sve_load_state)
	sve_load_vq x2, x9, x10
	ldr	z0, [x0, #-34, mul vl]
	ldr	z1, [x0, #-33, mul vl]
	ldr	z2, [x0, #-32, mul vl]
	ldr	z3, [x0, #-31, mul vl]
	ldr	z4, [x0, #-30, mul vl]
	ldr	z5, [x0, #-29, mul vl]
	ldr	z6, [x0, #-28, mul vl]
	ldr	z7, [x0, #-27, mul vl]
	ldr	z8, [x0, #-26, mul vl]
	ldr	z9, [x0, #-25, mul vl]
	ldr	z10, [x0, #-24, mul vl]
	ldr	z11, [x0, #-23, mul vl]
	ldr	z12, [x0, #-22, mul vl]
	ldr	z13, [x0, #-21, mul vl]
	ldr	z14, [x0, #-20, mul vl]
	ldr	z15, [x0, #-19, mul vl]
	ldr	z16, [x0, #-18, mul vl]
	ldr	z17, [x0, #-17, mul vl]
	ldr	z18, [x0, #-16, mul vl]
	ldr	z19, [x0, #-15, mul vl]
	ldr	z20, [x0, #-14, mul vl]
	ldr	z21, [x0, #-13, mul vl]
	ldr	z22, [x0, #-12, mul vl]
	ldr	z23, [x0, #-11, mul vl]
	ldr	z24, [x0, #-10, mul vl]
	ldr	z25, [x0, #-9, mul vl]
	ldr	z26, [x0, #-8, mul vl]
	ldr	z27, [x0, #-7, mul vl]
	ldr	z28, [x0, #-6, mul vl]
	ldr	z29, [x0, #-5, mul vl]
	ldr	z30, [x0, #-4, mul vl]
	ldr	z31, [x0, #-3, mul vl]
	ldr	p0, [x0]
	wrffr	p0.b
	ldr	p0, [x0, #-16, mul vl]
	ldr	p1, [x0, #-15, mul vl]
	ldr	p2, [x0, #-14, mul vl]
	ldr	p3, [x0, #-13, mul vl]
	ldr	p4, [x0, #-12, mul vl]
	ldr	p5, [x0, #-11, mul vl]
	ldr	p6, [x0, #-10, mul vl]
	ldr	p7, [x0, #-9, mul vl]
	ldr	p8, [x0, #-8, mul vl]
	ldr	p9, [x0, #-7, mul vl]
	ldr	p10, [x0, #-6, mul vl]
	ldr	p11, [x0, #-5, mul vl]
	ldr	p12, [x0, #-4, mul vl]
	ldr	p13, [x0, #-3, mul vl]
	ldr	p14, [x0, #-2, mul vl]
	ldr	p15, [x0, #-1, mul vl]
	load_fpsr_fpcr x1, 8, 10
	ret
SYM_FUNC_END(sve_load_state)

/*
 * x0 = FP/SIMD state, x1 = vq - 1: the V registers (a write to one zeroes
 * the rest of its Z register), FPSR, FPCR; P0-P15 and FFR zero.
 */
SYM_FUNC_START(sve_load_from_fpsimd_state)
	sve_load_vq x1, x9, x10
	load_vregs x0
	add	x9, x0, #0x200
	load_fpsr_fpcr x9, 8, 10
	zero_predicates
	ret
SYM_FUNC_END(sve_load_from_fpsimd_state)

/* x0 = vq - 1: keeps V0-V31, zeroes the Z bits above them (if any), P0-P15 and FFR. */
SYM_FUNC_START(sve_flush_live)
	cbz	x0, 1f
	keep_only_vregs
1:
	zero_predicates
	ret
SYM_FUNC_END(sve_flush_live)

/* The current vector length in bytes. */
SYM_FUNC_START(sve_get_vl)
	rdvl	x0, #1
	ret
SYM_FUNC_END(sve_get_vl)

/* x0 = vq - 1 */
SYM_FUNC_START(sve_set_vq)
	sve_load_vq x0, x1, x2
	ret
SYM_FUNC_END(sve_set_vq)
