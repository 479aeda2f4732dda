/*
 * The ARMv8.1 LSE form of every atomic call site: the same operand and
 * result registers as the LL/SC call it stands for (asm/atomic_ll_sc.h),
 * the same length, and x30 as the only scratch register. Ordering
 * suffixes: fully ordered AL, acquire A, release L, relaxed none. Not for
 * direct inclusion: use <tovek/atomic.h>.
 */
#pragma once

#include <asm/atomic_ll_sc.h>
#include <asm/lse.h>

#define __LSE_NEG(R) "	neg	" R "0, " R "0\n"
#define __LSE_MVN(R) "	mvn	" R "0, " R "0\n"

/* No result: the store forms, always relaxed. */
#define __LSE_OP(pfx, T, R, op, seq)                                                    \
	__ATOMIC_COUNTER_SITE(__lse_##pfx##_##op, pfx, void, T, R, __LSE_PREAMBLE seq, relaxed)

/* The new value: the old one comes back in x30 and is added to the operand. */
#define __LSE_OP_RETURN(pfx, T, R, name, pre, o, sfx, cl)                               \
	__ATOMIC_COUNTER_SITE(__lse_##pfx##_##name##sfx, pfx, T, T, R,                  \
			      __LSE_PREAMBLE pre                                        \
			      "	ldadd" #o "	" R "0, " R "30, [x1]\n"               \
			      "	add	" R "0, " R "0, " R "30\n",                    \
			      cl)

/* The old value, loaded straight into the operand register. */
#define __LSE_FETCH_OP(pfx, T, R, name, pre, insn, o, sfx, cl)                          \
	__ATOMIC_COUNTER_SITE(__lse_##pfx##_##name##sfx, pfx, T, T, R,                  \
			      __LSE_PREAMBLE pre                                        \
			      "	" #insn #o "	" R "0, " R "0, [x1]\n",               \
			      cl)

#define __LSE_OP_RETURN_ORDERINGS(pfx, T, R, name, pre)                                 \
	__LSE_OP_RETURN(pfx, T, R, name, pre, al, , ordered)                            \
	__LSE_OP_RETURN(pfx, T, R, name, pre, , _relaxed, relaxed)                      \
	__LSE_OP_RETURN(pfx, T, R, name, pre, a, _acquire, ordered)                     \
	__LSE_OP_RETURN(pfx, T, R, name, pre, l, _release, ordered)

#define __LSE_FETCH_OP_ORDERINGS(pfx, T, R, name, pre, insn)                            \
	__LSE_FETCH_OP(pfx, T, R, name, pre, insn, al, , ordered)                       \
	__LSE_FETCH_OP(pfx, T, R, name, pre, insn, , _relaxed, relaxed)                 \
	__LSE_FETCH_OP(pfx, T, R, name, pre, insn, a, _acquire, ordered)                \
	__LSE_FETCH_OP(pfx, T, R, name, pre, insn, l, _release, ordered)

#define __LSE_SITES(pfx, T, R)                                                          \
	__LSE_OP(pfx, T, R, add, "	stadd	" R "0, [x1]\n")                        \
	__LSE_OP(pfx, T, R, or, "	stset	" R "0, [x1]\n")                        \
	__LSE_OP(pfx, T, R, xor, "	steor	" R "0, [x1]\n")                        \
	__LSE_OP(pfx, T, R, andnot, "	stclr	" R "0, [x1]\n")                        \
	__LSE_OP(pfx, T, R, sub, __LSE_NEG(R) "	stadd	" R "0, [x1]\n")                \
	__LSE_OP(pfx, T, R, and, __LSE_MVN(R) "	stclr	" R "0, [x1]\n")                \
	__LSE_OP_RETURN_ORDERINGS(pfx, T, R, add_return, )                              \
	__LSE_OP_RETURN_ORDERINGS(pfx, T, R, sub_return, __LSE_NEG(R))                  \
	__LSE_FETCH_OP_ORDERINGS(pfx, T, R, fetch_add, , ldadd)                         \
	__LSE_FETCH_OP_ORDERINGS(pfx, T, R, fetch_or, , ldset)                          \
	__LSE_FETCH_OP_ORDERINGS(pfx, T, R, fetch_xor, , ldeor)                         \
	__LSE_FETCH_OP_ORDERINGS(pfx, T, R, fetch_andnot, , ldclr)                      \
	__LSE_FETCH_OP_ORDERINGS(pfx, T, R, fetch_sub, __LSE_NEG(R), ldadd)             \
	__LSE_FETCH_OP_ORDERINGS(pfx, T, R, fetch_and, __LSE_MVN(R), ldclr)

__LSE_SITES(atomic, int, "w")
__LSE_SITES(atomic64, s64, "x")

/*
 * Retries when the CAS found another value than the one loaded
 * (x30 - 1 - result non-zero). The signed "less than" also refuses the
 * most negative value, whose decrement would wrap positive, and the final
 * CSEL returns that value itself so that the result stays negative.
 */
__ATOMIC64_DEC_IF_POSITIVE_SITE(__lse_atomic64_dec_if_positive,
				__LSE_PREAMBLE
				"1:	ldr	x30, [%[v]]\n"
				"	subs	%[ret], x30, #1\n"
				"	b.lt	2f\n"
				"	casal	x30, %[ret], [%[v]]\n"
				"	sub	x30, x30, #1\n"
				"	sub	x30, x30, %[ret]\n"
				"	cbnz	x30, 1b\n"
				"2:	csel	%[ret], x30, %[ret], vs\n")

/* The expected value travels through x30; the value found ends in x0. */
#define __LSE_CMPXCHG(ord, sz, insn, R)                                                 \
	__ATOMIC_CMPXCHG_SITE(__lse_cmpxchg_case_##ord##sz,                             \
			      __LSE_PREAMBLE                                            \
			      "	mov	x30, x1\n"                                     \
			      "	" #insn "	" R "30, " R "2, [x0]\n"               \
			      "	mov	x0, x30\n")

#define __LSE_CMPXCHG_SIZES(ord, o)                                                     \
	__LSE_CMPXCHG(ord, 1, cas##o##b, "w")                                           \
	__LSE_CMPXCHG(ord, 2, cas##o##h, "w")                                           \
	__LSE_CMPXCHG(ord, 4, cas##o, "w")                                              \
	__LSE_CMPXCHG(ord, 8, cas##o, "x")

__LSE_CMPXCHG_SIZES(, )
__LSE_CMPXCHG_SIZES(acq_, a)
__LSE_CMPXCHG_SIZES(rel_, l)
__LSE_CMPXCHG_SIZES(mb_, al)

/* CASP returns the pair found; the XORs with the expected words give 0 on success. */
#define __LSE_CMPXCHG_DBL(name, o)                                                      \
	__ATOMIC_CMPXCHG_DBL_SITE(__lse_cmpxchg_double##name,                           \
				  __LSE_PREAMBLE                                        \
				  "	casp" #o "	x0, x1, x2, x3, [x4]\n"        \
				  "	eor	x0, x0, %[o1]\n"                       \
				  "	eor	x1, x1, %[o2]\n"                       \
				  "	orr	x0, x0, x1\n")

__LSE_CMPXCHG_DBL(, )
__LSE_CMPXCHG_DBL(_mb, al)
