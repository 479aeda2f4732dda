/*
 * Call sites of the out-of-line LL/SC routines (arch/arm64/lib/atomic_ll_sc.S).
 * Each site binds its operands to the routine's registers and is padded
 * with NOPs to the length of its LSE sequence (asm/atomic_lse.h), so the
 * two forms are interchangeable in place. Only x16, x17, x30, the flags
 * and the result change. Not for direct inclusion: use <tovek/atomic.h>.
 */
#pragma once

#include <tovek/compiler.h>

#define __LL_SC_CLOBBERS "x16", "x17", "x30", "cc"
/* Ordered forms also order the compiler's accesses around the site. */
#define __LL_SC_CLOBBERS_ORDERED __LL_SC_CLOBBERS, "memory"
/* By name, so that the lists pass through the generator macros whole. */
#define __ATOMIC_CL_relaxed __LL_SC_CLOBBERS
#define __ATOMIC_CL_ordered __LL_SC_CLOBBERS_ORDERED

#define __NOP1 "	nop\n"
#define __NOP2 __NOP1 __NOP1
#define __NOP3 __NOP2 __NOP1
#define __NOP4 __NOP3 __NOP1
#define __NOP7 __NOP4 __NOP3

#define __LL_SC_CALL(routine, pad) "	bl	__ll_sc_" routine "\n" pad

/*
 * The register bindings of the call sites, shared with their LSE forms
 * (asm/atomic_lse.h) so that both keep one contract; seq is the code at
 * the site: the call here, the LSE sequence there.
 */

/*
 * The operand in w0/x0, the counter's address in x1; the value-returning
 * forms (RT the counter's type) leave the result in w0/x0, the no-result
 * ones (RT void) are relaxed.
 */
#define __ATOMIC_COUNTER_SITE(fn, pfx, RT, T, R, seq, cl)                               \
	static __always_inline RT fn(T i, pfx##_t *v)                                   \
	{                                                                               \
		register T r0 asm(R "0") = i;                                           \
		register pfx##_t *x1 asm("x1") = v;                                     \
		asm volatile(seq                                                        \
			     : "+r"(r0), "+Q"(v->counter)                               \
			     : "r"(x1)                                                  \
			     : __ATOMIC_CL_##cl);                                       \
		return static_cast<RT>(r0);                                             \
	}

/* x0: the address in, the old value minus 1 out (negative: nothing stored). */
#define __ATOMIC64_DEC_IF_POSITIVE_SITE(fn, seq)                                        \
	static __always_inline s64 fn(atomic64_t *v)                                    \
	{                                                                               \
		register s64 x0 asm("x0") = (s64)v;                                     \
		asm volatile(seq                                                        \
			     : [ret] "+&r"(x0), "+Q"(v->counter)                        \
			     : [v] "r"(v)                                               \
			     : __LL_SC_CLOBBERS_ORDERED);                               \
		return x0;                                                              \
	}

/*
 * x0 address, x1 expected (zero-extended to 64 bits by the caller), x2
 * new; x0 the value found, zero-extended.
 */
#define __ATOMIC_CMPXCHG_SITE(fn, seq)                                                  \
	static __always_inline u64 fn(volatile void *ptr, u64 old, u64 new_)            \
	{                                                                               \
		register u64 x0 asm("x0") = (u64)ptr;                                   \
		register u64 x1 asm("x1") = old;                                        \
		register u64 x2 asm("x2") = new_;                                       \
		asm volatile(seq                                                        \
			     : "+r"(x0)                                                 \
			     : "r"(x1), "r"(x2)                                         \
			     : __LL_SC_CLOBBERS_ORDERED);                               \
		return x0;                                                              \
	}

/*
 * x0, x1 expected pair, x2, x3 new pair, x4 address; x0 zero on success.
 * x1 counts as changed and the expected words are also at hand in other
 * registers (o1, o2) because the LSE form overwrites x0 and x1.
 */
#define __ATOMIC_CMPXCHG_DBL_SITE(fn, seq)                                              \
	static __always_inline u64 fn(u64 old1, u64 old2, u64 new1, u64 new2,           \
				      volatile void *ptr)                               \
	{                                                                               \
		register u64 x0 asm("x0") = old1;                                       \
		register u64 x1 asm("x1") = old2;                                       \
		register u64 x2 asm("x2") = new1;                                       \
		register u64 x3 asm("x3") = new2;                                       \
		register volatile void *x4 asm("x4") = ptr;                             \
		asm volatile(seq                                                        \
			     : "+&r"(x0), "+&r"(x1)                                     \
			     : "r"(x2), "r"(x3), "r"(x4), [o1] "r"(old1), [o2] "r"(old2) \
			     : __LL_SC_CLOBBERS_ORDERED);                               \
		return x0;                                                              \
	}

#define __LL_SC_SITE(pfx, RT, T, R, name, pad, sfx, cl)                                 \
	__ATOMIC_COUNTER_SITE(__ll_sc_site_##pfx##_##name##sfx, pfx, RT, T, R,          \
			      __LL_SC_CALL(#pfx "_" #name #sfx, pad), cl)

#define __LL_SC_SITE_OP(pfx, T, R, op, pad) __LL_SC_SITE(pfx, void, T, R, op, pad, , relaxed)

#define __LL_SC_SITE_RET_ORDERINGS(pfx, T, R, name, pad)                                \
	__LL_SC_SITE(pfx, T, T, R, name, pad, , ordered)                                \
	__LL_SC_SITE(pfx, T, T, R, name, pad, _relaxed, relaxed)                        \
	__LL_SC_SITE(pfx, T, T, R, name, pad, _acquire, ordered)                        \
	__LL_SC_SITE(pfx, T, T, R, name, pad, _release, ordered)

#define __LL_SC_SITES(pfx, T, R)                                                        \
	__LL_SC_SITE_OP(pfx, T, R, add, )                                               \
	__LL_SC_SITE_OP(pfx, T, R, or, )                                                \
	__LL_SC_SITE_OP(pfx, T, R, xor, )                                               \
	__LL_SC_SITE_OP(pfx, T, R, andnot, )                                            \
	__LL_SC_SITE_OP(pfx, T, R, sub, __NOP1)                                         \
	__LL_SC_SITE_OP(pfx, T, R, and, __NOP1)                                         \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, add_return, __NOP1)                       \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, sub_return, __NOP2)                       \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, fetch_add, )                              \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, fetch_or, )                               \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, fetch_xor, )                              \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, fetch_andnot, )                           \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, fetch_sub, __NOP1)                        \
	__LL_SC_SITE_RET_ORDERINGS(pfx, T, R, fetch_and, __NOP1)

