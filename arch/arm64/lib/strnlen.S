/*
 * strnlen: strlen's two-words-per-step scan, stopping before any block
 * that starts at or beyond s + max: bytes past max need not exist.
 */
#include <asm/assembler.h>

SYM_FUNC_START(__pi_strnlen)
	cbz	x1, .Lmax
	mov	x10, x0
	adds	x9, x0, x1
	csinv	x9, x9, xzr, cc		// a limit past the top of memory: the top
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
	orn	x6, x5, x7
	cmp	x3, #8
	csel	x5, x5, x6, lo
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
	cmp	x2, x9
	b.hs	.Lmax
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
	sub	x0, x0, x10
	cmp	x0, x1
	csel	x0, x0, x1, lo
	ret
.Lmax:
	mov	x0, x1
	ret
SYM_FUNC_END(__pi_strnlen)
SYM_FUNC_ALIAS_WEAK(strnlen, __pi_strnlen)
