/*
 * The interrupt masks in both forms: PSTATE.DAIF, and GIC priority
 * masking, where PSTATE.I stays clear and ICC_PMR_EL1 masks. Which form a
 * boot runs follows the command line (irqchip.gicv3_pseudo_nmi).
 */
#include <asm/arch_gicv3.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

extern "C" bool enable_pseudo_nmi;

static unsigned long read_daif(void)
{
	return read_sysreg(daif);
}

/* The patched form, the capability and the command line agree. */
KTEST(irqflags, form_follows_the_capability)
{
	EXPECT_EQ(irqs_masked_by_priority(), cpus_have_cap(ARM64_FEAT_IRQ_PRIO_MASKING));
	if (!enable_pseudo_nmi)
		EXPECT_FALSE(irqs_masked_by_priority());
}

/*
 * Disabling masks by priority with PSTATE.I left clear (so NMIs get in),
 * or by PSTATE.I without the capability; enabling opens the same mask.
 */
KTEST(irqflags, disable_and_enable_use_one_mask)
{
	unsigned long flags;

	local_irq_save(flags);
	EXPECT_TRUE(irqs_disabled());
	if (irqs_masked_by_priority()) {
		EXPECT_EQ(read_daif() & PSR_I_BIT, 0UL);
		EXPECT_EQ(gic_read_pmr(), gic_prio_irqoff());
		EXPECT_EQ(flags & ~0xffUL, 0UL);	// the flags are a priority
		local_irq_enable();
		EXPECT_EQ(gic_read_pmr(), static_cast<u32>(GIC_PRIO_IRQON));
		EXPECT_EQ(read_daif() & PSR_I_BIT, 0UL);
	} else {
		EXPECT_EQ(read_daif() & PSR_I_BIT, static_cast<unsigned long>(PSR_I_BIT));
		EXPECT_EQ(flags & ~static_cast<unsigned long>(DAIF_MASK), 0UL);	// DAIF bits only
		local_irq_enable();
		EXPECT_EQ(read_daif() & PSR_I_BIT, 0UL);
	}
	EXPECT_FALSE(irqs_disabled());
	local_irq_disable();
	EXPECT_TRUE(irqs_disabled());
	local_irq_restore(flags);
}

/* Nested saves unwind to exactly the state each one found. */
KTEST(irqflags, save_restore_round_trips)
{
	unsigned long outer, inner, before = arch_local_save_flags();
	unsigned long daif_before = read_daif();

	local_irq_enable();
	local_irq_save(outer);
	EXPECT_FALSE(arch_irqs_disabled_flags(outer));
	local_irq_save(inner);
	EXPECT_TRUE(arch_irqs_disabled_flags(inner));
	local_irq_restore(inner);
	EXPECT_TRUE(irqs_disabled());
	local_irq_restore(outer);
	EXPECT_FALSE(irqs_disabled());

	// Everything masked by PSTATE (exception entry): the saved flags read
	// as "off" in either form, and restoring them keeps it so.
	local_daif_mask();
	unsigned long masked = arch_local_save_flags();
	EXPECT_TRUE(arch_irqs_disabled_flags(masked));
	if (irqs_masked_by_priority())
		EXPECT_EQ(masked, static_cast<unsigned long>(GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET));
	local_irq_save(inner);
	local_irq_restore(inner);
	EXPECT_EQ(arch_local_save_flags(), masked);

	write_daif(daif_before);
	local_irq_restore(before);
	EXPECT_EQ(arch_local_save_flags(), before);
}

/*
 * The DAIF states the exception code writes, and what each leaves in
 * PSTATE and PMR with priority masking: masked IRQs become the off
 * priority unless SErrors are masked too.
 */
static const struct {
	unsigned long flags;
	unsigned long prio_daif;
	u32 prio_pmr;	// 0: the interrupts-off priority
} daif_restore_cases[] = {
	{ DAIF_PROCCTX, 0, GIC_PRIO_IRQON },
	{ DAIF_PROCCTX_NOIRQ, 0, 0 },
	{ DAIF_ERRCTX, DAIF_ERRCTX, GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET },
	{ DAIF_MASK, DAIF_MASK, GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET },
};

KTEST_TABLE(irqflags, daif_restore_forms, daif_restore_cases, c)
{
	unsigned long saved = local_daif_save_flags();
	unsigned long saved_pmr = irqs_masked_by_priority() ? gic_read_pmr() : 0;

	local_daif_restore(c.flags);
	unsigned long daif = read_daif();
	u32 pmr = irqs_masked_by_priority() ? gic_read_pmr() : 0;
	unsigned long reread = local_daif_save_flags();
	local_daif_restore(saved);
	if (irqs_masked_by_priority())
		gic_write_pmr(static_cast<u32>(saved_pmr));

	if (irqs_masked_by_priority()) {
		EXPECT_EQ(daif, c.prio_daif);
		EXPECT_EQ(pmr, c.prio_pmr ? c.prio_pmr : gic_prio_irqoff());
	} else {
		EXPECT_EQ(daif, c.flags);
	}
	// Saving again gives back the state that was written.
	EXPECT_EQ(reread, c.flags);
}

/*
 * An interrupted context counts as "interrupts on" only with PSTATE.I
 * clear and, with priority masking, its saved mask exactly 0xe0.
 */
static const struct {
	u64 pstate;
	u64 pmr_save;
	bool enabled_by_priority;
} interrupted_cases[] = {
	{ 0, GIC_PRIO_IRQON, true },
	{ PSR_I_BIT, GIC_PRIO_IRQON, false },
	{ 0, GIC_PRIO_IRQOFF, false },
	{ 0, GIC_PRIO_IRQOFF_NS, false },
	{ 0, GIC_PRIO_IRQON | GIC_PRIO_PSR_I_SET, false },
};

KTEST_TABLE(irqflags, interrupted_context_enabled, interrupted_cases, c)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.pstate = c.pstate | PSR_MODE_EL1h;
	regs.pmr_save = c.pmr_save;
	if (irqs_masked_by_priority())
		EXPECT_EQ(interrupts_enabled(&regs), c.enabled_by_priority);
	else
		EXPECT_EQ(interrupts_enabled(&regs), !(c.pstate & PSR_I_BIT));
}

/* The register dump shows the saved priority mask only when it means something. */
KTEST(irqflags, register_dump_shows_pmr_save)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.pstate = PSR_MODE_EL1h;
	regs.pmr_save = GIC_PRIO_IRQOFF;
	ktest_capture_start();
	__show_regs(&regs);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("pmr_save: 00000060\n"), irqs_masked_by_priority() ? 1 : 0);
}
