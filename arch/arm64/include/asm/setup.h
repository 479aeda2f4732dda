/* Architecture boot-time set-up. */
#pragma once

#include <tovek/types.h>
#include <tovek/mm_types.h>

#define INVALID_HWID (~0UL)

extern "C" {
extern u64 __cpu_logical_map[NR_CPUS];
void smp_setup_processor_id(void);
void setup_arch(char **cmdline_p);
}

static inline u64 cpu_logical_map(unsigned int cpu)
{
	return __cpu_logical_map[cpu];
}
