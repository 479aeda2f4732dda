/*
 * User-mode programs of the FP/SIMD tests, and a kernel routine that
 * overwrites every V register (a stand-in for code built for user space).
 * The yield is UDF #0xf5f5, which the tests' undefined-instruction hook
 * answers by letting other tasks run.
 */
#include <asm/assembler.h>

	.arch_extension fp
	.arch_extension simd
	.arch_extension sve

#define FPSIMD_TEST_YIELD .inst 0x0000f5f5

/* V\i = { x10 + \i, ~(x10 + \i) } */
	.macro	fill_vregs
	add	x9, x10, #0
	fmov	d0, x9
	mvn	x9, x9
	mov	v0.d[1], x9
	add	x9, x10, #1
	fmov	d1, x9
	mvn	x9, x9
	mov	v1.d[1], x9
	add	x9, x10, #2
	fmov	d2, x9
	mvn	x9, x9
	mov	v2.d[1], x9
	add	x9, x10, #3
	fmov	d3, x9
	mvn	x9, x9
	mov	v3.d[1], x9
	add	x9, x10, #4
	fmov	d4, x9
	mvn	x9, x9
	mov	v4.d[1], x9
	add	x9, x10, #5
	fmov	d5, x9
	mvn	x9, x9
	mov	v5.d[1], x9
	add	x9, x10, #6
	fmov	d6, x9
	mvn	x9, x9
	mov	v6.d[1], x9
	add	x9, x10, #7
	fmov	d7, x9
	mvn	x9, x9
	mov	v7.d[1], x9
	add	x9, x10, #8
	fmov	d8, x9
	mvn	x9, x9
	mov	v8.d[1], x9
	add	x9, x10, #9
	fmov	d9, x9
	mvn	x9, x9
	mov	v9.d[1], x9
	add	x9, x10, #10
	fmov	d10, x9
	mvn	x9, x9
	mov	v10.d[1], x9
	add	x9, x10, #11
	fmov	d11, x9
	mvn	x9, x9
	mov	v11.d[1], x9
	add	x9, x10, #12
	fmov	d12, x9
	mvn	x9, x9
	mov	v12.d[1], x9
	add	x9, x10, #13
	fmov	d13, x9
	mvn	x9, x9
	mov	v13.d[1], x9
	add	x9, x10, #14
	fmov	d14, x9
	mvn	x9, x9
	mov	v14.d[1], x9
	add	x9, x10, #15
	fmov	d15, x9
	mvn	x9, x9
	mov	v15.d[1], x9
	add	x9, x10, #16
	fmov	d16, x9
	mvn	x9, x9
	mov	v16.d[1], x9
	add	x9, x10, #17
	fmov	d17, x9
	mvn	x9, x9
	mov	v17.d[1], x9
	add	x9, x10, #18
	fmov	d18, x9
	mvn	x9, x9
	mov	v18.d[1], x9
	add	x9, x10, #19
	fmov	d19, x9
	mvn	x9, x9
	mov	v19.d[1], x9
	add	x9, x10, #20
	fmov	d20, x9
	mvn	x9, x9
	mov	v20.d[1], x9
	add	x9, x10, #21
	fmov	d21, x9
	mvn	x9, x9
	mov	v21.d[1], x9
	add	x9, x10, #22
	fmov	d22, x9
	mvn	x9, x9
	mov	v22.d[1], x9
	add	x9, x10, #23
	fmov	d23, x9
	mvn	x9, x9
	mov	v23.d[1], x9
	add	x9, x10, #24
	fmov	d24, x9
	mvn	x9, x9
	mov	v24.d[1], x9
	add	x9, x10, #25
	fmov	d25, x9
	mvn	x9, x9
	mov	v25.d[1], x9
	add	x9, x10, #26
	fmov	d26, x9
	mvn	x9, x9
	mov	v26.d[1], x9
	add	x9, x10, #27
	fmov	d27, x9
	mvn	x9, x9
	mov	v27.d[1], x9
	add	x9, x10, #28
	fmov	d28, x9
	mvn	x9, x9
	mov	v28.d[1], x9
	add	x9, x10, #29
	fmov	d29, x9
	mvn	x9, x9
	mov	v29.d[1], x9
	add	x9, x10, #30
	fmov	d30, x9
	mvn	x9, x9
	mov	v30.d[1], x9
	add	x9, x10, #31
	fmov	d31, x9
	mvn	x9, x9
	mov	v31.d[1], x9
	.endm

/* x20 += the number of halves of V0-V31 that differ from fill_vregs' pattern */
	.macro	count_vreg_errors
	add	x9, x10, #0
	fmov	x11, d0
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v0.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #1
	fmov	x11, d1
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v1.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #2
	fmov	x11, d2
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v2.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #3
	fmov	x11, d3
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v3.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #4
	fmov	x11, d4
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v4.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #5
	fmov	x11, d5
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v5.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #6
	fmov	x11, d6
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v6.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #7
	fmov	x11, d7
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v7.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #8
	fmov	x11, d8
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v8.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #9
	fmov	x11, d9
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v9.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #10
	fmov	x11, d10
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v10.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #11
	fmov	x11, d11
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v11.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #12
	fmov	x11, d12
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v12.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #13
	fmov	x11, d13
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v13.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #14
	fmov	x11, d14
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v14.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #15
	fmov	x11, d15
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v15.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #16
	fmov	x11, d16
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v16.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #17
	fmov	x11, d17
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v17.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #18
	fmov	x11, d18
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v18.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #19
	fmov	x11, d19
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v19.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #20
	fmov	x11, d20
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v20.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #21
	fmov	x11, d21
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v21.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #22
	fmov	x11, d22
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v22.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #23
	fmov	x11, d23
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v23.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #24
	fmov	x11, d24
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v24.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #25
	fmov	x11, d25
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v25.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #26
	fmov	x11, d26
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v26.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #27
	fmov	x11, d27
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v27.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #28
	fmov	x11, d28
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v28.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #29
	fmov	x11, d29
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v29.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #30
	fmov	x11, d30
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v30.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	add	x9, x10, #31
	fmov	x11, d31
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v31.d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	.endm

	.section .rodata.el0_programs, "a"
	.balign	4

