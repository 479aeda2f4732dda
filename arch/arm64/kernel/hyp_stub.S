/*
 * The hypervisor stub left at EL2 when the kernel runs at EL1 without VHE.
 * It does just enough for later code to take EL2 back: install another
 * vector table, jump somewhere at EL2, or report that it is already there.
 */
#include <asm/assembler.h>
#include <asm/boot.h>

	.macro invalid_vector, label
	.balign	128
\label:
	b	\label
	.endm

	.text
	.balign	2048
SYM_CODE_START(__hyp_stub_vectors)
	invalid_vector el2_sync_invalid		// current EL, SP_EL0
	invalid_vector el2_irq_invalid
	invalid_vector el2_fiq_invalid
	invalid_vector el2_error_invalid
	invalid_vector el2h_sync_invalid	// current EL, SP_ELx
	invalid_vector el2h_irq_invalid
	invalid_vector el2h_fiq_invalid
	invalid_vector el2h_error_invalid
	.balign	128				// lower EL, AArch64
	b	el1_sync
	invalid_vector el1_irq_invalid
	invalid_vector el1_fiq_invalid
	invalid_vector el1_error_invalid
	invalid_vector el1_32_sync_invalid	// lower EL, AArch32
	invalid_vector el1_32_irq_invalid
	invalid_vector el1_32_fiq_invalid
	invalid_vector el1_32_error_invalid
SYM_CODE_END(__hyp_stub_vectors)

	.balign	2048
SYM_CODE_START_LOCAL(el1_sync)
	cmp	x0, #HVC_SET_VECTORS
	b.ne	1f
	msr	vbar_el2, x1
	b	9f

1:	cmp	x0, #HVC_SOFT_RESTART
	b.ne	2f
	mov	x0, x2
	mov	x2, x4
	mov	x4, x1
	mov	x1, x3
	br	x4				// does not return

2:	cmp	x0, #HVC_RESET_VECTORS
	b.eq	9f				// the stub is already installed

	mov_q	x0, HVC_STUB_ERR
	eret

9:	mov	x0, xzr
	eret
SYM_CODE_END(el1_sync)

/* Callers pass a physical vector-table address: EL2 runs with its MMU off. */
SYM_FUNC_START(__hyp_set_vectors)
	mov	x1, x0
	mov	x0, #HVC_SET_VECTORS
	hvc	#0
	ret
SYM_FUNC_END(__hyp_set_vectors)

SYM_FUNC_START(__hyp_reset_vectors)
	mov	x0, #HVC_RESET_VECTORS
	hvc	#0
	ret
SYM_FUNC_END(__hyp_reset_vectors)
