/*
 * PENDING: interrupt entry and exit (softirqs, RCU and the tick). Until
 * they exist, entering a hard interrupt only raises the hard-interrupt
 * count so that in_interrupt() holds inside handlers; leaving lowers it
 * and runs no softirqs. Weak, so that the real ones take their place.
 */
#include "internals.h"

#include <tovek/preempt.h>

extern "C" {
__attribute__((weak)) void irq_enter(void)
{
	__preempt_count_add(HARDIRQ_OFFSET);
}

__attribute__((weak)) void irq_exit(void)
{
	__preempt_count_sub(HARDIRQ_OFFSET);
}
}
