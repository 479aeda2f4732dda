/*
 * Exchange and compare-and-exchange on plain 1-, 2-, 4- and 8-byte
 * objects, and the double compare-and-exchange of a 16-byte-aligned pair
 * of words. Not for direct inclusion: use <tovek/atomic.h>.
 */
#pragma once

#include <asm/atomic_lse.h>
#include <tovek/bug.h>

/*
 * Exchange is inline at the site: an exclusive loop behind a store-intent
 * prefetch, patched into one SWP padded to the loop's length where the
 * system has LSE.
 */
#define __XCHG_CASE(R, sz, name, ld, st, mb, swp, pad)                                  \
	static __always_inline u64 __xchg_case_##name##sz(u64 x, volatile void *ptr)    \
	{                                                                               \
		u64 ret;                                                                \
		u32 tmp;                                                                \
		asm volatile(ARM64_LSE_ATOMIC_INSN(                                     \
				     "	prfm	pstl1strm, [%2]\n"                      \
				     "1:	" ld "	%" R "0, [%2]\n"                \
				     "	" st "	%w1, %" R "3, [%2]\n"                   \
				     "	cbnz	%w1, 1b\n" mb,                          \
				     "	" swp "	%" R "3, %" R "0, [%2]\n" pad)          \
			     : "=&r"(ret), "=&r"(tmp)                                   \
			     : "r"(ptr), "r"(x)                                         \
			     : "memory");                                               \
		return ret;                                                             \
	}

#define __XCHG_SIZES(name, ldo, sto, mb, swpo, pad)                                     \
	__XCHG_CASE("w", 1, name, "ld" ldo "xrb", "st" sto "xrb", mb, "swp" swpo "b", pad) \
	__XCHG_CASE("w", 2, name, "ld" ldo "xrh", "st" sto "xrh", mb, "swp" swpo "h", pad) \
	__XCHG_CASE("w", 4, name, "ld" ldo "xr", "st" sto "xr", mb, "swp" swpo, pad)    \
	__XCHG_CASE("x", 8, name, "ld" ldo "xr", "st" sto "xr", mb, "swp" swpo, pad)

__XCHG_SIZES(relaxed_, "", "", "", "", __NOP3)
__XCHG_SIZES(acq_, "a", "", "", "a", __NOP3)
__XCHG_SIZES(rel_, "", "l", "", "l", __NOP3)
__XCHG_SIZES(mb_, "", "l", "	dmb	ish\n", "al", __NOP4)

#define __XCHG_DISPATCH(name)                                                           \
	static __always_inline u64 __xchg_##name(u64 x, volatile void *ptr, int size)   \
	{                                                                               \
		switch (size) {                                                         \
		case 1:                                                                 \
			return __xchg_case_##name##1(x, ptr);                           \
		case 2:                                                                 \
			return __xchg_case_##name##2(x, ptr);                           \
		case 4:                                                                 \
			return __xchg_case_##name##4(x, ptr);                           \
		default:                                                                \
			return __xchg_case_##name##8(x, ptr);                           \
		}                                                                       \
	}

__XCHG_DISPATCH(relaxed_)
__XCHG_DISPATCH(acq_)
__XCHG_DISPATCH(rel_)
__XCHG_DISPATCH(mb_)

#define __cmpxchg_check_size(p)                                                         \
	static_assert(sizeof(*(p)) == 1 || sizeof(*(p)) == 2 || sizeof(*(p)) == 4 ||    \
			      sizeof(*(p)) == 8,                                        \
		      "atomic exchange works on 1, 2, 4 or 8 bytes")

#define __xchg_wrapper(name, p, n) ({                                                   \
	__cmpxchg_check_size(p);                                                        \
	__typeof__(*(p)) __xchg_n = (n);                                                \
	(__typeof__(*(p)))__xchg_##name((u64)__xchg_n, (p), sizeof(*(p))); })

