/*
 * Entering and leaving the user-mode test task. el0_harness_enter saves
 * the caller's callee-saved state, SP, SP_EL0 and DAIF in the context and
 * returns to user mode through the real exit path; el0_harness_leave
 * (called from the task's exit hook) restores them and makes
 * el0_harness_enter return the exit code.
 */
#include <asm/assembler.h>

/* x0 = context, x1 = the task's pt_regs frame at the top of its stack */
SYM_FUNC_START(el0_harness_enter)
	stp	x19, x20, [x0, #0]
	stp	x21, x22, [x0, #16]
	stp	x23, x24, [x0, #32]
	stp	x25, x26, [x0, #48]
	stp	x27, x28, [x0, #64]
	stp	x29, x30, [x0, #80]
	mov	x9, sp
	str	x9, [x0, #96]
	mrs	x9, daif
	str	x9, [x0, #104]
	ldr	x9, [x0, #120]			// the user task
	mrs	x10, sp_el0
	str	x10, [x0, #112]			// the caller's task
	msr	sp_el0, x9
	mov	sp, x1
	mov	x28, x9
	b	ret_to_user
SYM_FUNC_END(el0_harness_enter)

/* x0 = context, x1 = exit code */
SYM_FUNC_START(el0_harness_leave)
	msr	daifset, #0xf
	ldr	x9, [x0, #112]
	msr	sp_el0, x9
	ldr	x9, [x0, #96]
	mov	sp, x9
	ldp	x19, x20, [x0, #0]
	ldp	x21, x22, [x0, #16]
	ldp	x23, x24, [x0, #32]
	ldp	x25, x26, [x0, #48]
	ldp	x27, x28, [x0, #64]
	ldp	x29, x30, [x0, #80]
	ldr	x9, [x0, #104]
	msr	daif, x9
	mov	x0, x1
	ret
SYM_FUNC_END(el0_harness_leave)

/* x0 = the current task's pt_regs frame: its kernel stack is given up. */
SYM_FUNC_START(el0_harness_become_user)
	mov	sp, x0
	mrs	x28, sp_el0
	b	ret_to_user
SYM_FUNC_END(el0_harness_become_user)