__LL_SC_SITES(atomic, int, "w")
__LL_SC_SITES(atomic64, s64, "x")

/* Eight instructions, the length of the LSE loop. */
__ATOMIC64_DEC_IF_POSITIVE_SITE(__ll_sc_site_atomic64_dec_if_positive,
				__LL_SC_CALL("atomic64_dec_if_positive", __NOP7))

#define __LL_SC_SITE_CMPXCHG(ord, sz)                                                   \
	__ATOMIC_CMPXCHG_SITE(__ll_sc_site_cmpxchg_case_##ord##sz,                      \
			      __LL_SC_CALL("__cmpxchg_case_" #ord #sz, __NOP2))

#define __LL_SC_SITE_CMPXCHG_SIZES(ord)                                                 \
	__LL_SC_SITE_CMPXCHG(ord, 1)                                                    \
	__LL_SC_SITE_CMPXCHG(ord, 2)                                                    \
	__LL_SC_SITE_CMPXCHG(ord, 4)                                                    \
	__LL_SC_SITE_CMPXCHG(ord, 8)

__LL_SC_SITE_CMPXCHG_SIZES()
__LL_SC_SITE_CMPXCHG_SIZES(acq_)
__LL_SC_SITE_CMPXCHG_SIZES(rel_)
__LL_SC_SITE_CMPXCHG_SIZES(mb_)

#define __LL_SC_SITE_CMPXCHG_DBL(name)                                                  \
	__ATOMIC_CMPXCHG_DBL_SITE(__ll_sc_site_cmpxchg_double##name,                    \
				  __LL_SC_CALL("__cmpxchg_double" #name, __NOP3))

__LL_SC_SITE_CMPXCHG_DBL()
__LL_SC_SITE_CMPXCHG_DBL(_mb)
