/* The local clock: nanoseconds since boot, cheap to read in any context. */
#pragma once

#include <tovek/types.h>

extern "C" {
u64 sched_clock(void);
/* A timer driver's counter: read returns bits valid bits counting at rate Hz. Interrupts off. */
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void generic_sched_clock_init(void);
void sched_clock_init(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);
}

static inline u64 local_clock(void)
{
	return sched_clock();
}
