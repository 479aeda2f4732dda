/*
 * The GICv3 CPU interface through its system registers, and the priority
 * values of the interrupt mask (ICC_PMR_EL1) that priority masking uses.
 */
#pragma once

#define SYS_ICC_PMR_EL1 s3_0_c4_c6_0
#define SYS_ICC_IAR1_EL1 s3_0_c12_c12_0
#define SYS_ICC_EOIR1_EL1 s3_0_c12_c12_1
#define SYS_ICC_BPR1_EL1 s3_0_c12_c12_3
#define SYS_ICC_CTLR_EL1 s3_0_c12_c12_4
#define SYS_ICC_IGRPEN1_EL1 s3_0_c12_c12_7
#define SYS_ICC_DIR_EL1 s3_0_c12_c11_1
#define SYS_ICC_RPR_EL1 s3_0_c12_c11_3
#define SYS_ICC_SGI1R_EL1 s3_0_c12_c11_5
#define SYS_ICC_AP0R0_EL1 s3_0_c12_c8_4
#define SYS_ICC_AP0R1_EL1 s3_0_c12_c8_5
#define SYS_ICC_AP0R2_EL1 s3_0_c12_c8_6
#define SYS_ICC_AP0R3_EL1 s3_0_c12_c8_7
#define SYS_ICC_AP1R0_EL1 s3_0_c12_c9_0
#define SYS_ICC_AP1R1_EL1 s3_0_c12_c9_1
#define SYS_ICC_AP1R2_EL1 s3_0_c12_c9_2
#define SYS_ICC_AP1R3_EL1 s3_0_c12_c9_3

/*
 * Priorities: lower is more urgent. Ordinary interrupts run at 0xa0 and
 * pseudo-NMIs at 0x20; a mask of 0xe0 lets both in, 0x60 only NMIs.
 * When the CPU interface sees the distributor's priorities shifted into
 * the non-secure half, interrupts off is 0xa0 instead.
 * A mask of 0xf0 is "interrupts on" plus the marker 0x10: PSTATE.I is
 * what masks, so the saved mask still reads as interrupts off.
 */
#define GIC_PRIO_IRQON 0xe0
#define GIC_PRIO_IRQOFF (GIC_PRIO_IRQON & ~0x80)
#define GIC_PRIO_IRQOFF_NS 0xa0
#define GIC_PRIO_PSR_I_SET 0x10
#define GICD_INT_NMI_PRI 0x20
#define DEFAULT_PMR_VALUE 0xf0
#define ICC_CTLR_EL1_PMHE_SHIFT 6

#ifndef __ASSEMBLY__
#include <asm/sysreg.h>
#include <asm/sysreg_id.h>
#include <tovek/jump_label.h>
#include <tovek/types.h>

/*
 * Set by the GICv3 driver once it knows its CPU interface: a PMR write
 * needs a barrier before the redistributor honours it (priority-mask
 * hint enabled), and the CPU interface sees non-secure priorities.
 */
DECLARE_STATIC_KEY_FALSE(gic_pmr_sync);
DECLARE_STATIC_KEY_FALSE(gic_nonsecure_priorities);

/* The PMR value that lets only pseudo-NMIs through. */
static __always_inline u32 gic_prio_irqoff(void)
{
	if (static_branch_unlikely(&gic_nonsecure_priorities))
		return GIC_PRIO_IRQOFF_NS;
	return GIC_PRIO_IRQOFF;
}

/* PSTATE.I and F clear: with the priority mask raised, only NMIs get in. */
static inline void gic_arch_enable_irqs(void)
{
	asm volatile("msr daifclr, #3" : : : "memory");
}

/* After opening the priority mask: the redistributor must see it in order. */
static __always_inline void gic_pmr_sync_barrier(void)
{
	if (static_branch_unlikely(&gic_pmr_sync))
		dsb(sy);
}

/* The acknowledge is complete before anything the handler reads. */
static inline u64 gic_read_iar(void)
{
	u64 irqstat = read_sysreg(SYS_ICC_IAR1_EL1);
	dsb(sy);
	return irqstat;
}

static inline void gic_write_eoir(u32 irq)
{
	write_sysreg(irq, SYS_ICC_EOIR1_EL1);
	isb();
}

static inline void gic_write_dir(u32 irq)
{
	write_sysreg(irq, SYS_ICC_DIR_EL1);
	isb();
}

static inline u32 gic_read_pmr(void)
{
	return static_cast<u32>(read_sysreg(SYS_ICC_PMR_EL1));
}

static inline void gic_write_pmr(u32 val)
{
	write_sysreg(val, SYS_ICC_PMR_EL1);
}

static inline u32 gic_read_rpr(void)
{
	return static_cast<u32>(read_sysreg(SYS_ICC_RPR_EL1));
}

static inline u32 gic_read_ctlr(void)
{
	return static_cast<u32>(read_sysreg(SYS_ICC_CTLR_EL1));
}

static inline void gic_write_ctlr(u32 val)
{
	write_sysreg(val, SYS_ICC_CTLR_EL1);
	isb();
}

static inline void gic_write_grpen1(u32 val)
{
	write_sysreg(val, SYS_ICC_IGRPEN1_EL1);
	isb();
}

static inline void gic_write_sgi1r(u64 val)
{
	write_sysreg(val, SYS_ICC_SGI1R_EL1);
}

static inline u32 gic_read_sre(void)
{
	return static_cast<u32>(read_sysreg(SYS_ICC_SRE_EL1));
}

static inline void gic_write_sre(u32 val)
{
	write_sysreg(val, SYS_ICC_SRE_EL1);
	isb();
}

static inline void gic_write_bpr1(u32 val)
{
	write_sysreg(val, SYS_ICC_BPR1_EL1);
}
#endif
