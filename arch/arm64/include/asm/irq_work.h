/*
 * The architecture's side of irq_work: the self-interrupt that runs
 * queued work on the CPU that queued it.
 */
#pragma once

extern "C" {
/*
 * PENDING: the SMP cross-call sender (__smp_cross_call, registered by the
 * interrupt controller) and IPI_IRQ_WORK (5). Until a sender exists there
 * is no self-interrupt: queued work waits for the tick's irq_work_tick.
 */
static inline bool arch_irq_work_has_interrupt(void)
{
	return false;
}

/* Sends IPI_IRQ_WORK to this CPU once a sender exists; nothing to send before. */
static inline void arch_irq_work_raise(void)
{
}
}
