/*
 * INTERIM interface of the atomic operations (builtins). The atomics work
 * replaces the bodies with the LSE / LL-SC call sites; the names and
 * signatures below stay.
 */
#pragma once

#include <tovek/compiler.h>

typedef struct { int counter; } atomic_t;
typedef struct { s64 counter; } atomic64_t;
typedef atomic64_t atomic_long_t;

#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }

#define smp_mb() asm volatile("dmb ish" : : : "memory")
#define smp_rmb() asm volatile("dmb ishld" : : : "memory")
#define smp_wmb() asm volatile("dmb ishst" : : : "memory")
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_cond_load_relaxed(p, cond) ({ __typeof__(*(p)) VAL; \
	for (;;) { VAL = READ_ONCE(*(p)); if (cond) break; asm volatile("yield"); } VAL; })
#define smp_cond_load_acquire(p, cond) ({ __typeof__(*(p)) VAL; \
	for (;;) { VAL = smp_load_acquire(p); if (cond) break; asm volatile("yield"); } VAL; })

#define __ATOMIC_STUB_ORDERS(X, pfx, T, op, bop)                                           \
	X(pfx, T, op, bop, , __ATOMIC_SEQ_CST) X(pfx, T, op, bop, _relaxed, __ATOMIC_RELAXED) \
	X(pfx, T, op, bop, _acquire, __ATOMIC_ACQUIRE) X(pfx, T, op, bop, _release, __ATOMIC_RELEASE)

#define __ATOMIC_STUB_FETCH(pfx, T, op, bop, sfx, mo)                                     \
	static __always_inline T pfx##_fetch_##op##sfx(T i, pfx##_t *v)                    \
	{ return bop(&v->counter, i, mo); }
#define __ATOMIC_STUB_RETURN(pfx, T, op, bop, sfx, mo)                                    \
	static __always_inline T pfx##_##op##_return##sfx(T i, pfx##_t *v)                 \
	{ return bop(&v->counter, i, mo); }

static __always_inline long __stub_fetch_andnot(void *p, long i, int mo, int size)
{
	if (size == 4)
		return __atomic_fetch_and((int *)p, ~(int)i, mo);
	return __atomic_fetch_and((long *)p, ~i, mo);
}

