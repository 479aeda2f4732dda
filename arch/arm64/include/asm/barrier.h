/* Memory barriers and the one-sided ordered accesses. */
#pragma once

#include <tovek/compiler.h>

#define smp_mb() asm volatile("dmb ish" : : : "memory")
#define smp_rmb() asm volatile("dmb ishld" : : : "memory")
#define smp_wmb() asm volatile("dmb ishst" : : : "memory")

/* The value-less atomics are relaxed: callers that need order ask for it. */
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()

#define __smp_check_size(p)                                                             \
	static_assert(sizeof(*(p)) == 1 || sizeof(*(p)) == 2 || sizeof(*(p)) == 4 ||    \
			      sizeof(*(p)) == 8,                                        \
		      "ordered accesses are 1, 2, 4 or 8 bytes")

/* STLR: no earlier access may be observed after the store. */
#define smp_store_release(p, v) do {                                                    \
	__smp_check_size(p);                                                            \
	__typeof__(*(p)) __srel_v = (v);                                                \
	u64 __srel_raw = (u64)__srel_v;                                                 \
	switch (sizeof(*(p))) {                                                         \
	case 1:                                                                         \
		asm volatile("stlrb %w1, %0" : "=Q"(*(p)) : "r"(__srel_raw) : "memory"); \
		break;                                                                  \
	case 2:                                                                         \
		asm volatile("stlrh %w1, %0" : "=Q"(*(p)) : "r"(__srel_raw) : "memory"); \
		break;                                                                  \
	case 4:                                                                         \
		asm volatile("stlr %w1, %0" : "=Q"(*(p)) : "r"(__srel_raw) : "memory"); \
		break;                                                                  \
	default:                                                                        \
		asm volatile("stlr %1, %0" : "=Q"(*(p)) : "r"(__srel_raw) : "memory");  \
		break;                                                                  \
	}                                                                               \
} while (0)

/* LDAR: no later access may be observed before the load. */
#define smp_load_acquire(p) ({                                                          \
	__smp_check_size(p);                                                            \
	u64 __lacq_raw;                                                                 \
	switch (sizeof(*(p))) {                                                         \
	case 1:                                                                         \
		asm volatile("ldarb %w0, %1" : "=r"(__lacq_raw) : "Q"(*(p)) : "memory"); \
		break;                                                                  \
	case 2:                                                                         \
		asm volatile("ldarh %w0, %1" : "=r"(__lacq_raw) : "Q"(*(p)) : "memory"); \
		break;                                                                  \
	case 4:                                                                         \
		asm volatile("ldar %w0, %1" : "=r"(__lacq_raw) : "Q"(*(p)) : "memory"); \
		break;                                                                  \
	default:                                                                        \
		asm volatile("ldar %0, %1" : "=r"(__lacq_raw) : "Q"(*(p)) : "memory");  \
		break;                                                                  \
	}                                                                               \
	(__typeof__(*(p)))__lacq_raw; })

/*
 * Parks the CPU until the object at ptr may no longer hold val: the
 * exclusive load arms the monitor, so another agent's store to the line
 * ends the WFE. The first SEVL/WFE pair only clears a stale event. A
 * value that already changed skips the wait; any wake-up may be spurious,
 * so callers re-read and re-test.
 */
#define __CMPWAIT_CASE(ldx, R, narrow)                                                  \
	asm volatile("	sevl\n"                                                        \
		     "	wfe\n"                                                         \
		     "	" ldx "	%" R "0, %1\n"                                         \
		     "	eor	%" R "0, %" R "0, %" R "2\n"                           \
		     "	cbnz	%" R "0, 1f\n"                                         \
		     "	wfe\n"                                                         \
		     "1:"                                                               \
		     : "=&r"(__cmpwait_tmp)                                             \
		     : "Q"(*(const volatile narrow *)ptr), "r"((u64)(narrow)val)        \
		     : "memory")

static __always_inline void __cmpwait_relaxed(const volatile void *ptr, u64 val, int size)
{
	u64 __cmpwait_tmp;

	switch (size) {
	case 1:
		__CMPWAIT_CASE("ldxrb", "w", u8);
		break;
	case 2:
		__CMPWAIT_CASE("ldxrh", "w", u16);
		break;
	case 4:
		__CMPWAIT_CASE("ldxr", "w", u32);
		break;
	default:
		__CMPWAIT_CASE("ldxr", "x", u64);
		break;
	}
}

/* Waits in the low-power state, armed on *p, until cond holds for VAL. */
#define smp_cond_load_relaxed(p, cond) ({ __typeof__(*(p)) VAL;                         \
	for (;;) {                                                                      \
		VAL = READ_ONCE(*(p));                                                  \
		if (cond)                                                               \
			break;                                                          \
		__cmpwait_relaxed((p), (u64)VAL, sizeof(*(p)));                         \
	}                                                                               \
	VAL; })
#define smp_cond_load_acquire(p, cond) ({ __typeof__(*(p)) VAL;                         \
	for (;;) {                                                                      \
		VAL = smp_load_acquire(p);                                              \
		if (cond)                                                               \
			break;                                                          \
		__cmpwait_relaxed((p), (u64)VAL, sizeof(*(p)));                         \
	}                                                                               \
	VAL; })
