/*
 * The architecture's side of irq_work: the self-interrupt that runs
 * queued work on the CPU that queued it.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/sched.h>
#include <asm/smp.h>

extern "C" {
/* A self-interrupt exists once the interrupt controller has handed over its IPIs. */
static inline bool arch_irq_work_has_interrupt(void)
{
	return __smp_cross_call != nullptr;
}

static inline void arch_irq_work_raise(void)
{
	if (arch_irq_work_has_interrupt())
		smp_cross_call(cpumask_of(smp_processor_id()), IPI_IRQ_WORK);
}
}
