/*
 * The tick count: HZ ticks per second, and the fixed conversions between
 * jiffies and other units. Conversions to jiffies round up, so that a
 * time-out is never shorter than asked. Comparisons go through time_after
 * and friends, which stay right when the counter wraps.
 */
#pragma once

#include <tovek/time64.h>
#include <tovek/types.h>

#define HZ 100
#define USER_HZ 100
#define TICK_NSEC (NSEC_PER_SEC / HZ)

/*
 * The tick count, advanced by the tick on the CPU that holds the duty. It
 * starts five minutes before the 32-bit wrap, so that code comparing
 * jiffies wrongly fails early rather than after weeks.
 */
#define INITIAL_JIFFIES (static_cast<unsigned long>(static_cast<unsigned int>(-300 * HZ)))

extern "C" volatile u64 jiffies_64;
#define jiffies (static_cast<unsigned long>(jiffies_64))

static inline u64 get_jiffies_64(void)
{
	return jiffies_64;
}

#define time_after(a, b) (static_cast<long>((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) (static_cast<long>((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

#define MAX_JIFFY_OFFSET ((~0UL >> 1) - 1)
/* What a conversion answers for a time too long to count: "forever". */
#define JIFFIES_INFINITE (((~0UL >> 1) >> 1) - 1)

extern "C" {
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
unsigned long timespec64_to_jiffies(const struct timespec64 *value);
void jiffies_to_timespec64(unsigned long j, struct timespec64 *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(unsigned long j, struct timeval *value);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 nsec_to_clock_t(u64 n);
}

static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return __msecs_to_jiffies(m);
}

static inline unsigned long usecs_to_jiffies(unsigned int u)
{
	return __usecs_to_jiffies(u);
}

/* User clock ticks run at HZ too, so these are the identity. */
static inline long jiffies_to_clock_t(unsigned long x)
{
	return static_cast<long>(x);
}

static inline u64 jiffies_64_to_clock_t(u64 x)
{
	return x;
}

static inline unsigned long clock_t_to_jiffies(unsigned long x)
{
	return x;
}
