/* The time-of-day calls and the user copies of the time structures. */
#pragma once

#include <tovek/time64.h>
#include <uapi/tovek/time.h>

extern "C" {
int get_timespec64(struct timespec64 *ts, const struct __kernel_timespec *uts);
int put_timespec64(const struct timespec64 *ts, struct __kernel_timespec *uts);
int get_itimerspec64(struct itimerspec64 *it, const struct __kernel_itimerspec *uit);
int put_itimerspec64(const struct itimerspec64 *it, struct __kernel_itimerspec *uit);
int get_old_timespec32(struct timespec64 *ts, const struct old_timespec32 *uts);
int put_old_timespec32(const struct timespec64 *ts, struct old_timespec32 *uts);

/* Sets the time, the zone, or both; either may be NULL. */
int do_sys_settimeofday64(const struct timespec64 *tv, const struct timezone *tz);
long sys_gettimeofday(struct __kernel_old_timeval *tv, struct timezone *tz);
long sys_settimeofday(const struct __kernel_old_timeval *tv, const struct timezone *tz);
/* The architecture's timer set-up at boot. */
void time_init(void);
}