#define __ATOMIC_STUB_FAMILY(pfx, T)                                                       \
	static __always_inline T pfx##_read(const pfx##_t *v) { return READ_ONCE(v->counter); } \
	static __always_inline T pfx##_read_acquire(const pfx##_t *v) { return smp_load_acquire(&v->counter); } \
	static __always_inline void pfx##_set(pfx##_t *v, T i) { WRITE_ONCE(v->counter, i); } \
	static __always_inline void pfx##_set_release(pfx##_t *v, T i) { smp_store_release(&v->counter, i); } \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_FETCH, pfx, T, add, __atomic_fetch_add)          \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_FETCH, pfx, T, sub, __atomic_fetch_sub)          \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_FETCH, pfx, T, and, __atomic_fetch_and)          \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_FETCH, pfx, T, or, __atomic_fetch_or)            \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_FETCH, pfx, T, xor, __atomic_fetch_xor)          \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_RETURN, pfx, T, add, __atomic_add_fetch)         \
	__ATOMIC_STUB_ORDERS(__ATOMIC_STUB_RETURN, pfx, T, sub, __atomic_sub_fetch)         \
	static __always_inline T pfx##_fetch_andnot(T i, pfx##_t *v) { return (T)__stub_fetch_andnot(&v->counter, i, __ATOMIC_SEQ_CST, sizeof(T)); } \
	static __always_inline T pfx##_fetch_andnot_relaxed(T i, pfx##_t *v) { return (T)__stub_fetch_andnot(&v->counter, i, __ATOMIC_RELAXED, sizeof(T)); } \
	static __always_inline T pfx##_fetch_andnot_acquire(T i, pfx##_t *v) { return (T)__stub_fetch_andnot(&v->counter, i, __ATOMIC_ACQUIRE, sizeof(T)); } \
	static __always_inline T pfx##_fetch_andnot_release(T i, pfx##_t *v) { return (T)__stub_fetch_andnot(&v->counter, i, __ATOMIC_RELEASE, sizeof(T)); } \
	static __always_inline void pfx##_add(T i, pfx##_t *v) { pfx##_fetch_add_relaxed(i, v); } \
	static __always_inline void pfx##_sub(T i, pfx##_t *v) { pfx##_fetch_sub_relaxed(i, v); } \
	static __always_inline void pfx##_and(T i, pfx##_t *v) { pfx##_fetch_and_relaxed(i, v); } \
	static __always_inline void pfx##_andnot(T i, pfx##_t *v) { pfx##_fetch_andnot_relaxed(i, v); } \
	static __always_inline void pfx##_or(T i, pfx##_t *v) { pfx##_fetch_or_relaxed(i, v); } \
	static __always_inline void pfx##_xor(T i, pfx##_t *v) { pfx##_fetch_xor_relaxed(i, v); } \
	static __always_inline void pfx##_inc(pfx##_t *v) { pfx##_add(1, v); }             \
	static __always_inline void pfx##_dec(pfx##_t *v) { pfx##_sub(1, v); }             \
	static __always_inline T pfx##_inc_return(pfx##_t *v) { return pfx##_add_return(1, v); } \
	static __always_inline T pfx##_dec_return(pfx##_t *v) { return pfx##_sub_return(1, v); } \
	static __always_inline T pfx##_inc_return_relaxed(pfx##_t *v) { return pfx##_add_return_relaxed(1, v); } \
	static __always_inline T pfx##_dec_return_relaxed(pfx##_t *v) { return pfx##_sub_return_relaxed(1, v); } \
	static __always_inline T pfx##_inc_return_acquire(pfx##_t *v) { return pfx##_add_return_acquire(1, v); } \
	static __always_inline T pfx##_dec_return_release(pfx##_t *v) { return pfx##_sub_return_release(1, v); } \
	static __always_inline T pfx##_fetch_inc(pfx##_t *v) { return pfx##_fetch_add(1, v); } \
	static __always_inline T pfx##_fetch_dec(pfx##_t *v) { return pfx##_fetch_sub(1, v); } \
	static __always_inline bool pfx##_dec_and_test(pfx##_t *v) { return pfx##_dec_return(v) == 0; } \
	static __always_inline bool pfx##_inc_and_test(pfx##_t *v) { return pfx##_inc_return(v) == 0; } \
	static __always_inline bool pfx##_sub_and_test(T i, pfx##_t *v) { return pfx##_sub_return(i, v) == 0; } \
	static __always_inline bool pfx##_add_negative(T i, pfx##_t *v) { return pfx##_add_return(i, v) < 0; } \
	static __always_inline T pfx##_xchg(pfx##_t *v, T n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
	static __always_inline T pfx##_xchg_relaxed(pfx##_t *v, T n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_RELAXED); } \
	static __always_inline T pfx##_xchg_acquire(pfx##_t *v, T n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_ACQUIRE); } \
	static __always_inline T pfx##_xchg_release(pfx##_t *v, T n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_RELEASE); } \
	static __always_inline T pfx##_cmpxchg(pfx##_t *v, T o, T n) { __atomic_compare_exchange_n(&v->counter, &o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); return o; } \
	static __always_inline T pfx##_cmpxchg_relaxed(pfx##_t *v, T o, T n) { __atomic_compare_exchange_n(&v->counter, &o, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); return o; } \
	static __always_inline T pfx##_cmpxchg_acquire(pfx##_t *v, T o, T n) { __atomic_compare_exchange_n(&v->counter, &o, n, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED); return o; } \
	static __always_inline T pfx##_cmpxchg_release(pfx##_t *v, T o, T n) { __atomic_compare_exchange_n(&v->counter, &o, n, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED); return o; } \
	static __always_inline bool pfx##_try_cmpxchg(pfx##_t *v, T *o, T n) { T r = pfx##_cmpxchg(v, *o, n); bool ok = r == *o; *o = r; return ok; } \
	static __always_inline bool pfx##_try_cmpxchg_relaxed(pfx##_t *v, T *o, T n) { T r = pfx##_cmpxchg_relaxed(v, *o, n); bool ok = r == *o; *o = r; return ok; } \
	static __always_inline bool pfx##_try_cmpxchg_acquire(pfx##_t *v, T *o, T n) { T r = pfx##_cmpxchg_acquire(v, *o, n); bool ok = r == *o; *o = r; return ok; } \
	static __always_inline bool pfx##_try_cmpxchg_release(pfx##_t *v, T *o, T n) { T r = pfx##_cmpxchg_release(v, *o, n); bool ok = r == *o; *o = r; return ok; } \
	static __always_inline T pfx##_fetch_add_unless(pfx##_t *v, T a, T u) { T c = pfx##_read(v); do { if (c == u) break; } while (!pfx##_try_cmpxchg(v, &c, c + a)); return c; } \
	static __always_inline bool pfx##_add_unless(pfx##_t *v, T a, T u) { return pfx##_fetch_add_unless(v, a, u) != u; } \
	static __always_inline bool pfx##_inc_not_zero(pfx##_t *v) { return pfx##_add_unless(v, 1, 0); }

