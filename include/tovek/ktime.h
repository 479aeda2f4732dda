/* Kernel time values. */
#pragma once

#include <tovek/time64.h>
#include <tovek/types.h>

/* Nanoseconds, signed so that differences and comparisons work across zero. */
typedef s64 ktime_t;

/* The largest time: "no event". */
#define KTIME_MAX (static_cast<ktime_t>(~0ULL >> 1))
#define KTIME_NEVER KTIME_MAX

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}

#define ktime_add(a, b) ((a) + (b))
#define ktime_sub(a, b) ((a) - (b))
#define ktime_add_ns(kt, ns) ((kt) + static_cast<s64>(ns))
#define ktime_sub_ns(kt, ns) ((kt) - static_cast<s64>(ns))
#define ktime_to_ns(kt) (kt)
#define ns_to_ktime(ns) (static_cast<ktime_t>(ns))
#define ms_to_ktime(ms) (static_cast<ktime_t>(ms) * NSEC_PER_MSEC)
#define ktime_to_timespec64(kt) ns_to_timespec64(kt)

static inline ktime_t timespec64_to_ktime(struct timespec64 ts)
{
	return ktime_set(ts.tv_sec, static_cast<unsigned long>(ts.tv_nsec));
}

static inline int ktime_compare(ktime_t a, ktime_t b)
{
	return (a > b) - (a < b);
}

static inline bool ktime_after(ktime_t a, ktime_t b)
{
	return a > b;
}

static inline bool ktime_before(ktime_t a, ktime_t b)
{
	return a < b;
}

static inline s64 ktime_to_us(ktime_t kt)
{
	return kt / NSEC_PER_USEC;
}

static inline s64 ktime_to_ms(ktime_t kt)
{
	return kt / NSEC_PER_MSEC;
}

extern "C" {
/* a + b, or KTIME_MAX when the sum overflows or comes out negative. */
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
}