#define xchg(p, n) __xchg_wrapper(mb_, p, n)
#define xchg_relaxed(p, n) __xchg_wrapper(relaxed_, p, n)
#define xchg_acquire(p, n) __xchg_wrapper(acq_, p, n)
#define xchg_release(p, n) __xchg_wrapper(rel_, p, n)

/*
 * The expected value is narrowed to the object's size (zero-extended), as
 * the routines compare the whole register with the zero-extended load.
 */
#define __CMPXCHG_DISPATCH(name, ord)                                                   \
	static __always_inline u64 __cmpxchg_##name(volatile void *ptr, u64 old, u64 new_, \
						    int size)                           \
	{                                                                               \
		switch (size) {                                                         \
		case 1:                                                                 \
			return __cmpxchg_case_##ord##1(ptr, (u8)old, new_);             \
		case 2:                                                                 \
			return __cmpxchg_case_##ord##2(ptr, (u16)old, new_);            \
		case 4:                                                                 \
			return __cmpxchg_case_##ord##4(ptr, (u32)old, new_);            \
		default:                                                                \
			return __cmpxchg_case_##ord##8(ptr, old, new_);                 \
		}                                                                       \
	}

__CMPXCHG_DISPATCH(relaxed, )
__CMPXCHG_DISPATCH(acq, acq_)
__CMPXCHG_DISPATCH(rel, rel_)
__CMPXCHG_DISPATCH(mb, mb_)

#define __cmpxchg_wrapper(name, p, o, n) ({                                             \
	__cmpxchg_check_size(p);                                                        \
	__typeof__(*(p)) __cmpxchg_o = (o);                                             \
	__typeof__(*(p)) __cmpxchg_n = (n);                                             \
	(__typeof__(*(p)))__cmpxchg_##name((p), (u64)__cmpxchg_o, (u64)__cmpxchg_n,     \
					   sizeof(*(p))); })

/* Each returns the value found; it equals the expected one on success. */
#define cmpxchg(p, o, n) __cmpxchg_wrapper(mb, p, o, n)
#define cmpxchg_relaxed(p, o, n) __cmpxchg_wrapper(relaxed, p, o, n)
#define cmpxchg_acquire(p, o, n) __cmpxchg_wrapper(acq, p, o, n)
#define cmpxchg_release(p, o, n) __cmpxchg_wrapper(rel, p, o, n)

/* True on success; on failure *po receives the value found. */
#define __try_cmpxchg_wrapper(name, p, po, n) ({                                        \
	__typeof__(p) __try_p = (p);                                                    \
	__typeof__(po) __try_po = (po);                                                 \
	__typeof__(*(p)) __try_o = *__try_po;                                           \
	__typeof__(*(p)) __try_r = name(__try_p, __try_o, (n));                         \
	bool __try_ok = __try_r == __try_o;                                             \
	if (unlikely(!__try_ok))                                                        \
		*__try_po = __try_r;                                                    \
	likely(__try_ok); })

#define try_cmpxchg(p, po, n) __try_cmpxchg_wrapper(cmpxchg, p, po, n)
#define try_cmpxchg_relaxed(p, po, n) __try_cmpxchg_wrapper(cmpxchg_relaxed, p, po, n)
#define try_cmpxchg_acquire(p, po, n) __try_cmpxchg_wrapper(cmpxchg_acquire, p, po, n)
#define try_cmpxchg_release(p, po, n) __try_cmpxchg_wrapper(cmpxchg_release, p, po, n)

/*
 * Two adjacent 64-bit words, the pair 16-byte aligned, fully ordered;
 * true when both matched and were replaced. A pair that is not adjacent
 * would compare one word and store over another, so it is refused.
 */
#define cmpxchg_double(p1, p2, o1, o2, n1, n2) ({                                       \
	static_assert(sizeof(*(p1)) == 8 && sizeof(*(p2)) == 8,                         \
		      "cmpxchg_double works on 64-bit words");                          \
	BUG_ON((unsigned long)(p2) != (unsigned long)(p1) + 8);                         \
	!__cmpxchg_double_mb((u64)(o1), (u64)(o2), (u64)(n1), (u64)(n2), (p1)); })