__ATOMIC_STUB_FAMILY(atomic, int)
__ATOMIC_STUB_FAMILY(atomic64, s64)

static __always_inline s64 atomic64_dec_if_positive(atomic64_t *v)
{
	s64 c = atomic64_read(v), n;
	do {
		n = c - 1;
		if (n < 0)
			break;
	} while (!atomic64_try_cmpxchg(v, &c, n));
	return n;
}

#define atomic_long_read atomic64_read
#define atomic_long_set atomic64_set
#define atomic_long_add atomic64_add
#define atomic_long_sub atomic64_sub
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_or atomic64_or
#define atomic_long_andnot atomic64_andnot
#define atomic_long_add_return atomic64_add_return
#define atomic_long_sub_return atomic64_sub_return
#define atomic_long_inc_return atomic64_inc_return
#define atomic_long_dec_return atomic64_dec_return
#define atomic_long_fetch_or atomic64_fetch_or
#define atomic_long_xchg atomic64_xchg
#define atomic_long_cmpxchg atomic64_cmpxchg
#define atomic_long_try_cmpxchg atomic64_try_cmpxchg

/* Plain objects of 1, 2, 4 or 8 bytes. */
#define xchg(p, n) __atomic_exchange_n((p), (n), __ATOMIC_SEQ_CST)
#define xchg_relaxed(p, n) __atomic_exchange_n((p), (n), __ATOMIC_RELAXED)
#define xchg_acquire(p, n) __atomic_exchange_n((p), (n), __ATOMIC_ACQUIRE)
#define xchg_release(p, n) __atomic_exchange_n((p), (n), __ATOMIC_RELEASE)
#define __stub_cmpxchg(p, o, n, mo) ({ __typeof__(*(p)) __o = (o); \
	__atomic_compare_exchange_n((p), &__o, (n), false, mo, __ATOMIC_RELAXED); __o; })
#define cmpxchg(p, o, n) __stub_cmpxchg(p, o, n, __ATOMIC_SEQ_CST)
#define cmpxchg_relaxed(p, o, n) __stub_cmpxchg(p, o, n, __ATOMIC_RELAXED)
#define cmpxchg_acquire(p, o, n) __stub_cmpxchg(p, o, n, __ATOMIC_ACQUIRE)
#define cmpxchg_release(p, o, n) __stub_cmpxchg(p, o, n, __ATOMIC_RELEASE)
#define try_cmpxchg(p, po, n) ({ __typeof__(*(p)) __r = cmpxchg((p), *(po), (n)); \
	bool __ok = __r == *(po); *(po) = __r; __ok; })
#define try_cmpxchg_relaxed(p, po, n) ({ __typeof__(*(p)) __r = cmpxchg_relaxed((p), *(po), (n)); \
	bool __ok = __r == *(po); *(po) = __r; __ok; })
/* Two adjacent 64-bit words, the pair 16-byte aligned; true when both matched. */
#define cmpxchg_double(p1, p2, o1, o2, n1, n2) ({ \
	unsigned __int128 __o = ((unsigned __int128)(u64)(o2) << 64) | (u64)(o1); \
	unsigned __int128 __n = ((unsigned __int128)(u64)(n2) << 64) | (u64)(n1); \
	__atomic_compare_exchange_n((unsigned __int128 *)(p1), &__o, __n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED); })
