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
	static __always_inline void __lse_##pfx##_##op(T i, pfx##_t *v)                 \
	{                                                                               \
		register T r0 asm(R "0") = i;                                           \
		register pfx##_t *x1 asm("x1") = v;                                     \
		asm volatile(__LSE_PREAMBLE seq                                         \
			     : "+r"(r0), "+Q"(v->counter)                               \
			     : "r"(x1)                                                  \
			     : __LL_SC_CLOBBERS);                                       \
	}

/* The new value: the old one comes back in x30 and is added to the operand. */
#define __LSE_OP_RETURN(pfx, T, R, name, pre, o, sfx, cl)                               \
	static __always_inline T __lse_##pfx##_##name##sfx(T i, pfx##_t *v)             \
	{                                                                               \
		register T r0 asm(R "0") = i;                                           \
		register pfx##_t *x1 asm("x1") = v;                                     \
		asm volatile(__LSE_PREAMBLE pre                                         \
			     "	ldadd" #o "	" R "0, " R "30, [x1]\n"                \
			     "	add	" R "0, " R "0, " R "30\n"                      \
			     : "+r"(r0), "+Q"(v->counter)                               \
			     : "r"(x1)                                                  \
			     : __ATOMIC_CL_##cl);                                       \
		return r0;                                                              \
	}

/* The old value, loaded straight into the operand register. */
#define __LSE_FETCH_OP(pfx, T, R, name, pre, insn, o, sfx, cl)                          \
	static __always_inline T __lse_##pfx##_##name##sfx(T i, pfx##_t *v)             \
	{                                                                               \
		register T r0 asm(R "0") = i;                                           \
		register pfx##_t *x1 asm("x1") = v;                                     \
		asm volatile(__LSE_PREAMBLE pre                                         \
			     "	" #insn #o "	" R "0, " R "0, [x1]\n"                 \
			     : "+r"(r0), "+Q"(v->counter)                               \
			     : "r"(x1)                                                  \
			     : __ATOMIC_CL_##cl);                                       \
		return r0;                                                              \
	}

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
static __always_inline s64 __lse_atomic64_dec_if_positive(atomic64_t *v)
{
	register s64 x0 asm("x0") = (s64)v;
	asm volatile(__LSE_PREAMBLE
		     "1:	ldr	x30, [%[v]]\n"
		     "	subs	%[ret], x30, #1\n"
		     "	b.lt	2f\n"
		     "	casal	x30, %[ret], [%[v]]\n"
		     "	sub	x30, x30, #1\n"
		     "	sub	x30, x30, %[ret]\n"
		     "	cbnz	x30, 1b\n"
		     "2:	csel	%[ret], x30, %[ret], vs\n"
		     : [ret] "+&r"(x0), "+Q"(v->counter)
		     : [v] "r"(v)
		     : __LL_SC_CLOBBERS_ORDERED);
	return x0;
}

/* The expected value travels through x30; the value found ends in x0. */
#define __LSE_CMPXCHG(ord, sz, insn, R)                                                 \
	static __always_inline u64 __lse_cmpxchg_case_##ord##sz(volatile void *ptr,     \
							       u64 old, u64 new_)       \
	{                                                                               \
		register u64 x0 asm("x0") = (u64)ptr;                                   \
		register u64 x1 asm("x1") = old;                                        \
		register u64 x2 asm("x2") = new_;                                       \
		asm volatile(__LSE_PREAMBLE                                             \
			     "	mov	x30, x1\n"                                      \
			     "	" #insn "	" R "30, " R "2, [x0]\n"                \
			     "	mov	x0, x30\n"                                      \
			     : "+r"(x0)                                                 \
			     : "r"(x1), "r"(x2)                                         \
			     : __LL_SC_CLOBBERS_ORDERED);                               \
		return x0;                                                              \
	}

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
	static __always_inline u64 __lse_cmpxchg_double##name(                          \
		u64 old1, u64 old2, u64 new1, u64 new2, volatile void *ptr)             \
	{                                                                               \
		register u64 x0 asm("x0") = old1;                                       \
		register u64 x1 asm("x1") = old2;                                       \
		register u64 x2 asm("x2") = new1;                                       \
		register u64 x3 asm("x3") = new2;                                       \
		register volatile void *x4 asm("x4") = ptr;                             \
		asm volatile(__LSE_PREAMBLE                                             \
			     "	casp" #o "	x0, x1, x2, x3, [x4]\n"                 \
			     "	eor	x0, x0, %[o1]\n"                                \
			     "	eor	x1, x1, %[o2]\n"                                \
			     "	orr	x0, x0, x1\n"                                   \
			     : "+&r"(x0), "+&r"(x1)                                     \
			     : "r"(x2), "r"(x3), "r"(x4), [o1] "r"(old1), [o2] "r"(old2) \
			     : __LL_SC_CLOBBERS_ORDERED);                               \
		return x0;                                                              \
	}

__LSE_CMPXCHG_DBL(, )
__LSE_CMPXCHG_DBL(_mb, al)
