/*
 * CPU capacity and frequency factors, out of SCHED_CAPACITY_SCALE: 1024
 * is the biggest CPU at its highest frequency.
 */
#pragma once

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

/*
 * PENDING(driver-core): the per-CPU cpu_scale factor (CPU topology).
 * PENDING(pm): the per-CPU freq_scale factor (frequency scaling).
 * Until they exist every CPU is of the biggest kind and runs at its
 * highest frequency.
 */
static inline unsigned long arch_scale_cpu_capacity(int cpu)
{
	(void)cpu;
	return SCHED_CAPACITY_SCALE;
}

static inline unsigned long arch_scale_freq_capacity(int cpu)
{
	(void)cpu;
	return SCHED_CAPACITY_SCALE;
}
