/*
 * Per-CPU interrupt statistics: every interrupt handled on a CPU and how
 * often each soft interrupt ran there, read by the statistics files.
 */
#pragma once

#include <tovek/percpu.h>
#include <tovek/softirq.h>

struct kernel_stat {
	/* Every interrupt handled on this CPU. */
	unsigned long irqs_sum;
	unsigned int softirqs[NR_SOFTIRQS];
};

extern "C" {
DECLARE_PER_CPU(struct kernel_stat, kstat);
}

static inline unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu)
{
	return per_cpu(kstat, cpu).softirqs[nr];
}
