/*
 * The preemption count: preemption-disable depth in bits 0-7, soft
 * interrupts in bits 8-15, hard interrupts in bits 16-19, NMIs in bits
 * 20-23.
 */
#pragma once

#include <tovek/sched.h>

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define NMI_MASK 0x00f00000
#define NMI_SHIFT 20

static inline u32 preempt_count(void)
{
	return READ_ONCE(current_thread_info()->preempt.count);
}

static inline void __preempt_count_add(u32 val)
{
	current_thread_info()->preempt.count += val;
}

static inline void __preempt_count_sub(u32 val)
{
	current_thread_info()->preempt.count -= val;
}

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define nmi_count() (preempt_count() & NMI_MASK)
#define in_nmi() (nmi_count() != 0)
#define in_interrupt() ((preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK)) != 0)
/* Running a soft interrupt (not merely with them disabled). */
#define in_serving_softirq() ((softirq_count() & SOFTIRQ_OFFSET) != 0)
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK)) && !in_serving_softirq())

#define preempt_disable() do { __preempt_count_add(1); barrier(); } while (0)
#define preempt_enable() do { barrier(); __preempt_count_sub(1); } while (0)
