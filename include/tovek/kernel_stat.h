/*
 * Per-CPU statistics: every interrupt handled on a CPU, how often each
 * soft interrupt ran there, and where its time went; read by the
 * statistics files.
 */
#pragma once

#include <tovek/percpu.h>
#include <tovek/softirq.h>

struct kernel_stat {
	/* Every interrupt handled on this CPU. */
	unsigned long irqs_sum;
	unsigned int softirqs[NR_SOFTIRQS];
};

/* Where a CPU's time went, in ns. */
enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

/* Written only by its own CPU, with interrupts disabled. */
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);
/* A CPU's counters as a reader should see them, pending time included. */
void kcpustat_cpu_fetch(struct kernel_cpustat *dst, int cpu);
u64 kcpustat_field(struct kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int cpu);
}

#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, (cpu))
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)

static inline unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu)
{
	return per_cpu(kstat, cpu).softirqs[nr];
}
