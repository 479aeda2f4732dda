/*
 * The FP/SIMD and SVE register routines: leaf functions that move the
 * registers between the CPU and memory. Only these and the test programs
 * touch V0-V31 and Z/P/FFR; the rest of the kernel is built without them.
 * ZCR_EL1 and FPCR are written only when their value changes: the writes
 * are slow.
 */
#include <asm/assembler.h>
#include <asm/fpsimd_macros.h>

	.text

	.arch_extension fp
	.arch_extension simd
	.arch_extension sve

#define ZCR_EL1 s3_0_c1_c2_0

/* The register numbers, for .irp. */
#define Z_REGS 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
#define P_REGS 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15

/*
 * An SVE buffer is addressed from FFR's slot: Z\n lies 34 - \n vector
 * lengths below it, P\n 16 - \n predicate lengths below it.
 */
	.macro	z_slot, op, n, base
	\op	z\n, [\base, #(\n - 34), mul vl]
	.endm
	.macro	p_slot, op, n, base
	\op	p\n, [\base, #(\n - 16), mul vl]
	.endm

/*
 * The steps of the loops below: inside a macro an .irp body cannot glue
 * a register number to a suffix, a macro of its own can.
 */
	.macro	pfalse_n, n
	pfalse	p\n\().b
	.endm
	.macro	mov_v_self, n
	mov	v\n\().16b, v\n\().16b
	.endm

/* P0-P15 and FFR zero. */
	.macro	zero_predicates
	.irp	n, P_REGS
	pfalse_n \n
	.endr
	wrffr	p0.b
	.endm

/* Writes each V register to itself, which zeroes the Z bits above it. */
	.macro	keep_only_vregs
	.irp	n, Z_REGS
	mov_v_self \n
	.endr
	.endm

/* Sets ZCR_EL1.LEN to \vqm1 (vq - 1) unless it holds it already. */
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

/* FPSR and FPCR to \ptr, as words. */
	.macro	save_fpsr_fpcr, ptr, tmp
	mrs	x\tmp, fpsr
	str	w\tmp, [\ptr]
	mrs	x\tmp, fpcr
	str	w\tmp, [\ptr, #4]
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
	fpsimd_save_vregs x0
	add	x9, x0, #0x200
	save_fpsr_fpcr x9, 8
	ret
SYM_FUNC_END(fpsimd_save_state)

/* x0 = state */
SYM_FUNC_START(fpsimd_load_state)
	fpsimd_load_vregs x0
	add	x9, x0, #0x200
	load_fpsr_fpcr x9, 8, 10
	ret
SYM_FUNC_END(fpsimd_load_state)

/*
 * x0 = pointer to FFR's slot (the buffer + 544 x vq), x1 = where FPSR and
 * FPCR go. FFR is read through P0, which is put back afterwards.
 */
SYM_FUNC_START(sve_save_state)
	.irp	n, Z_REGS
	z_slot	str, \n, x0
	.endr
	.irp	n, P_REGS
	p_slot	str, \n, x0
	.endr
	rdffr	p0.b
	str	p0, [x0]
	p_slot	ldr, 0, x0
	save_fpsr_fpcr x1, 8
	ret
SYM_FUNC_END(sve_save_state)

/* x0 = pointer to FFR's slot, x1 = FPSR and FPCR, x2 = vq - 1 */
SYM_FUNC_START(sve_load_state)
	sve_load_vq x2, x9, x10
	.irp	n, Z_REGS
	z_slot	ldr, \n, x0
	.endr
	ldr	p0, [x0]
	wrffr	p0.b
	.irp	n, P_REGS
	p_slot	ldr, \n, x0
	.endr
	load_fpsr_fpcr x1, 8, 10
	ret
SYM_FUNC_END(sve_load_state)

/*
 * x0 = FP/SIMD state, x1 = vq - 1: the V registers (a write to one zeroes
 * the rest of its Z register), FPSR, FPCR; P0-P15 and FFR zero.
 */
SYM_FUNC_START(sve_load_from_fpsimd_state)
	sve_load_vq x1, x9, x10
	fpsimd_load_vregs x0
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
