/*
 * memmove: a forward copy unless the destination starts inside the
 * source, then the mirror image of the copy template, from the ends down.
 */
#include <asm/assembler.h>

/* For the template's register names: the backward copy is its mirror. */
#include "copy_template.S"

	.text
/* x0 destination, x1 source, x2 count; returns the destination. */
SYM_FUNC_START(__pi_memmove)
SYM_FUNC_START(__memmove)
SYM_FUNC_START_WEAK(memmove)
	cmp	dstin, src
	b.lo	__memcpy
	add	tmp1, src, count
	cmp	dstin, tmp1
	b.hs	__memcpy

	/*
	 * The destination overlaps the source from above: every load below
	 * reads bytes under the lowest one stored so far.
	 */
	add	dst, dstin, count
	add	src, src, count
	cmp	count, #16
	b.lo	.Lmove_tiny

	// Align the source end down to 16 bytes.
	ands	tmp2, src, #15
	b.eq	.Lmove_aligned
	sub	count, count, tmp2
	tbz	tmp2, #0, 1f
	ldrb	tmp1w, [src, #-1]!
	strb	tmp1w, [dst, #-1]!
1:	tbz	tmp2, #1, 2f
	ldrh	tmp1w, [src, #-2]!
	strh	tmp1w, [dst, #-2]!
2:	tbz	tmp2, #2, 3f
	ldr	tmp1w, [src, #-4]!
	str	tmp1w, [dst, #-4]!
3:	tbz	tmp2, #3, .Lmove_aligned
	ldr	tmp1, [src, #-8]!
	str	tmp1, [dst, #-8]!

.Lmove_aligned:
	cmp	count, #64
	b.hs	.Lmove_ge64

.Lmove_tail63:
	ands	tmp1, count, #0x30
	b.eq	.Lmove_tiny
	cmp	tmp1w, #0x20
	b.eq	1f
	b.lo	2f
	ldp	A_l, A_h, [src, #-16]!
	stp	A_l, A_h, [dst, #-16]!
1:	ldp	A_l, A_h, [src, #-16]!
	stp	A_l, A_h, [dst, #-16]!
2:	ldp	A_l, A_h, [src, #-16]!
	stp	A_l, A_h, [dst, #-16]!

.Lmove_tiny:
	tbz	count, #3, 1f
	ldr	tmp1, [src, #-8]!
	str	tmp1, [dst, #-8]!
1:	tbz	count, #2, 2f
	ldr	tmp1w, [src, #-4]!
	str	tmp1w, [dst, #-4]!
2:	tbz	count, #1, 3f
	ldrh	tmp1w, [src, #-2]!
	strh	tmp1w, [dst, #-2]!
3:	tbz	count, #0, 4f
	ldrb	tmp1w, [src, #-1]!
	strb	tmp1w, [dst, #-1]!
4:	ret

.Lmove_ge64:
	subs	count, count, #128
	b.hs	.Lmove_ge128
	// 64 to 127 bytes: all four pairs are read before any is written.
	ldp	A_l, A_h, [src, #-16]
	ldp	B_l, B_h, [src, #-32]
	ldp	C_l, C_h, [src, #-48]
	ldp	D_l, D_h, [src, #-64]!
	stp	A_l, A_h, [dst, #-16]
	stp	B_l, B_h, [dst, #-32]
	stp	C_l, C_h, [dst, #-48]
	stp	D_l, D_h, [dst, #-64]!
	tst	count, #0x3f
	b.ne	.Lmove_tail63
	ret

.Lmove_ge128:
	ldp	A_l, A_h, [src, #-16]
	ldp	B_l, B_h, [src, #-32]
	ldp	C_l, C_h, [src, #-48]
	ldp	D_l, D_h, [src, #-64]!
	.p2align 6
.Lmove_loop64:
	stp	A_l, A_h, [dst, #-16]
	ldp	A_l, A_h, [src, #-16]
	stp	B_l, B_h, [dst, #-32]
	ldp	B_l, B_h, [src, #-32]
	stp	C_l, C_h, [dst, #-48]
	ldp	C_l, C_h, [src, #-48]
	stp	D_l, D_h, [dst, #-64]!
	ldp	D_l, D_h, [src, #-64]!
	subs	count, count, #64
	b.ge	.Lmove_loop64
	stp	A_l, A_h, [dst, #-16]
	stp	B_l, B_h, [dst, #-32]
	stp	C_l, C_h, [dst, #-48]
	stp	D_l, D_h, [dst, #-64]!
	tst	count, #0x3f
	b.ne	.Lmove_tail63
	ret
SYM_FUNC_END(memmove)
SYM_FUNC_END(__memmove)
SYM_FUNC_END(__pi_memmove)
