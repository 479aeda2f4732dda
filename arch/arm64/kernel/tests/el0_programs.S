/* Small user-mode programs the EL0 tests copy to the user code page. */
#include <asm/assembler.h>

	.section .rodata.el0_programs, "a"
	.balign	4

/*
 * One system call, then every register is stored at SP (x0-x30, SP,
 * TPIDR_EL0, TPIDRRO_EL0) and BRK ends the task.
 */
	.globl	el0_svc_probe_start, el0_svc_probe_end, el0_svc_probe_brk
el0_svc_probe_start:
	svc	#0
	stp	x0, x1, [sp, #0]
	stp	x2, x3, [sp, #16]
	stp	x4, x5, [sp, #32]
	stp	x6, x7, [sp, #48]
	stp	x8, x9, [sp, #64]
	stp	x10, x11, [sp, #80]
	stp	x12, x13, [sp, #96]
	stp	x14, x15, [sp, #112]
	stp	x16, x17, [sp, #128]
	stp	x18, x19, [sp, #144]
	stp	x20, x21, [sp, #160]
	stp	x22, x23, [sp, #176]
	stp	x24, x25, [sp, #192]
	stp	x26, x27, [sp, #208]
	stp	x28, x29, [sp, #224]
	str	x30, [sp, #240]
	mov	x0, sp
	str	x0, [sp, #248]
	mrs	x0, tpidr_el0
	str	x0, [sp, #256]
	mrs	x0, tpidrro_el0
	str	x0, [sp, #264]
el0_svc_probe_brk:
	brk	#0x1
el0_svc_probe_end:

/* An undefined instruction after one NOP. */
	.globl	el0_udf_start, el0_udf_end
el0_udf_start:
	nop
	udf	#0x42
el0_udf_end:

/* A load from the address in x1. */
	.globl	el0_load_start, el0_load_end
el0_load_start:
	ldr	x0, [x1]
	brk	#0x2
el0_load_end:
