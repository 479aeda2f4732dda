/*
 * The register contract of the atomic call sites: the default form of each
 * site calls an out-of-line LL/SC routine (arch/arm64/lib/atomic_ll_sc.S),
 * padded with NOPs to the length of the LSE sequence that may replace it
 * (asm/atomic_lse.h), so the two forms are interchangeable in place. Only
 * x16, x17, x30, the flags and the result change. Not for direct
 * inclusion: use <tovek/atomic.h>.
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
 * The register bindings of the call sites, one contract for both forms;
 * seq is the code at the site: the call with its LSE replacement.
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
