/*
 * strnlen: strlen's two-words-per-step scan, stopping before any block
 * that starts at or beyond s + max: bytes past max need not exist.
 */
#include <asm/assembler.h>
#include "word_scan.S"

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

	mask_before_start x4, x5, x3, x6, x7, x8, x13

.Lloop:
	zero_byte_marks x13, x4, x14, x11, x12
	zero_byte_marks x15, x5, x16, x11, x12
	orr	x14, x13, x15
	cbnz	x14, .Lfound
	cmp	x2, x9
	b.hs	.Lmax
	ldp	x4, x5, [x2], #16
	b	.Lloop

.Lfound:
	first_zero_address x0, x2, x13, x15
	sub	x0, x0, x10
	cmp	x0, x1
	csel	x0, x0, x1, lo
	ret
.Lmax:
	mov	x0, x1
	ret
SYM_FUNC_END(__pi_strnlen)
SYM_FUNC_ALIAS_WEAK(strnlen, __pi_strnlen)
