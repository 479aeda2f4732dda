/*
 * Hard-interrupt entry and exit: every interrupt the root handler takes
 * is bracketed by irq_enter and irq_exit, and the outermost exit runs the
 * soft interrupts the handlers raised.
 */
#pragma once

#include <tovek/preempt.h>

/* In a hard interrupt (or an NMI, which counts as one too). */
#define in_hardirq() (hardirq_count() != 0)

extern "C" {
/* Entering a hard interrupt: RCU is told, then irq_enter_rcu. */
void irq_enter(void);
/* Entering a hard interrupt where the caller already told RCU. */
void irq_enter_rcu(void);
/* Leaving: irq_exit_rcu, then RCU is told. */
void irq_exit(void);
/* Leaving a hard interrupt; runs pending soft interrupts when it was the outermost. */
void irq_exit_rcu(void);
}

/* The counting alone, for paths that must not run soft interrupts on the way out. */
static __always_inline void __irq_enter(void)
{
	__preempt_count_add(HARDIRQ_OFFSET);
}

static __always_inline void __irq_exit(void)
{
	__preempt_count_sub(HARDIRQ_OFFSET);
}
