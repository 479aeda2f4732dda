/*
 * The exception vector table.
 * PENDING: exception entry and exit (saving pt_regs, dispatch, return to
 * user). Until then every exception is reported and is fatal.
 */
#include <asm/assembler.h>

	.macro early_vector, kind
	.balign	128
	mov	x0, #\kind
	mrs	x1, esr_el1
	mrs	x2, elr_el1
	mrs	x3, far_el1
	b	early_exception
	.endm

	.text
	.balign	2048
SYM_CODE_START(vectors)
	early_vector 0		// current EL with SP_EL0: sync, irq, fiq, serror
	early_vector 1
	early_vector 2
	early_vector 3
	early_vector 4		// current EL with SP_ELx
	early_vector 5
	early_vector 6
	early_vector 7
	early_vector 8		// lower EL, AArch64
	early_vector 9
	early_vector 10
	early_vector 11
	early_vector 12		// lower EL, AArch32
	early_vector 13
	early_vector 14
	early_vector 15
SYM_CODE_END(vectors)
