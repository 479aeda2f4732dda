/*
 * The atomic_t and atomic64_t read-modify-write operations: every one is
 * an LL/SC call site or its LSE sequence, picked by the boot-time choice
 * of asm/lse.h. Not for direct inclusion: use <tovek/atomic.h>.
 */
#pragma once

#include <asm/atomic_lse.h>
#include <asm/atomic_ll_sc.h>
#include <asm/lse.h>

/* RT is void for the no-result forms, T for the value-returning ones. */
#define __ARCH_ATOMIC(pfx, RT, T, name)                                                 \
	static __always_inline RT pfx##_##name(T i, pfx##_t *v)                         \
	{                                                                               \
		if (system_uses_lse_atomics())                                          \
			return __lse_##pfx##_##name(i, v);                              \
		return __ll_sc_site_##pfx##_##name(i, v);                               \
	}

#define __ARCH_ATOMIC_RET_ORDERINGS(pfx, T, name)                                       \
	__ARCH_ATOMIC(pfx, T, T, name)                                                  \
	__ARCH_ATOMIC(pfx, T, T, name##_relaxed)                                        \
	__ARCH_ATOMIC(pfx, T, T, name##_acquire)                                        \
	__ARCH_ATOMIC(pfx, T, T, name##_release)

#define __ARCH_ATOMIC_FAMILY(pfx, T)                                                    \
	__ARCH_ATOMIC(pfx, void, T, add)                                                \
	__ARCH_ATOMIC(pfx, void, T, sub)                                                \
	__ARCH_ATOMIC(pfx, void, T, and)                                                \
	__ARCH_ATOMIC(pfx, void, T, andnot)                                             \
	__ARCH_ATOMIC(pfx, void, T, or)                                                 \
	__ARCH_ATOMIC(pfx, void, T, xor)                                                \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, add_return)                                 \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, sub_return)                                 \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, fetch_add)                                  \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, fetch_sub)                                  \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, fetch_and)                                  \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, fetch_andnot)                               \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, fetch_or)                                   \
	__ARCH_ATOMIC_RET_ORDERINGS(pfx, T, fetch_xor)

__ARCH_ATOMIC_FAMILY(atomic, int)
__ARCH_ATOMIC_FAMILY(atomic64, s64)

/* The old value minus 1; negative means nothing was stored. */
static __always_inline s64 atomic64_dec_if_positive(atomic64_t *v)
{
	if (system_uses_lse_atomics())
		return __lse_atomic64_dec_if_positive(v);
	return __ll_sc_site_atomic64_dec_if_positive(v);
}
