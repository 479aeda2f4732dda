/*
 * memset: 64-byte stores from a 16-byte aligned cursor, and whole cache
 * blocks zeroed with DC ZVA for large zero fills.
 */
#include <asm/assembler.h>

dstin	.req	x0
val	.req	x1
valw	.req	w1
count	.req	x2
tmp1	.req	x3
tmp1w	.req	w3
tmp2	.req	x4
tmp2w	.req	w4
zva_len	.req	x5
end	.req	x6
dst	.req	x8

	.text
/* x0 destination, w1 byte, x2 count; returns the destination. */
SYM_FUNC_START(__pi_memset)
SYM_FUNC_START(__memset)
SYM_FUNC_START_WEAK(memset)
	and	valw, valw, #0xff
	orr	valw, valw, valw, lsl #8
	orr	valw, valw, valw, lsl #16
	orr	val, val, val, lsl #32

	mov	dst, dstin
	add	end, dstin, count
	cmp	count, #16
	b.lo	.Lset_tiny

	// One unaligned 16-byte store covers the way to a 16-byte boundary.
	stp	val, val, [dst]
	and	tmp1, dst, #15
	mov	tmp2, #16
	sub	tmp2, tmp2, tmp1
	add	dst, dst, tmp2
	sub	count, count, tmp2

	cbnz	val, .Lset_normal
	cmp	count, #128
	b.lo	.Lset_normal
	mrs	tmp1, dczid_el0
	tbnz	tmp1w, #4, .Lset_normal		// DC ZVA prohibited
	and	tmp1w, tmp1w, #15
	cmp	tmp1w, #4
	b.lo	.Lset_normal			// blocks smaller than 64 bytes
	mov	zva_len, #4
	lsl	zva_len, zva_len, tmp1
	cmp	count, zva_len
	b.lo	.Lset_normal

	/*
	 * Reach a block boundary with 64-byte stores; the last may run past
	 * it into the first block, which is zeroed anyway. Not worth it if
	 * less than a block would remain behind the boundary.
	 */
	sub	tmp1, zva_len, #1
	neg	tmp2, dst
	and	tmp2, tmp2, tmp1		// bytes up to the boundary
	sub	tmp1, count, tmp2
	cmp	tmp1, zva_len
	b.lo	.Lset_normal
	mov	count, tmp1
	cbz	tmp2, 2f
1:	stp	val, val, [dst]
	stp	val, val, [dst, #16]
	stp	val, val, [dst, #32]
	stp	val, val, [dst, #48]
	add	dst, dst, #64
	subs	tmp2, tmp2, #64
	b.gt	1b
	add	dst, dst, tmp2			// back to the boundary
2:	dc	zva, dst
	add	dst, dst, zva_len
	sub	count, count, zva_len
	cmp	count, zva_len
	b.hs	2b

.Lset_normal:
	subs	count, count, #64
	b.lo	2f
1:	stp	val, val, [dst]
	stp	val, val, [dst, #16]
	stp	val, val, [dst, #32]
	stp	val, val, [dst, #48]
	add	dst, dst, #64
	subs	count, count, #64
	b.hs	1b
	// count is negative now but keeps bits 5..0 of what remains.
2:	ands	tmp1, count, #0x30
	b.eq	3f
	cmp	tmp1w, #0x20
	b.eq	4f
	b.lo	5f
	stp	val, val, [dst], #16
4:	stp	val, val, [dst], #16
5:	stp	val, val, [dst], #16
	// The last bytes with one store that ends exactly at the end.
3:	tst	count, #15
	b.eq	6f
	stp	val, val, [end, #-16]
6:	ret

.Lset_tiny:
	tbz	count, #3, 1f
	str	val, [dst], #8
1:	tbz	count, #2, 2f
	str	valw, [dst], #4
2:	tbz	count, #1, 3f
	strh	valw, [dst], #2
3:	tbz	count, #0, 4f
	strb	valw, [dst]
4:	ret
SYM_FUNC_END(memset)
SYM_FUNC_END(__memset)
SYM_FUNC_END(__pi_memset)
