/*
 * Atomic counters and operations. The read-modify-write operations are
 * the architecture's (asm/atomic.h, asm/cmpxchg.h); this layer adds the
 * plain reads and sets, the increment/decrement spellings and the
 * composite operations, which are compare-and-exchange loops.
 */
#pragma once

#include <tovek/compiler.h>

typedef struct { int counter; } atomic_t;
typedef struct { s64 counter; } atomic64_t;
typedef atomic64_t atomic_long_t;

static_assert(sizeof(atomic_t) == 4 && alignof(atomic_t) == 4);
static_assert(sizeof(atomic64_t) == 8 && alignof(atomic64_t) == 8);

#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }

#include <asm/barrier.h>
#include <asm/atomic.h>
#include <asm/cmpxchg.h>

/* One ordering (sfx: none for fully ordered, _relaxed, _acquire, _release) of the derived forms. */
#define __ATOMIC_GENERIC_ORDERING(pfx, T, sfx)                                          \
	static __always_inline T pfx##_inc_return##sfx(pfx##_t *v) { return pfx##_add_return##sfx(1, v); } \
	static __always_inline T pfx##_dec_return##sfx(pfx##_t *v) { return pfx##_sub_return##sfx(1, v); } \
	static __always_inline T pfx##_fetch_inc##sfx(pfx##_t *v) { return pfx##_fetch_add##sfx(1, v); } \
	static __always_inline T pfx##_fetch_dec##sfx(pfx##_t *v) { return pfx##_fetch_sub##sfx(1, v); } \
	static __always_inline T pfx##_xchg##sfx(pfx##_t *v, T n) { return xchg##sfx(&v->counter, n); } \
	static __always_inline T pfx##_cmpxchg##sfx(pfx##_t *v, T o, T n) { return cmpxchg##sfx(&v->counter, o, n); } \
	static __always_inline bool pfx##_try_cmpxchg##sfx(pfx##_t *v, T *o, T n) { return try_cmpxchg##sfx(&v->counter, o, n); }

#define __ATOMIC_GENERIC_FAMILY(pfx, T)                                                 \
	/* Single-copy-atomic plain accesses: no barrier, no routine. */                \
	static __always_inline T pfx##_read(const pfx##_t *v) { return READ_ONCE(v->counter); } \
	static __always_inline T pfx##_read_acquire(const pfx##_t *v) { return smp_load_acquire(&v->counter); } \
	static __always_inline void pfx##_set(pfx##_t *v, T i) { WRITE_ONCE(v->counter, i); } \
	static __always_inline void pfx##_set_release(pfx##_t *v, T i) { smp_store_release(&v->counter, i); } \
	static __always_inline void pfx##_inc(pfx##_t *v) { pfx##_add(1, v); }          \
	static __always_inline void pfx##_dec(pfx##_t *v) { pfx##_sub(1, v); }          \
	__ATOMIC_GENERIC_ORDERING(pfx, T, )                                             \
	__ATOMIC_GENERIC_ORDERING(pfx, T, _relaxed)                                     \
	__ATOMIC_GENERIC_ORDERING(pfx, T, _acquire)                                     \
	__ATOMIC_GENERIC_ORDERING(pfx, T, _release)                                     \
	static __always_inline bool pfx##_dec_and_test(pfx##_t *v) { return pfx##_dec_return(v) == 0; } \
	static __always_inline bool pfx##_inc_and_test(pfx##_t *v) { return pfx##_inc_return(v) == 0; } \
	static __always_inline bool pfx##_sub_and_test(T i, pfx##_t *v) { return pfx##_sub_return(i, v) == 0; } \
	static __always_inline bool pfx##_add_negative(T i, pfx##_t *v) { return pfx##_add_return(i, v) < 0; } \
	/* Adds a unless the counter holds u; returns the value seen. Fully ordered when it adds. */ \
	static __always_inline T pfx##_fetch_add_unless(pfx##_t *v, T a, T u)           \
	{                                                                               \
		T c = pfx##_read(v);                                                    \
		do {                                                                    \
			if (unlikely(c == u))                                           \
				break;                                                  \
		} while (!pfx##_try_cmpxchg(v, &c, (T)((u64)c + (u64)a)));              \
		return c;                                                               \
	}                                                                               \
	static __always_inline bool pfx##_add_unless(pfx##_t *v, T a, T u) { return pfx##_fetch_add_unless(v, a, u) != u; } \
	static __always_inline bool pfx##_inc_not_zero(pfx##_t *v) { return pfx##_add_unless(v, 1, 0); }

__ATOMIC_GENERIC_FAMILY(atomic, int)
__ATOMIC_GENERIC_FAMILY(atomic64, s64)

/* Longs are 64 bits: atomic_long_t is atomic64_t under its own names. */
#define atomic_long_read atomic64_read
#define atomic_long_read_acquire atomic64_read_acquire
#define atomic_long_set atomic64_set
#define atomic_long_set_release atomic64_set_release
#define atomic_long_add atomic64_add
#define atomic_long_sub atomic64_sub
#define atomic_long_and atomic64_and
#define atomic_long_or atomic64_or
#define atomic_long_xor atomic64_xor
#define atomic_long_andnot atomic64_andnot
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_add_return atomic64_add_return
#define atomic_long_add_return_relaxed atomic64_add_return_relaxed
#define atomic_long_add_return_acquire atomic64_add_return_acquire
#define atomic_long_add_return_release atomic64_add_return_release
#define atomic_long_sub_return atomic64_sub_return
#define atomic_long_sub_return_relaxed atomic64_sub_return_relaxed
#define atomic_long_sub_return_acquire atomic64_sub_return_acquire
#define atomic_long_sub_return_release atomic64_sub_return_release
#define atomic_long_inc_return atomic64_inc_return
#define atomic_long_dec_return atomic64_dec_return
#define atomic_long_fetch_add atomic64_fetch_add
#define atomic_long_fetch_sub atomic64_fetch_sub
#define atomic_long_fetch_and atomic64_fetch_and
#define atomic_long_fetch_andnot atomic64_fetch_andnot
#define atomic_long_fetch_or atomic64_fetch_or
#define atomic_long_fetch_xor atomic64_fetch_xor
#define atomic_long_dec_and_test atomic64_dec_and_test
#define atomic_long_inc_and_test atomic64_inc_and_test
#define atomic_long_sub_and_test atomic64_sub_and_test
#define atomic_long_add_negative atomic64_add_negative
#define atomic_long_xchg atomic64_xchg
#define atomic_long_xchg_relaxed atomic64_xchg_relaxed
#define atomic_long_xchg_acquire atomic64_xchg_acquire
#define atomic_long_xchg_release atomic64_xchg_release
#define atomic_long_cmpxchg atomic64_cmpxchg
#define atomic_long_cmpxchg_relaxed atomic64_cmpxchg_relaxed
#define atomic_long_cmpxchg_acquire atomic64_cmpxchg_acquire
#define atomic_long_cmpxchg_release atomic64_cmpxchg_release
#define atomic_long_try_cmpxchg atomic64_try_cmpxchg
#define atomic_long_try_cmpxchg_relaxed atomic64_try_cmpxchg_relaxed
#define atomic_long_try_cmpxchg_acquire atomic64_try_cmpxchg_acquire
#define atomic_long_try_cmpxchg_release atomic64_try_cmpxchg_release
#define atomic_long_fetch_add_unless atomic64_fetch_add_unless
#define atomic_long_add_unless atomic64_add_unless
#define atomic_long_inc_not_zero atomic64_inc_not_zero
#define atomic_long_dec_if_positive atomic64_dec_if_positive
