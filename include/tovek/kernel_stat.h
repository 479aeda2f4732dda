/*
 * Per-CPU interrupt statistics read by the statistics files.
 */
#pragma once

#include <tovek/percpu.h>

struct kernel_stat {
	/* Every interrupt handled on this CPU. */
	unsigned long irqs_sum;
};

DECLARE_PER_CPU(struct kernel_stat, kstat);
