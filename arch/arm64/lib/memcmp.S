/*
 * memcmp: whole 8-byte words where both buffers share their alignment,
 * otherwise bytes until the first buffer is aligned and then words with
 * unaligned loads from the second. The result is the difference of the
 * first unequal bytes, taken as unsigned.
 */
#include <asm/assembler.h>
#include "word_scan.S"

SYM_FUNC_START(__pi_memcmp)
	cbz	x2, .Lequal
	eor	x3, x0, x1
	tst	x3, #7
	b.ne	.Lmisaligned

	/*
	 * Same alignment: start at the aligned words that hold the first
	 * bytes and blank the bytes before the start in both.
	 */
	and	x3, x0, #7
	bic	x0, x0, #7
	bic	x1, x1, #7
	add	x2, x2, x3
	lsl	x3, x3, #3
	mov	x6, #-1
	lsl	x6, x6, x3
	ldr	x4, [x0], #8
	ldr	x5, [x1], #8
	and	x4, x4, x6
	and	x5, x5, x6
.Laligned_loop:
	subs	x2, x2, #8
	b.ls	.Laligned_last
	eor	x6, x4, x5
	cbnz	x6, .Ldiffer
	ldr	x4, [x0], #8
	ldr	x5, [x1], #8
	b	.Laligned_loop
.Laligned_last:
	/* -x2 bytes of this word lie beyond the end: blank them. */
	neg	x2, x2
	lsl	x2, x2, #3
	mov	x6, #-1
	lsr	x6, x6, x2
	and	x4, x4, x6
	and	x5, x5, x6
	eor	x6, x4, x5
	cbz	x6, .Lequal

.Ldiffer:
	/* The lowest-addressed unequal byte decides; LE puts it lowest. */
	marked_byte_difference x6, x4, x5
	ret

.Lmisaligned:
	cmp	x2, #8
	b.lo	.Lbytes
.Lalign_first:
	tst	x0, #7
	b.eq	.Lwords
	ldrb	w4, [x0], #1
	ldrb	w5, [x1], #1
	subs	w6, w4, w5
	b.ne	.Lbyte_diff
	sub	x2, x2, #1
	b	.Lalign_first
.Lwords:
	subs	x2, x2, #8
	b.lo	.Ltail
	ldr	x4, [x0], #8
	ldr	x5, [x1], #8
	eor	x6, x4, x5
	cbnz	x6, .Ldiffer
	b	.Lwords
.Ltail:
	/*
	 * 0 to 7 bytes left: compare the 8 bytes that end at the end. At
	 * least 8 bytes were given, so this stays inside both buffers, and
	 * the bytes it repeats are already known to be equal.
	 */
	adds	x2, x2, #8
	b.eq	.Lequal
	sub	x2, x2, #8
	ldr	x4, [x0, x2]
	ldr	x5, [x1, x2]
	eor	x6, x4, x5
	cbnz	x6, .Ldiffer
	b	.Lequal

.Lbytes:
	ldrb	w4, [x0], #1
	ldrb	w5, [x1], #1
	subs	w6, w4, w5
	b.ne	.Lbyte_diff
	subs	x2, x2, #1
	b.ne	.Lbytes
.Lequal:
	mov	w0, #0
	ret
.Lbyte_diff:
	mov	w0, w6
	ret
SYM_FUNC_END(__pi_memcmp)
SYM_FUNC_ALIAS_WEAK(memcmp, __pi_memcmp)
