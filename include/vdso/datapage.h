/*
 * The time data user space reads without system calls: two records in
 * the shared data page, one for the high-resolution and coarse clocks and
 * one for the raw monotonic clock. Its layout is fixed by the user-space
 * reader; the sequence count is odd while the kernel writes.
 */
#pragma once

#include <tovek/types.h>

#define VDSO_BASES 12	// one per clock id, CLOCK_REALTIME to CLOCK_TAI
#define CS_HRES_COARSE 0
#define CS_RAW 1
#define CS_BASES 2

/* The mask user space applies to counter deltas: 56 valid bits. */
#define VDSO_COUNTER_MASK 0x00ffffffffffffffULL

struct vdso_timestamp {
	u64 sec;
	u64 nsec;
};

struct timens_offset {
	s64 sec;
	u64 nsec;
};

struct vdso_data {
	u32 seq;
	s32 clock_mode;
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	union {
		struct vdso_timestamp basetime[VDSO_BASES];
		struct timens_offset offset[VDSO_BASES];
	};
	s32 tz_minuteswest;
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 __unused;
};
static_assert(sizeof(struct vdso_data) == 240);
static_assert(__builtin_offsetof(struct vdso_data, basetime) == 32);
static_assert(__builtin_offsetof(struct vdso_data, tz_minuteswest) == 224);
static_assert(__builtin_offsetof(struct vdso_data, hrtimer_res) == 232);

extern "C" {
extern struct vdso_data vdso_time_data[CS_BASES];
unsigned long vdso_update_begin(void);
void vdso_update_end(unsigned long flags);
}
