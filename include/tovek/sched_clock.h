/* The local clock: nanoseconds since boot, cheap to read in any context. */
#pragma once

#include <tovek/types.h>

extern "C" u64 sched_clock(void);

static inline u64 local_clock(void)
{
	return sched_clock();
}
