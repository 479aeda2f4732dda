/*
 * CPU isolation: which CPUs keep doing each kind of housekeeping work
 * when others are set apart for isolated workloads.
 */
#pragma once

#include <tovek/cpumask.h>

struct task_struct;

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
/* Whether any of the kinds in flags is restricted to the housekeeping CPUs. */
bool housekeeping_enabled(unsigned int flags);
/* A CPU allowed to do the kinds in flags: the current one when they are unrestricted. */
int housekeeping_any_cpu(unsigned int flags);
/* The CPUs allowed to do the housekeeping kinds in flags. */
const struct cpumask *housekeeping_cpumask(unsigned int flags);
/* Keeps task on the housekeeping CPUs when the kinds in flags are restricted. */
void housekeeping_affine(struct task_struct *task, unsigned int flags);
/* Whether cpu may do the kinds in flags. */
bool housekeeping_test_cpu(int cpu, unsigned int flags);
/* Freezes the options' settings; called once at boot after option parsing. */
void housekeeping_init(void);
}
