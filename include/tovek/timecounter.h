/*
 * Timecounters: nanoseconds accumulated from a device's free-running
 * cycle counter, with the sub-nanosecond fraction carried between reads.
 */
#pragma once

#include <tovek/types.h>

struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask;	// 2^cc->shift - 1: the fraction bits
	u64 frac;
};

extern "C" {
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
/* The time of a cycle value captured by the device, before or after the last read. */
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
}
