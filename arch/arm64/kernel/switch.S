/*
 * Switching the callee-saved registers and stack between tasks, and the
 * first code a new task runs.
 */
#include <asm/assembler.h>
#include <asm/memory.h>

	.text
/*
 * cpu_switch_to(prev, next): save prev's x19-x29, SP and return address
 * in its cpu_context, load next's, and return into next with SP_EL0
 * naming it. x0 still holds prev: the resumed task learns whom it
 * replaced.
 */
SYM_FUNC_START(cpu_switch_to)
	mov	x10, #THREAD_CPU_CONTEXT
	add	x8, x0, x10
	mov	x9, sp
	stp	x19, x20, [x8], #16
	stp	x21, x22, [x8], #16
	stp	x23, x24, [x8], #16
	stp	x25, x26, [x8], #16
	stp	x27, x28, [x8], #16
	stp	x29, x9, [x8], #16
	str	lr, [x8]
	add	x8, x1, x10
	ldp	x19, x20, [x8], #16
	ldp	x21, x22, [x8], #16
	ldp	x23, x24, [x8], #16
	ldp	x25, x26, [x8], #16
	ldp	x27, x28, [x8], #16
	ldp	x29, x9, [x8], #16
	ldr	lr, [x8]
	mov	sp, x9
	msr	sp_el0, x1
	ret
SYM_FUNC_END(cpu_switch_to)

/*
 * A new task starts here with x0 = the task switched away from. A kernel
 * thread's body is x19 with x20 as its argument; whatever returns goes
 * to user mode through the frame at the top of the stack.
 */
SYM_CODE_START(ret_from_fork)
	bl	schedule_tail
	cbz	x19, 1f
	mov	x0, x20
	blr	x19
1:	mrs	x28, sp_el0
	b	ret_to_user
SYM_CODE_END(ret_from_fork)
// Sized: it is the outermost frame of every kernel thread's call trace.
.size ret_from_fork, . - ret_from_fork
