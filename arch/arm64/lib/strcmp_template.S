/*
 * The comparison shared by strcmp and strncmp: when both strings share
 * their alignment modulo 8, bytes up to the alignment and then whole
 * words, stopping at the first word with a zero byte in a or a
 * difference; otherwise bytes throughout, as a word load from the other
 * string could reach an unrelated page.
 *
 * In: x0 a, x1 b, and for the limited form (strncmp) x2 the most bytes
 * to compare. Its last word is trimmed to the bytes below the limit
 * before it is judged; it is still a word that holds a byte of both
 * strings, so the load stays where they are.
 *
 * The body is a macro so that this file assembles to nothing on its own.
 */
#include "word_scan.S"

/*
 * One byte of each string: a difference ends at .Lbyte_diff; equal bytes
 * go back to \next unless they were the terminator or (limited) the last
 * byte allowed, which end the comparison equal (at .Lequal, or by falling
 * through).
 */
	.macro string_compare_byte limited, next
	ldrb	w4, [x0], #1
	ldrb	w5, [x1], #1
	subs	w6, w4, w5
	b.ne	.Lbyte_diff
	.if \limited
	cbz	w4, .Lequal
	subs	x2, x2, #1
	b.ne	\next
	.else
	cbnz	w4, \next
	.endif
	.endm

	.macro string_compare limited
	.if \limited
	cbz	x2, .Lequal
	.endif
	eor	x3, x0, x1
	tst	x3, #7
	b.ne	.Lbytes
	mov	x11, #0x0101010101010101
	mov	x12, #0x7f7f7f7f7f7f7f7f
.Lalign:
	tst	x0, #7
	b.eq	.Lwords
	string_compare_byte \limited, .Lalign
	b	.Lequal

.Lwords:
	ldr	x4, [x0], #8
	ldr	x5, [x1], #8
	zero_byte_marks x6, x4, x7, x11, x12
	eor	x7, x4, x5
	orr	x6, x6, x7
	.if \limited
	cmp	x2, #8
	b.ls	.Llast
	cbnz	x6, .Ldiffer
	sub	x2, x2, #8
	b	.Lwords

.Llast:
	/* Keep the marks of the x2 (1 to 8) bytes below the limit. */
	neg	x8, x2, lsl #3
	mov	x9, #-1
	lsr	x9, x9, x8
	and	x6, x6, x9
	cbz	x6, .Lequal
	.else
	cbz	x6, .Lwords
	.endif

.Ldiffer:
	/* The lowest marked byte is the first zero or difference. */
	marked_byte_difference x6, x4, x5
	ret

.Lbytes:
	string_compare_byte \limited, .Lbytes
.Lequal:
	mov	w0, #0
	ret
.Lbyte_diff:
	mov	w0, w6
	ret
	.endm
