/*
 * strlen: two words per step from the 16-byte block that holds the start,
 * so no load leaves a block that holds a byte of the string. A word has a
 * zero byte when (w - 0x01..01) & ~(w | 0x7f..7f) is non-zero; its lowest
 * set byte marks the first zero (higher ones may be false).
 */
#include <asm/assembler.h>

SYM_FUNC_START(__pi_strlen)
	mov	x1, x0
	bic	x2, x0, #15
	and	x3, x0, #15
	mov	x11, #0x0101010101010101
	mov	x12, #0x7f7f7f7f7f7f7f7f
	ldp	x4, x5, [x2], #16

	/* Force the bytes before the start to be non-zero. */
	lsl	x6, x3, #3
	mov	x7, #-1
	lsl	x7, x7, x6
	orn	x8, x4, x7
	orn	x9, x5, x7
	cmp	x3, #8
	csel	x5, x5, x9, lo
	csinv	x4, x8, xzr, lo

.Lloop:
	sub	x13, x4, x11
	orr	x14, x4, x12
	bic	x13, x13, x14
	sub	x15, x5, x11
	orr	x16, x5, x12
	bic	x15, x15, x16
	orr	x14, x13, x15
	cbnz	x14, .Lfound
	ldp	x4, x5, [x2], #16
	b	.Lloop

.Lfound:
	sub	x2, x2, #16
	cbnz	x13, 1f
	add	x2, x2, #8
	mov	x13, x15
1:	rev	x13, x13
	clz	x13, x13
	add	x0, x2, x13, lsr #3
	sub	x0, x0, x1
	ret
SYM_FUNC_END(__pi_strlen)
SYM_FUNC_ALIAS_WEAK(strlen, __pi_strlen)
