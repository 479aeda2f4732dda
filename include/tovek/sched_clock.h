/* The local clock: nanoseconds since boot, cheap to read in any context. */
#pragma once

#include <tovek/types.h>

extern "C" {
u64 sched_clock(void);
/* A timer driver's counter: read returns bits valid bits counting at rate Hz. Interrupts off. */
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void generic_sched_clock_init(void);
/* Starts the scheduler's clock at boot, once the timer drivers registered. */
void sched_clock_init(void);
/* The scheduler's clock: 0 until sched_clock_init has run; the same on every CPU. */
u64 sched_clock_cpu(int cpu);
/* The clock the soft-lockup watchdog measures with. */
u64 running_clock(void);
extern int sched_clock_running;
int sched_clock_suspend(void);
void sched_clock_resume(void);
}

static inline u64 local_clock(void)
{
	return sched_clock();
}