/*
 * x0 = seed, x1 = rounds, x2 = result slot. Each round fills V0-V31 and
 * FPSR with a pattern of its own, yields, and counts what changed. The
 * slot gets the rounds done and the error count; BRK ends the task.
 */
	.globl	fpsimd_switch_prog_start, fpsimd_switch_prog_end
fpsimd_switch_prog_start:
	mov	x19, #0
	mov	x20, #0
1:	lsl	x10, x0, #32
	add	x10, x10, x19, lsl #8
	fill_vregs
	and	x12, x19, #0x1f
	msr	fpsr, x12
	FPSIMD_TEST_YIELD
	count_vreg_errors
	mrs	x11, fpsr
	and	x11, x11, #0x1f
	cmp	x11, x12
	cinc	x20, x20, ne
	add	x19, x19, #1
	cmp	x19, x1
	b.lo	1b
	stp	x19, x20, [x2]
	brk	#0
fpsimd_switch_prog_end:

/*
 * x10 = pattern, x2 = where V0-V31 go: fills them, yields once, stores
 * what they hold afterwards.
 */
	.globl	fpsimd_yield_once_prog_start, fpsimd_yield_once_prog_end
fpsimd_yield_once_prog_start:
	fill_vregs
	FPSIMD_TEST_YIELD
	stp	q0, q1, [x2, #0]
	stp	q2, q3, [x2, #32]
	stp	q4, q5, [x2, #64]
	stp	q6, q7, [x2, #96]
	stp	q8, q9, [x2, #128]
	stp	q10, q11, [x2, #160]
	stp	q12, q13, [x2, #192]
	stp	q14, q15, [x2, #224]
	stp	q16, q17, [x2, #256]
	stp	q18, q19, [x2, #288]
	stp	q20, q21, [x2, #320]
	stp	q22, q23, [x2, #352]
	stp	q24, q25, [x2, #384]
	stp	q26, q27, [x2, #416]
	stp	q28, q29, [x2, #448]
	stp	q30, q31, [x2, #480]
	brk	#0
fpsimd_yield_once_prog_end:

/*
 * x2 = results. V1 gets a pattern, the first SVE instruction sets every
 * byte of Z0 (it traps first), a system call follows; then V0 and V1 are
 * stored at 0 and 16, the vector length (the next SVE instruction, which
 * traps again) at 32, Z0 at 64 and Z1 at 64 + 256.
 */
	.globl	fpsimd_sve_syscall_prog_start, fpsimd_sve_syscall_prog_end
fpsimd_sve_syscall_prog_start:
	movz	x9, #0x1111
	movz	x10, #0x2222
	fmov	d1, x9
	mov	v1.d[1], x10
	dup	z0.b, #0x5a
	mov	x8, #124
	svc	#0
	str	q0, [x2]
	str	q1, [x2, #16]
	cntb	x9
	str	x9, [x2, #32]
	add	x3, x2, #64
	str	z0, [x3]
	add	x3, x3, #256
	str	z1, [x3]
	brk	#0
fpsimd_sve_syscall_prog_end:

/*
 * x2 = results. Z0 gets 0x3c in every byte (the SVE instruction traps
 * first), Z1 the byte index, P3 every other byte; after a yield Z0 is
 * stored at 0, Z1 at 256, P3 at 512 and the vector length at 544.
 */
	.globl	fpsimd_sve_yield_prog_start, fpsimd_sve_yield_prog_end
fpsimd_sve_yield_prog_start:
	dup	z0.b, #0x3c
	index	z1.b, #0, #1
	ptrue	p3.h
	FPSIMD_TEST_YIELD
	str	z0, [x2]
	add	x3, x2, #256
	str	z1, [x3]
	add	x3, x2, #512
	str	p3, [x3]
	cntb	x9
	str	x9, [x2, #544]
	brk	#0
fpsimd_sve_yield_prog_end:

	.text
/* Overwrites V0-V31 and FPSR, as a library using them as scratch would. */
SYM_FUNC_START(fpsimd_test_clobber_vregs)
	movi	v0.16b, #0xee
	movi	v1.16b, #0xee
	movi	v2.16b, #0xee
	movi	v3.16b, #0xee
	movi	v4.16b, #0xee
	movi	v5.16b, #0xee
	movi	v6.16b, #0xee
	movi	v7.16b, #0xee
	movi	v8.16b, #0xee
	movi	v9.16b, #0xee
	movi	v10.16b, #0xee
	movi	v11.16b, #0xee
	movi	v12.16b, #0xee
	movi	v13.16b, #0xee
	movi	v14.16b, #0xee
	movi	v15.16b, #0xee
	movi	v16.16b, #0xee
	movi	v17.16b, #0xee
	movi	v18.16b, #0xee
	movi	v19.16b, #0xee
	movi	v20.16b, #0xee
	movi	v21.16b, #0xee
	movi	v22.16b, #0xee
	movi	v23.16b, #0xee
	movi	v24.16b, #0xee
	movi	v25.16b, #0xee
	movi	v26.16b, #0xee
	movi	v27.16b, #0xee
	movi	v28.16b, #0xee
	movi	v29.16b, #0xee
	movi	v30.16b, #0xee
	movi	v31.16b, #0xee
	msr	fpsr, xzr
	ret
SYM_FUNC_END(fpsimd_test_clobber_vregs)
