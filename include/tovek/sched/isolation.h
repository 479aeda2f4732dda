/*
 * CPU isolation: which CPUs keep doing each kind of housekeeping work
 * when others are set apart for isolated workloads.
 */
#pragma once

#include <tovek/cpumask.h>

enum hk_flags {
	HK_FLAG_TIMER = 1,
	HK_FLAG_RCU = 2,
	HK_FLAG_MISC = 4,
	HK_FLAG_SCHED = 8,
	HK_FLAG_TICK = 16,
	HK_FLAG_DOMAIN = 32,
	HK_FLAG_WQ = 64,
	HK_FLAG_MANAGED_IRQ = 128,
	HK_FLAG_KTHREAD = 256,
};

extern "C" {
/* The CPUs allowed to do the housekeeping kinds in flags. */
const struct cpumask *housekeeping_cpumask(unsigned int flags);
}
