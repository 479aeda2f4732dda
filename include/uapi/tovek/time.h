/*
 * Time structures and clock ids that user space passes to the time calls.
 * Seconds and sub-second fields are 64-bit in the native layout.
 */
#pragma once

#include <tovek/types.h>

struct __kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

struct __kernel_old_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct __kernel_itimerspec {
	struct __kernel_timespec it_interval;
	struct __kernel_timespec it_value;
};

struct timezone {
	int tz_minuteswest;	// minutes west of Greenwich
	int tz_dsttime;		// type of daylight-saving correction
};

/* The 32-bit compatibility layout of a timespec. */
struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};

static_assert(sizeof(struct __kernel_timespec) == 16);
static_assert(sizeof(struct __kernel_old_timeval) == 16);
static_assert(sizeof(struct __kernel_itimerspec) == 32);
static_assert(sizeof(struct timezone) == 8);
static_assert(sizeof(struct old_timespec32) == 8);

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
#define MAX_CLOCKS 16
