/*
 * Out-of-line load-exclusive/store-exclusive atomics. Call sites keep
 * their operands in fixed registers and assume that only x16, x17, the
 * flags and the result register change (x30 by the call itself), so the
 * routines use nothing else: the fetch forms, which need a third scratch
 * register, borrow x30 and put it back from the stack.
 *
 * Every loop starts with a store-intent prefetch so that the first
 * attempt gets the line exclusive at once, and retries without limit: a
 * failed store-exclusive only means another agent touched the line.
 * The fully ordered forms end with DMB ISH, only on the path that stored.
 */
#include <asm/assembler.h>

	.text

/* The trailing full barrier of the fully ordered forms. */
	.macro	ll_sc_mb, mb
	.if	\mb
	dmb	ish
	.endif
	.endm

/* No result, relaxed: w0/x0 operand, x1 address. */
	.macro	ll_sc_op, name, r, insn
SYM_FUNC_START(__ll_sc_\name)
	prfm	pstl1strm, [x1]
1:	ldxr	\r\()16, [x1]
	\insn	\r\()16, \r\()16, \r\()0
	stxr	w17, \r\()16, [x1]
	cbnz	w17, 1b
	ret
SYM_FUNC_END(__ll_sc_\name)
	.endm

/* Returns the new value in w0/x0. */
	.macro	ll_sc_op_return, name, r, insn, ld, st, mb
SYM_FUNC_START(__ll_sc_\name)
	prfm	pstl1strm, [x1]
1:	\ld	\r\()16, [x1]
	\insn	\r\()16, \r\()16, \r\()0
	\st	w17, \r\()16, [x1]
	cbnz	w17, 1b
	ll_sc_mb \mb
	mov	\r\()0, \r\()16
	ret
SYM_FUNC_END(__ll_sc_\name)
	.endm

/* Returns the old value in w0/x0; x30 holds the store status. */
	.macro	ll_sc_fetch_op, name, r, insn, ld, st, mb
SYM_FUNC_START(__ll_sc_\name)
	str	x30, [sp, #-16]!
	prfm	pstl1strm, [x1]
1:	\ld	\r\()16, [x1]
	\insn	\r\()17, \r\()16, \r\()0
	\st	w30, \r\()17, [x1]
	cbnz	w30, 1b
	ll_sc_mb \mb
	ldr	x30, [sp], #16
	mov	\r\()0, \r\()16
	ret
SYM_FUNC_END(__ll_sc_\name)
	.endm

/* The four orderings: fully ordered, relaxed, acquire, release. */
	.macro	ll_sc_orderings, macro, name, r, insn
	\macro	\name, \r, \insn, ldxr, stlxr, 1
	\macro	\name\()_relaxed, \r, \insn, ldxr, stxr, 0
	\macro	\name\()_acquire, \r, \insn, ldaxr, stxr, 0
	\macro	\name\()_release, \r, \insn, ldxr, stlxr, 0
	.endm

/* The 38 routines of one counter width. */
	.macro	ll_sc_family, pfx, r
	ll_sc_op	\pfx\()_add, \r, add
	ll_sc_op	\pfx\()_sub, \r, sub
	ll_sc_op	\pfx\()_and, \r, and
	ll_sc_op	\pfx\()_andnot, \r, bic
	ll_sc_op	\pfx\()_or, \r, orr
	ll_sc_op	\pfx\()_xor, \r, eor
	ll_sc_orderings	ll_sc_op_return, \pfx\()_add_return, \r, add
	ll_sc_orderings	ll_sc_op_return, \pfx\()_sub_return, \r, sub
	ll_sc_orderings	ll_sc_fetch_op, \pfx\()_fetch_add, \r, add
	ll_sc_orderings	ll_sc_fetch_op, \pfx\()_fetch_sub, \r, sub
	ll_sc_orderings	ll_sc_fetch_op, \pfx\()_fetch_and, \r, and
	ll_sc_orderings	ll_sc_fetch_op, \pfx\()_fetch_andnot, \r, bic
	ll_sc_orderings	ll_sc_fetch_op, \pfx\()_fetch_or, \r, orr
	ll_sc_orderings	ll_sc_fetch_op, \pfx\()_fetch_xor, \r, eor
	.endm

	ll_sc_family	atomic, w
	ll_sc_family	atomic64, x

/*
 * x0 address; returns the old value minus 1, negative when nothing was
 * stored. The signed "less than" also refuses the most negative value,
 * whose decrement would wrap positive; that value itself is returned then,
 * so the result still says that nothing was stored.
 */
SYM_FUNC_START(__ll_sc_atomic64_dec_if_positive)
	prfm	pstl1strm, [x0]
1:	ldxr	x16, [x0]
	subs	x17, x16, #1
	b.lt	2f
	stlxr	w16, x17, [x0]
	cbnz	w16, 1b
	dmb	ish
	mov	x0, x17
	ret
2:	csel	x0, x16, x17, vs
	ret
SYM_FUNC_END(__ll_sc_atomic64_dec_if_positive)

/*
 * x0 address, x1 expected (zero-extended), x2 new; returns the value found,
 * zero-extended. A mismatch leaves without storing and without a barrier.
 * sz is the access suffix (b, h or none), r the compare width.
 */
	.macro	ll_sc_cmpxchg, name, sz, r, ld, st, mb
SYM_FUNC_START(__ll_sc___cmpxchg_case_\name)
	prfm	pstl1strm, [x0]
1:	\ld\sz	\r\()16, [x0]
	eor	\r\()17, \r\()16, \r\()1
	cbnz	\r\()17, 2f
	\st\sz	w17, \r\()2, [x0]
	cbnz	w17, 1b
	ll_sc_mb \mb
2:	mov	x0, x16
	ret
SYM_FUNC_END(__ll_sc___cmpxchg_case_\name)
	.endm

	.macro	ll_sc_cmpxchg_sizes, ord, ld, st, mb
	ll_sc_cmpxchg	\ord\()1, b, w, \ld, \st, \mb
	ll_sc_cmpxchg	\ord\()2, h, w, \ld, \st, \mb
	ll_sc_cmpxchg	\ord\()4, , w, \ld, \st, \mb
	ll_sc_cmpxchg	\ord\()8, , x, \ld, \st, \mb
	.endm

	ll_sc_cmpxchg_sizes	, ldxr, stxr, 0
	ll_sc_cmpxchg_sizes	acq_, ldaxr, stxr, 0
	ll_sc_cmpxchg_sizes	rel_, ldxr, stlxr, 0
	ll_sc_cmpxchg_sizes	mb_, ldxr, stlxr, 1

/*
 * x0, x1 expected pair, x2, x3 new pair, x4 address (16-byte aligned);
 * x0 is 0 when both words matched and were replaced, the OR of the
 * differences otherwise.
 */
	.macro	ll_sc_cmpxchg_double, name, st, mb
SYM_FUNC_START(__ll_sc___cmpxchg_double\name)
	prfm	pstl1strm, [x4]
1:	ldxp	x16, x17, [x4]
	eor	x16, x16, x0
	eor	x17, x17, x1
	orr	x17, x16, x17
	cbnz	x17, 2f
	\st	w16, x2, x3, [x4]
	cbnz	w16, 1b
	ll_sc_mb \mb
2:	mov	x0, x17
	ret
SYM_FUNC_END(__ll_sc___cmpxchg_double\name)
	.endm

	ll_sc_cmpxchg_double	, stxp, 0
	ll_sc_cmpxchg_double	_mb, stlxp, 1
