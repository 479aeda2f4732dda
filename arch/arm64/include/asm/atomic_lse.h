/*
 * Every atomic call site: the call of its LL/SC routine in place, with the
 * NOPs that pad it to the length of its ARMv8.1 LSE sequence, and that
 * sequence as the replacement the alternatives put there on a system
 * with "LSE atomic instructions" (asm/lse.h). Both forms keep the operand
 * and result registers of asm/atomic_ll_sc.h; the LSE forms use x30 as
 * their only scratch register. Ordering suffixes: fully ordered AL,
 * acquire A, release L, relaxed none. Not for direct inclusion: use
 * <tovek/atomic.h>.
 */
#pragma once

#include <asm/atomic_ll_sc.h>
#include <asm/lse.h>

#define __LSE_NEG(R) "	neg	" R "0, " R "0\n"
#define __LSE_MVN(R) "	mvn	" R "0, " R "0\n"

/* routine: the LL/SC routine's name without __ll_sc_; pad: NOPs after its call. */
#define __ATOMIC_SITE_SEQ(routine, pad, lse) ARM64_LSE_ATOMIC_INSN(__LL_SC_CALL(routine, pad), lse)

/* No result: the store forms, always relaxed. */
#define __ATOMIC_OP(pfx, T, R, op, pad, seq)                                            \
	__ATOMIC_COUNTER_SITE(pfx##_##op, pfx, void, T, R,                              \
			      __ATOMIC_SITE_SEQ(#pfx "_" #op, pad, seq), relaxed)

/* The new value: the old one comes back in x30 and is added to the operand. */
#define __ATOMIC_OP_RETURN(pfx, T, R, name, pad, pre, o, sfx, cl)                       \
	__ATOMIC_COUNTER_SITE(pfx##_##name##sfx, pfx, T, T, R,                          \
			      __ATOMIC_SITE_SEQ(#pfx "_" #name #sfx, pad,               \
						pre                                     \
						"	ldadd" #o "	" R "0, " R "30, [x1]\n" \
						"	add	" R "0, " R "0, " R "30\n"),    \
			      cl)

/* The old value, loaded straight into the operand register. */
#define __ATOMIC_FETCH_OP(pfx, T, R, name, pad, pre, insn, o, sfx, cl)                  \
	__ATOMIC_COUNTER_SITE(pfx##_##name##sfx, pfx, T, T, R,                          \
			      __ATOMIC_SITE_SEQ(#pfx "_" #name #sfx, pad,               \
						pre "	" #insn #o "	" R "0, " R "0, [x1]\n"), \
			      cl)

#define __ATOMIC_OP_RETURN_ORDERINGS(pfx, T, R, name, pad, pre)                         \
	__ATOMIC_OP_RETURN(pfx, T, R, name, pad, pre, al, , ordered)                    \
	__ATOMIC_OP_RETURN(pfx, T, R, name, pad, pre, , _relaxed, relaxed)              \
	__ATOMIC_OP_RETURN(pfx, T, R, name, pad, pre, a, _acquire, ordered)             \
	__ATOMIC_OP_RETURN(pfx, T, R, name, pad, pre, l, _release, ordered)

#define __ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, name, pad, pre, insn)                    \
	__ATOMIC_FETCH_OP(pfx, T, R, name, pad, pre, insn, al, , ordered)               \
	__ATOMIC_FETCH_OP(pfx, T, R, name, pad, pre, insn, , _relaxed, relaxed)         \
	__ATOMIC_FETCH_OP(pfx, T, R, name, pad, pre, insn, a, _acquire, ordered)        \
	__ATOMIC_FETCH_OP(pfx, T, R, name, pad, pre, insn, l, _release, ordered)

/* The atomic_t and atomic64_t read-modify-write operations. */
#define __ATOMIC_SITES(pfx, T, R)                                                       \
	__ATOMIC_OP(pfx, T, R, add, , "	stadd	" R "0, [x1]\n")                        \
	__ATOMIC_OP(pfx, T, R, or, , "	stset	" R "0, [x1]\n")                        \
	__ATOMIC_OP(pfx, T, R, xor, , "	steor	" R "0, [x1]\n")                        \
	__ATOMIC_OP(pfx, T, R, andnot, , "	stclr	" R "0, [x1]\n")                    \
	__ATOMIC_OP(pfx, T, R, sub, __NOP1, __LSE_NEG(R) "	stadd	" R "0, [x1]\n")    \
	__ATOMIC_OP(pfx, T, R, and, __NOP1, __LSE_MVN(R) "	stclr	" R "0, [x1]\n")    \
	__ATOMIC_OP_RETURN_ORDERINGS(pfx, T, R, add_return, __NOP1, )                   \
	__ATOMIC_OP_RETURN_ORDERINGS(pfx, T, R, sub_return, __NOP2, __LSE_NEG(R))       \
	__ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, fetch_add, , , ldadd)                    \
	__ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, fetch_or, , , ldset)                     \
	__ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, fetch_xor, , , ldeor)                    \
	__ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, fetch_andnot, , , ldclr)                 \
	__ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, fetch_sub, __NOP1, __LSE_NEG(R), ldadd)  \
	__ATOMIC_FETCH_OP_ORDERINGS(pfx, T, R, fetch_and, __NOP1, __LSE_MVN(R), ldclr)

