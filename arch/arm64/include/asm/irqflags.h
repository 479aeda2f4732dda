/*
 * Interrupt masking through PSTATE.DAIF. The DAIF values the exception
 * code writes: 0 process context, 0xc0 IRQ and FIQ masked, 0x1c0 error
 * context, 0x3c0 everything masked.
 * PENDING: the GIC priority-masking forms (ICC_PMR_EL1), chosen by
 * alternatives once CPU capabilities exist.
 */
#pragma once

#define DAIF_PROCCTX 0
#define DAIF_PROCCTX_NOIRQ 0xc0
#define DAIF_ERRCTX 0x1c0
#define DAIF_MASK 0x3c0

#ifndef __ASSEMBLY__
#include <tovek/types.h>

static inline unsigned long local_daif_save_flags(void)
{
	unsigned long flags;
	asm volatile("mrs %0, daif" : "=r"(flags) : : "memory");
	return flags;
}

static inline void local_daif_restore(unsigned long flags)
{
	asm volatile("msr daif, %0" : : "r"(flags) : "memory");
}

static inline unsigned long arch_local_save_flags(void)
{
	return local_daif_save_flags();
}

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = local_daif_save_flags();
	asm volatile("msr daifset, #3" : : : "memory");
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
	local_daif_restore(flags);
}

static inline void arch_local_irq_enable(void)
{
	asm volatile("msr daifclr, #3" : : : "memory");
}

static inline void arch_local_irq_disable(void)
{
	asm volatile("msr daifset, #3" : : : "memory");
}

static inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return flags & (1 << 7);
}

#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())
#endif
