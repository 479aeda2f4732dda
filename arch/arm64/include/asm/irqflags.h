/*
 * Interrupt masking. Two forms, chosen once at boot by the alternatives:
 *
 * - PSTATE.DAIF: the I and F bits mask interrupts. The DAIF values the
 *   exception code writes: 0 process context, 0xc0 IRQ and FIQ masked,
 *   0x1c0 error context, 0x3c0 everything masked.
 * - GIC priority masking (the "IRQ priority masking" capability): PSTATE.I
 *   stays clear and ICC_PMR_EL1 masks instead, at 0xe0 for interrupts on
 *   and 0x60 (0xa0 with non-secure priorities) for off, which still lets
 *   pseudo-NMIs in. Where PSTATE.I is set after all (exception entry, full
 *   masking), PMR holds 0xf0 so that the saved mask reads as "off".
 *
 * The flags of local_irq_save are the DAIF bits in the first form and the
 * PMR value in the second. Until the boot alternatives are applied, and
 * for good on systems without the capability, every site runs the DAIF
 * form.
 */
#pragma once

#define DAIF_PROCCTX 0
#define DAIF_PROCCTX_NOIRQ 0xc0
#define DAIF_ERRCTX 0x1c0
#define DAIF_MASK 0x3c0

#ifndef __ASSEMBLY__
#include <asm/alternative-macros.h>
#include <asm/arch_gicv3.h>
#include <tovek/types.h>
#include <uapi/asm/ptrace.h>

#define __PMR_SYSREG __stringify(SYS_ICC_PMR_EL1)

// local_daif_mask (asm/sysreg.h) writes the marked value as a literal.
static_assert((GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET) == 0xf0);

/* Whether the masks work through ICC_PMR_EL1 (patched in at boot). */
static __always_inline bool irqs_masked_by_priority(void)
{
	unsigned long on;

	asm(ALTERNATIVE("mov %0, #0", "mov %0, #1", ARM64_FEAT_IRQ_PRIO_MASKING) : "=r"(on));
	return on;
}

/*
 * The DAIF state, with IRQ and FIQ counted as masked whenever the
 * priority mask is not fully open: the form the exception and suspend
 * code save and restore.
 */
static inline unsigned long local_daif_save_flags(void)
{
	unsigned long flags;

	asm volatile("mrs %0, daif" : "=r"(flags) : : "memory");
	if (irqs_masked_by_priority() && gic_read_pmr() != GIC_PRIO_IRQON)
		flags |= PSR_I_BIT | PSR_F_BIT;
	return flags;
}

/*
 * Writes a DAIF state. With priority masking, IRQ and FIQ masked become
 * the interrupts-off priority with PSTATE.I clear, unless SErrors are
 * masked too (error context, full masking): then PSTATE.I masks. The
 * mask that closes is always written before the one that opens.
 */
static inline void local_daif_restore(unsigned long flags)
{
	if (irqs_masked_by_priority()) {
		if (!(flags & PSR_I_BIT)) {
			gic_write_pmr(GIC_PRIO_IRQON);
			gic_pmr_sync_barrier();
		} else if (flags & PSR_A_BIT) {
			asm volatile("msr daif, %0" : : "r"(flags) : "memory");
			gic_write_pmr(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET);
			return;
		} else {
			gic_write_pmr(gic_prio_irqoff());
			flags &= ~static_cast<unsigned long>(PSR_I_BIT | PSR_F_BIT);
		}
	}
	asm volatile("msr daif, %0" : : "r"(flags) : "memory");
}

/* DAIF as given, whatever the masking form: for the exception paths. */
static inline void write_daif(unsigned long flags)
{
	asm volatile("msr daif, %0" : : "r"(flags) : "memory");
}

static inline unsigned long arch_local_save_flags(void)
{
	unsigned long flags;

	asm volatile(ALTERNATIVE("mrs %0, daif", "mrs %0, " __PMR_SYSREG, ARM64_FEAT_IRQ_PRIO_MASKING)
		     : "=r"(flags)
		     :
		     : "memory");
	return flags;
}

/* Nonzero for masked: PSTATE.I set, or any priority mask but the open one. */
static inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	unsigned long res;

	asm(ALTERNATIVE("and %0, %1, #" __stringify(PSR_I_BIT),
			"eor %0, %1, #" __stringify(GIC_PRIO_IRQON), ARM64_FEAT_IRQ_PRIO_MASKING)
	    : "=r"(res)
	    : "r"(flags));
	return res != 0;
}

static inline void arch_local_irq_enable(void)
{
	asm volatile(ALTERNATIVE("msr daifclr, #3", "msr " __PMR_SYSREG ", %0", ARM64_FEAT_IRQ_PRIO_MASKING)
		     :
		     : "r"(static_cast<unsigned long>(GIC_PRIO_IRQON))
		     : "memory");
	gic_pmr_sync_barrier();
}

static inline void arch_local_irq_disable(void)
{
	// The DAIF form ignores the operand; only the PMR form needs the value.
	unsigned long off = irqs_masked_by_priority() ? gic_prio_irqoff() : 0;

	asm volatile(ALTERNATIVE("msr daifset, #3", "msr " __PMR_SYSREG ", %0", ARM64_FEAT_IRQ_PRIO_MASKING)
		     :
		     : "r"(off)
		     : "memory");
}

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();

	arch_local_irq_disable();
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
	asm volatile(ALTERNATIVE("msr daif, %0", "msr " __PMR_SYSREG ", %0", ARM64_FEAT_IRQ_PRIO_MASKING)
		     :
		     : "r"(flags)
		     : "memory");
	gic_pmr_sync_barrier();
}

#define local_irq_save(flags) do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_disable() arch_local_irq_disable()
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())
#endif