__ATOMIC_SITES(atomic, int, "w")
__ATOMIC_SITES(atomic64, s64, "x")

/*
 * The old value minus 1; negative means nothing was stored. The LSE loop
 * retries when the CAS found another value than the one loaded
 * (x30 - 1 - result non-zero). The signed "less than" also refuses the
 * most negative value, whose decrement would wrap positive, and the final
 * CSEL returns that value itself so that the result stays negative. Eight
 * instructions: the call and seven NOPs.
 */
__ATOMIC64_DEC_IF_POSITIVE_SITE(atomic64_dec_if_positive,
				__ATOMIC_SITE_SEQ("atomic64_dec_if_positive", __NOP7,
						  "1:	ldr	x30, [%[v]]\n"
						  "	subs	%[ret], x30, #1\n"
						  "	b.lt	2f\n"
						  "	casal	x30, %[ret], [%[v]]\n"
						  "	sub	x30, x30, #1\n"
						  "	sub	x30, x30, %[ret]\n"
						  "	cbnz	x30, 1b\n"
						  "2:	csel	%[ret], x30, %[ret], vs\n"))

/* The expected value travels through x30; the value found ends in x0. */
#define __ATOMIC_CMPXCHG(ord, sz, insn, R)                                              \
	__ATOMIC_CMPXCHG_SITE(__cmpxchg_case_##ord##sz,                                 \
			      __ATOMIC_SITE_SEQ("__cmpxchg_case_" #ord #sz, __NOP2,     \
						"	mov	x30, x1\n"                     \
						"	" #insn "	" R "30, " R "2, [x0]\n" \
						"	mov	x0, x30\n"))

#define __ATOMIC_CMPXCHG_SIZES(ord, o)                                                  \
	__ATOMIC_CMPXCHG(ord, 1, cas##o##b, "w")                                        \
	__ATOMIC_CMPXCHG(ord, 2, cas##o##h, "w")                                        \
	__ATOMIC_CMPXCHG(ord, 4, cas##o, "w")                                           \
	__ATOMIC_CMPXCHG(ord, 8, cas##o, "x")

__ATOMIC_CMPXCHG_SIZES(, )
__ATOMIC_CMPXCHG_SIZES(acq_, a)
__ATOMIC_CMPXCHG_SIZES(rel_, l)
__ATOMIC_CMPXCHG_SIZES(mb_, al)

/* CASP returns the pair found; the XORs with the expected words give 0 on success. */
#define __ATOMIC_CMPXCHG_DBL(name, o)                                                   \
	__ATOMIC_CMPXCHG_DBL_SITE(__cmpxchg_double##name,                               \
				  __ATOMIC_SITE_SEQ("__cmpxchg_double" #name, __NOP3,   \
						    "	casp" #o "	x0, x1, x2, x3, [x4]\n" \
						    "	eor	x0, x0, %[o1]\n"               \
						    "	eor	x1, x1, %[o2]\n"               \
						    "	orr	x0, x0, x1\n"))

__ATOMIC_CMPXCHG_DBL(, )
__ATOMIC_CMPXCHG_DBL(_mb, al)
