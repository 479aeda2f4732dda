/* The local clock's epoch records, shared with its tests. */
#pragma once

#include <tovek/ktime.h>
#include <tovek/types.h>

struct clock_read_data {
	u64 epoch_ns;
	u64 epoch_cyc;
	u64 sched_clock_mask;
	u64 (*read_sched_clock)(void);
	u32 mult;
	u32 shift;
};

struct clock_data {
	unsigned int seq;		// odd: readers use copy 1
	struct clock_read_data read_data[2];
	ktime_t wrap_kt;
	unsigned long rate;
	u64 (*actual_read_sched_clock)(void);
};

/* Reads and registers on a given record; the system's clock is one of them. */
u64 sched_clock_read_data(struct clock_data *c);
void sched_clock_register_on(struct clock_data *c, u64 (*read)(void), int bits, unsigned long rate);
