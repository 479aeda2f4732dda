/*
 * strcmp: when both strings share their alignment modulo 8, bytes up to
 * the alignment and then whole words, stopping at the first word with a
 * zero byte in a or a difference; otherwise bytes throughout, as a word
 * load from the other string could reach an unrelated page.
 */
#include <asm/assembler.h>
#include "word_scan.S"

SYM_FUNC_START(__pi_strcmp)
	eor	x3, x0, x1
	tst	x3, #7
	b.ne	.Lbytes
	mov	x11, #0x0101010101010101
	mov	x12, #0x7f7f7f7f7f7f7f7f
.Lalign:
	tst	x0, #7
	b.eq	.Lwords
	ldrb	w4, [x0], #1
	ldrb	w5, [x1], #1
	subs	w6, w4, w5
	b.ne	.Lbyte_diff
	cbnz	w4, .Lalign
	b	.Lequal

.Lwords:
	ldr	x4, [x0], #8
	ldr	x5, [x1], #8
	zero_byte_marks x6, x4, x7, x11, x12
	eor	x7, x4, x5
	orr	x6, x6, x7
	cbz	x6, .Lwords

	/* The lowest marked byte is the first zero or difference. */
	marked_byte_difference x6, x4, x5
	ret

.Lbytes:
	ldrb	w4, [x0], #1
	ldrb	w5, [x1], #1
	subs	w6, w4, w5
	b.ne	.Lbyte_diff
	cbnz	w4, .Lbytes
.Lequal:
	mov	w0, #0
	ret
.Lbyte_diff:
	mov	w0, w6
	ret
SYM_FUNC_END(__pi_strcmp)
SYM_FUNC_ALIAS_WEAK(strcmp, __pi_strcmp)
