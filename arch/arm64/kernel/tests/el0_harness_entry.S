/*
 * Entering user mode from the harness's task: its kernel stack is given
 * up and the real exit path returns to the program.
 */
#include <asm/assembler.h>

/* x0 = the current task's pt_regs frame: its kernel stack is given up. */
SYM_FUNC_START(el0_harness_become_user)
	mov	sp, x0
	mrs	x28, sp_el0
	b	ret_to_user
SYM_FUNC_END(el0_harness_become_user)
