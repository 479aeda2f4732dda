/*
 * strlen: two words per step from the 16-byte block that holds the start,
 * so no load leaves a block that holds a byte of the string.
 */
#include <asm/assembler.h>
#include "word_scan.S"

SYM_FUNC_START(__pi_strlen)
	mov	x1, x0
	bic	x2, x0, #15
	and	x3, x0, #15
	mov	x11, #0x0101010101010101
	mov	x12, #0x7f7f7f7f7f7f7f7f
	ldp	x4, x5, [x2], #16

	mask_before_start x4, x5, x3, x6, x7, x8, x9

.Lloop:
	zero_byte_marks x13, x4, x14, x11, x12
	zero_byte_marks x15, x5, x16, x11, x12
	orr	x14, x13, x15
	cbnz	x14, .Lfound
	ldp	x4, x5, [x2], #16
	b	.Lloop

.Lfound:
	first_zero_address x0, x2, x13, x15
	sub	x0, x0, x1
	ret
SYM_FUNC_END(__pi_strlen)
SYM_FUNC_ALIAS_WEAK(strlen, __pi_strlen)
