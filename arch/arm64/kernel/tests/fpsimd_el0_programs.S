/*
 * User-mode programs of the FP/SIMD tests, and a kernel routine that
 * overwrites every V register (a stand-in for code built for user space).
 * The yield is UDF #0xf5f5, which the tests' undefined-instruction hook
 * answers by letting other tasks run.
 */
#include <asm/assembler.h>
#include <asm/fpsimd_macros.h>

	.arch_extension fp
	.arch_extension simd
	.arch_extension sve

#define FPSIMD_TEST_YIELD .inst 0x0000f5f5

/* The V register numbers, for .irp. */
#define V_REGS 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31

/* V\n = { x10 + \n, ~(x10 + \n) } */
	.macro	fill_vreg, n
	add	x9, x10, #\n
	fmov	d\n, x9
	mvn	x9, x9
	mov	v\n\().d[1], x9
	.endm

/* x20 += the number of halves of V\n that differ from fill_vreg's pattern */
	.macro	count_vreg_error, n
	add	x9, x10, #\n
	fmov	x11, d\n
	cmp	x11, x9
	cinc	x20, x20, ne
	mvn	x9, x9
	mov	x11, v\n\().d[1]
	cmp	x11, x9
	cinc	x20, x20, ne
	.endm

/* The same for V0-V31. */
	.macro	fill_vregs
	.irp	n, V_REGS
	fill_vreg \n
	.endr
	.endm

/* The same for V0-V31. */
	.macro	count_vreg_errors
	.irp	n, V_REGS
	count_vreg_error \n
	.endr
	.endm

/* V\n = 0xee in every byte */
	.macro	clobber_vreg, n
	movi	v\n\().16b, #0xee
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
	fpsimd_save_vregs x2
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
	.irp	n, V_REGS
	clobber_vreg \n
	.endr
	msr	fpsr, xzr
	ret
SYM_FUNC_END(fpsimd_test_clobber_vregs)
