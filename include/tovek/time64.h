/*
 * Seconds-and-nanoseconds time values and their arithmetic. A normalised
 * timespec64 has 0 <= tv_nsec < NSEC_PER_SEC, also for negative times.
 */
#pragma once

#include <tovek/types.h>

typedef s64 time64_t;

#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L

#define TIME64_MAX (static_cast<time64_t>(~0ULL >> 1))
#define TIME64_MIN (-TIME64_MAX - 1)
/* The largest seconds value whose nanoseconds still fit in a signed 64-bit ktime. */
#define KTIME_SEC_MAX (TIME64_MAX / NSEC_PER_SEC)

struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};

struct timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct itimerspec64 {
	struct timespec64 it_interval;
	struct timespec64 it_value;
};

/* A broken-down calendar time. */
struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;	// 0-11
	long tm_year;	// years since 1900
	int tm_wday;	// 0 = Sunday
	int tm_yday;	// 0-365
};

extern "C" {
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timeval ns_to_timeval(s64 nsec);
struct timespec64 timespec64_add_safe(struct timespec64 lhs, struct timespec64 rhs);
/* Rounds tv_nsec down to a multiple of gran (a file system's time granularity). */
struct timespec64 timespec_trunc(struct timespec64 t, unsigned int gran);
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
}

static inline bool timespec64_equal(const struct timespec64 *a, const struct timespec64 *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

/* <0, 0 or >0 as a is before, equal to or after b. */
static inline int timespec64_compare(const struct timespec64 *a, const struct timespec64 *b)
{
	if (a->tv_sec < b->tv_sec)
		return -1;
	if (a->tv_sec > b->tv_sec)
		return 1;
	return (a->tv_nsec > b->tv_nsec) - (a->tv_nsec < b->tv_nsec);
}

static inline struct timespec64 timespec64_add(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;

	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, a.tv_nsec + b.tv_nsec);
	return r;
}

static inline struct timespec64 timespec64_sub(struct timespec64 a, struct timespec64 b)
{
	struct timespec64 r;

	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec);
	return r;
}

static inline bool timespec64_valid(const struct timespec64 *ts)
{
	return ts->tv_sec >= 0 && static_cast<unsigned long>(ts->tv_nsec) < NSEC_PER_SEC;
}

/* Valid, and small enough that its nanoseconds fit in a ktime. */
static inline bool timespec64_valid_strict(const struct timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

static inline s64 timespec64_to_ns(const struct timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return static_cast<s64>(~0ULL >> 1);
	if (ts->tv_sec <= -KTIME_SEC_MAX)
		return static_cast<s64>(1ULL << 63);
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
