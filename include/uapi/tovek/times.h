/* What times reports: CPU time in clock ticks (USER_HZ, 100 per second). */
#pragma once

typedef long __kernel_clock_t;

struct tms {
	__kernel_clock_t tms_utime;  // the process's user time, all threads
	__kernel_clock_t tms_stime;  // its system time
	__kernel_clock_t tms_cutime; // user time of its waited-for children
	__kernel_clock_t tms_cstime; // their system time
};
static_assert(sizeof(struct tms) == 32);
