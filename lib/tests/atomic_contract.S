/*
 * Calls one LL/SC routine with every general register set from an array
 * and stores every register back into it afterwards, so that a test sees
 * exactly which registers the routine changed.
 */
#include <asm/assembler.h>

	.text

/* void atomic_contract_call(void (*routine)(void), u64 regs[30]): x0..x29 */
SYM_FUNC_START(atomic_contract_call)
	stp	x29, x30, [sp, #-112]!
	mov	x29, sp
	stp	x19, x20, [sp, #16]
	stp	x21, x22, [sp, #32]
	stp	x23, x24, [sp, #48]
	stp	x25, x26, [sp, #64]
	stp	x27, x28, [sp, #80]
	stp	x1, x18, [sp, #96]
	mov	x16, x0
	mov	x17, x1
	ldp	x0, x1, [x17, #0]
	ldp	x2, x3, [x17, #16]
	ldp	x4, x5, [x17, #32]
	ldp	x6, x7, [x17, #48]
	ldp	x8, x9, [x17, #64]
	ldp	x10, x11, [x17, #80]
	ldp	x12, x13, [x17, #96]
	ldp	x14, x15, [x17, #112]
	ldp	x18, x19, [x17, #144]
	ldp	x20, x21, [x17, #160]
	ldp	x22, x23, [x17, #176]
	ldp	x24, x25, [x17, #192]
	ldp	x26, x27, [x17, #208]
	ldp	x28, x29, [x17, #224]
	blr	x16
	// x30 is the one register the call may change anyway.
	ldr	x30, [sp, #96]
	stp	x0, x1, [x30, #0]
	stp	x2, x3, [x30, #16]
	stp	x4, x5, [x30, #32]
	stp	x6, x7, [x30, #48]
	stp	x8, x9, [x30, #64]
	stp	x10, x11, [x30, #80]
	stp	x12, x13, [x30, #96]
	stp	x14, x15, [x30, #112]
	stp	x18, x19, [x30, #144]
	stp	x20, x21, [x30, #160]
	stp	x22, x23, [x30, #176]
	stp	x24, x25, [x30, #192]
	stp	x26, x27, [x30, #208]
	stp	x28, x29, [x30, #224]
	ldr	x18, [sp, #104]
	ldp	x19, x20, [sp, #16]
	ldp	x21, x22, [sp, #32]
	ldp	x23, x24, [sp, #48]
	ldp	x25, x26, [sp, #64]
	ldp	x27, x28, [sp, #80]
	ldp	x29, x30, [sp], #112
	ret
SYM_FUNC_END(atomic_contract_call)
