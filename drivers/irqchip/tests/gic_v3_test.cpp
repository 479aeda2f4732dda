/*
 * The GICv3 driver on the machine's own controller: the specifiers it
 * translates, per-interrupt register addressing, routing, SGI target
 * lists, the NMI priority and the root handler (the cases it shares with
 * the GICv2 are in gic_test.cpp).
 */
#include <asm/arch_gicv3.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <tovek/cpumask.h>
#include <tovek/sched.h>
#include <tovek/errno.h>
#include <tovek/irqchip/arm-gic-v3.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

#include "../irq-gic-v3.h"
#include "gic_fixture.h"

#define V3 "arm,gic-v3"

static const struct gic_translate_case v3_dt_cases[] = {
	{ 3, { 0, 5, 4 }, 0, 37, IRQ_TYPE_LEVEL_HIGH, false },	  // SPI
	{ 3, { 1, 13, 0xf08 }, 0, 29, 8, false },		  // PPI: only the low four type bits
	{ 3, { 2, 1, 4 }, 0, 4097, IRQ_TYPE_LEVEL_HIGH, false },  // extended SPI
	{ 3, { 3, 5, 4 }, 0, 1061, IRQ_TYPE_LEVEL_HIGH, false },  // extended PPI
	{ 3, { 0xa110c8ed, 8192, 1 }, 0, 8192, 1, false },	  // LPI
	{ 3, { 0xa110c8ee, 3, 4 }, 0, 19, 4, false },		  // partitioned PPI
	{ 3, { 0xa110c8ee, 20, 0 }, 0, 1060, 0, false },	  // partitioned extended PPI: no type is fine
	{ 3, { 0, 5, 0 }, 0, 37, IRQ_TYPE_NONE, true },		  // a missing type is reported
	{ 3, { 4, 1, 4 }, -EINVAL, 0, 0, false },		  // no such class
	{ 2, { 0, 5 }, -EINVAL, 0, 0, false },			  // too few cells
	{ 1, { 7 }, 0, 7, IRQ_TYPE_EDGE_RISING, false },	  // an SGI, as IPI allocation asks
	{ 1, { 16 }, -EINVAL, 0, 0, false },			  // one cell names only an SGI
};

static const struct gic_translate_case v3_acpi_cases[] = {
	{ 2, { 40, IRQ_TYPE_LEVEL_HIGH }, 0, 40, IRQ_TYPE_LEVEL_HIGH, false },
	{ 2, { 16, IRQ_TYPE_EDGE_RISING }, 0, 16, IRQ_TYPE_EDGE_RISING, false },
	{ 2, { 12, IRQ_TYPE_LEVEL_HIGH }, -EINVAL, 0, 0, false },	  // an SGI is no GSI
	{ 3, { 40, IRQ_TYPE_LEVEL_HIGH, 0 }, -EINVAL, 0, 0, false },
};

/* The running priority, in ICC_RPR_EL1. */
static bool v3_running_priority(const gic_under_test &, u32 *prio)
{
	*prio = gic_read_rpr();
	return true;
}

const struct gic_controller gic_v3_controller = {
	.compatible = V3,
	.pending_set = GICD_ISPENDR,
	.active_set = GICD_ISACTIVER,
	.config = GICD_ICFGR,
	.dt_cases = v3_dt_cases,
	.nr_dt_cases = ARRAY_SIZE(v3_dt_cases),
	.gsi_cases = v3_acpi_cases,
	.nr_gsi_cases = ARRAY_SIZE(v3_acpi_cases),
	.refused_gsi = 12,
	.refused_gsi_line = "GICv3: [Firmware Bug]: Illegal GSI12 translation request",
	.running_priority = v3_running_priority,
};

static const struct {
	unsigned long hwirq;
	u32 offset;
	u32 want_offset;
	u32 want_index;
} offset_cases[] = {
	{ 40, GICD_ISENABLER, GICD_ISENABLER, 40 },
	{ 1056, GICD_ISENABLER, GICD_ISENABLER, 32 },	 // extended PPIs follow the 32 private ones
	{ 1119, GICD_ICFGR, GICD_ICFGR, 95 },
	{ 4096, GICD_ISENABLER, GICD_ISENABLERnE, 0 },
	{ 4100, GICD_ICACTIVER, GICD_ICACTIVERnE, 4 },
	{ 5119, GICD_IPRIORITYR, GICD_IPRIORITYRnE, 1023 },
	{ 4096, GICD_IROUTER, GICD_IROUTERnE, 0 },
	{ 4097, GICD_ICFGR, GICD_ICFGRnE, 1 },
};

KTEST_TABLE(gic_v3, extended_ranges_use_their_registers, offset_cases, c)
{
	u32 index = ~0u;
	EXPECT_EQ(convert_offset_index(c.hwirq, c.offset, &index), c.want_offset);
	EXPECT_EQ(index, c.want_index);
}

static const struct {
	unsigned long hwirq;
	enum gic_intid_range range;
} class_cases[] = {
	{ 15, SGI_RANGE },	{ 16, PPI_RANGE },	    { 31, PPI_RANGE },	 { 32, SPI_RANGE },
	{ 1019, SPI_RANGE },	{ 1020, __INVALID_RANGE__ }, { 1055, __INVALID_RANGE__ }, { 1056, EPPI_RANGE },
	{ 1119, EPPI_RANGE },	{ 1120, __INVALID_RANGE__ }, { 4096, ESPI_RANGE }, { 5119, ESPI_RANGE },
	{ 5120, __INVALID_RANGE__ }, { 8191, __INVALID_RANGE__ }, { 8192, LPI_RANGE },
	{ 0xffffff, LPI_RANGE }, { 0x1000000, __INVALID_RANGE__ },
};

KTEST_TABLE(gic_v3, interrupt_classes, class_cases, c)
{
	EXPECT_EQ(gic_intid_class(c.hwirq), c.range);
}

/* An SPI routes to one CPU by its affinity; a private interrupt cannot move. */
KTEST(gic_v3, set_affinity_routes_by_mpidr)
{
	gic_under_test g;
	if (!g.find(t, V3))
		return;
	struct irq_data *d = g.map_spi(IRQ_TYPE_LEVEL_HIGH);
	ASSERT_TRUE(d);
	unsigned int last = nr_cpu_ids - 1;

	EXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(last), true), IRQ_SET_MASK_OK_DONE);
	u64 mpidr = cpu_logical_map(last);
	u64 want = (mpidr & 0xffffff) | ((mpidr >> 32) & 0xff) << 32;
	EXPECT_EQ(__raw_readq(g.dist + GICD_IROUTER + GIC_TEST_SPI_HWIRQ * 8), want);
	EXPECT_TRUE(cpumask_test_cpu(last, irq_data_get_effective_affinity_mask(d)));

	if (last != 0 && !cpu_online(last)) {
		// Not forced: an offline CPU is no target.
		EXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(last), false), -EINVAL);
	}
	d->chip->irq_set_affinity(d, cpumask_of(0), true);

	struct irq_data *sd = g.mapped(1);
	ASSERT_TRUE(sd);
	EXPECT_EQ(sd->chip->irq_set_affinity(sd, cpumask_of(0), true), -EINVAL);
}

static const struct {
	u64 cluster;
	u16 tlist;
	unsigned int irq;
	u64 want;
} sgi1r_cases[] = {
	{ 0x0, 0x3, 0, 0x3 },
	{ 0x100, 0x1, 5, (1ULL << 16) | (5ULL << 24) | 1 },
	{ 0x30000, 0x8000, 15, (3ULL << 32) | (15ULL << 24) | 0x8000 },
	{ 0x40000000f0ULL, 0x1, 1, (0x40ULL << 48) | (0xfULL << 44) | (1ULL << 24) | 1 },
};

KTEST_TABLE(gic_v3, sgi1r_encoding, sgi1r_cases, c)
{
	EXPECT_EQ(gic_sgi1r_value(c.cluster, c.tlist, c.irq), c.want);
}

/*
 * CPUs whose affinity differs only in Aff0[3:0] share one SGI write; the
 * first CPU of another cluster ends the run. The CPU map is borrowed for
 * the case.
 */
KTEST(gic_v3, sgi_target_runs_split_by_cluster)
{
	if (nr_cpu_ids < 3) {
		ktest_skip(t, "needs three CPU ids");
		return;
	}
	u64 saved[3] = { __cpu_logical_map[0], __cpu_logical_map[1], __cpu_logical_map[2] };
	__cpu_logical_map[0] = 0x0;
	__cpu_logical_map[1] = 0x1;
	__cpu_logical_map[2] = 0x100;

	struct cpumask mask;
	cpumask_clear(&mask);
	cpumask_set_cpu(0, &mask);
	cpumask_set_cpu(1, &mask);
	cpumask_set_cpu(2, &mask);

	int cpu = 0;
	EXPECT_EQ(gic_compute_target_list(&cpu, &mask, 0x0), 0x3);
	EXPECT_EQ(cpu, 1);
	cpu = 2;
	EXPECT_EQ(gic_compute_target_list(&cpu, &mask, 0x100), 0x1);
	EXPECT_EQ(cpu, 2);

	for (int i = 0; i < 3; i++)
		__cpu_logical_map[i] = saved[i];
}

/*
 * An NMI runs at priority 0x20, is taken through the root handler's NMI
 * path and goes back to 0xa0; without pseudo-NMIs it is refused.
 */
KTEST(gic_v3, nmi_priority)
{
	gic_under_test g;
	if (!g.find(t, V3))
		return;
	struct irq_data *d = g.map_spi(IRQ_TYPE_LEVEL_HIGH);
	ASSERT_TRUE(d);
	char *prio = g.dist + GICD_IPRIORITYR + GIC_TEST_SPI_HWIRQ;

	if (!(d->chip->flags & IRQCHIP_SUPPORTS_NMI)) {
		EXPECT_EQ(gic_irq_nmi_setup(d), -EINVAL);
		EXPECT_EQ(__raw_readb(prio), GICD_INT_DEF_PRI);
		return;
	}
	struct irq_desc *desc = irq_to_desc(d->irq);
	EXPECT_EQ(gic_irq_nmi_setup(d), 0);
	EXPECT_EQ(__raw_readb(prio), GICD_INT_NMI_PRI);
	EXPECT_TRUE(desc->handle_irq == handle_fasteoi_nmi);

	// Taken, it runs as an NMI (in NMI context, no warning) and ends inactive.
	unsigned int before = kstat_irqs_cpu(d->irq, static_cast<int>(smp_processor_id()));
	ktest_capture_start();
	EXPECT_TRUE(g.take_pending_spi(d, GICD_ISPENDR));
	ktest_capture_stop();
	EXPECT_EQ(kstat_irqs_cpu(d->irq, static_cast<int>(smp_processor_id())), before + 1);
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);
	EXPECT_EQ(g.dist_bit(GICD_ISACTIVER, GIC_TEST_SPI_HWIRQ), 0u);
	EXPECT_EQ(gic_read_rpr(), 0xffu);

	EXPECT_EQ(gic_irq_nmi_teardown(d), 0);
	EXPECT_EQ(__raw_readb(prio), GICD_INT_DEF_PRI);
	EXPECT_TRUE(desc->handle_irq == handle_fasteoi_irq);

	// An enabled interrupt keeps its priority.
	d->chip->irq_unmask(d);
	EXPECT_EQ(gic_irq_nmi_setup(d), -EINVAL);
	d->chip->irq_mask(d);
	EXPECT_EQ(__raw_readb(prio), GICD_INT_DEF_PRI);
}

/* The test SPI set pending, then waited for with the current masks. */
static bool spi_taken_while_masked(gic_under_test &g, struct irq_data *d)
{
	bool taken = false;

	d->chip->irq_unmask(d);
	d->chip->irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true);
	for (int i = 0; i < 1000 && !taken; i++) {
		isb();
		taken = !g.dist_bit(GICD_ISPENDR, static_cast<unsigned int>(d->hwirq));
	}
	return taken;
}

/*
 * With priority masking, "interrupts off" holds an ordinary interrupt
 * back but lets a pseudo-NMI in; the NMI returns to the masked section
 * with its priority mask and PSTATE exactly as they were.
 */
KTEST(gic_v3, nmi_breaks_into_priority_masked_section)
{
	gic_under_test g;
	if (!g.find(t, V3))
		return;
	if (!irqs_masked_by_priority()) {
		ktest_skip(t, "interrupts are masked through PSTATE.I");
		return;
	}
	struct irq_data *d = g.map_spi(IRQ_TYPE_LEVEL_HIGH);
	ASSERT_TRUE(d);
	int cpu = static_cast<int>(smp_processor_id());
	unsigned long flags;

	local_irq_save(flags);
	// An ordinary interrupt stays pending until the mask opens.
	unsigned int before = kstat_irqs_cpu(d->irq, cpu);
	EXPECT_FALSE(spi_taken_while_masked(g, d));
	EXPECT_EQ(kstat_irqs_cpu(d->irq, cpu), before);
	bool taken = false;
	for (int i = 0; i < 1000 && !taken; i++) {
		local_irq_enable();
		isb();
		local_irq_disable();
		taken = !g.dist_bit(GICD_ISPENDR, GIC_TEST_SPI_HWIRQ);
	}
	EXPECT_TRUE(taken);
	d->chip->irq_mask(d);

	// The same interrupt as an NMI is taken with the mask still closed.
	ASSERT_EQ(gic_irq_nmi_setup(d), 0);
	before = kstat_irqs_cpu(d->irq, cpu);
	ktest_capture_start();
	EXPECT_TRUE(spi_taken_while_masked(g, d));
	ktest_capture_stop();
	d->chip->irq_mask(d);
	EXPECT_EQ(kstat_irqs_cpu(d->irq, cpu), before + 1);
	EXPECT_EQ(ktest_capture_count("Unexpected"), 0);
	EXPECT_EQ(gic_read_pmr(), gic_prio_irqoff());
	EXPECT_EQ(read_sysreg(daif) & (PSR_I_BIT | PSR_F_BIT), 0UL);
	EXPECT_EQ(gic_read_rpr(), 0xffu);
	EXPECT_EQ(gic_irq_nmi_teardown(d), 0);
	local_irq_restore(flags);
}

/*
 * An IPI to this CPU goes out through ICC_SGI1R_EL1 and lands pending on
 * the SGI the architecture was handed (interrupts are masked, so it stays
 * pending until the case clears it).
 */
KTEST(gic_v3, ipi_to_self_lands_pending)
{
	gic_under_test g;
	if (!g.find(t, V3))
		return;
	struct irq_data *d = g.mapped(IPI_WAKEUP);
	ASSERT_TRUE(d);
	bool pending = true;
	unsigned long flags;

	ASSERT_EQ(d->chip->irq_get_irqchip_state(d, IRQCHIP_STATE_PENDING, &pending), 0);
	ASSERT_TRUE(!pending);
	// Masked, so that the IPI stays pending instead of being taken.
	local_irq_save(flags);
	smp_cross_call(cpumask_of(smp_processor_id()), IPI_WAKEUP);
	EXPECT_EQ(d->chip->irq_get_irqchip_state(d, IRQCHIP_STATE_PENDING, &pending), 0);
	EXPECT_TRUE(pending);
	d->chip->irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, false);
	EXPECT_EQ(d->chip->irq_get_irqchip_state(d, IRQCHIP_STATE_PENDING, &pending), 0);
	EXPECT_TRUE(!pending);
	local_irq_restore(flags);
}

/*
 * An interrupt no descriptor maps (SGI 15: only 0-7 are IPIs) is reported
 * once per boot and deactivated, so its priority does not stay blocked.
 * Only boots that expect the report run it (ktest.expect.unexpected_irq).
 */
KTEST(gic_v3, unmapped_interrupt_is_reported_once_and_ended)
{
	unsigned long long expected = 0;
	if (!ktest_param_ull("ktest.expect.unexpected_irq", &expected) || !expected) {
		ktest_skip(t, "boot without ktest.expect.unexpected_irq");
		return;
	}
	gic_under_test g;
	if (!g.find(t, V3))
		return;
	ASSERT_EQ(irq_find_mapping(g.domain, 15), 0u);
	char *rd = static_cast<char *>(of_iomap(g.node, 1));	// this CPU's frame is the first
	ASSERT_TRUE(rd);
	char *sgi = rd + GICR_SGI_BASE_OFFSET;
	u64 mpidr = cpu_logical_map(smp_processor_id());

	unsigned long flags;

	local_irq_save(flags);
	writel_relaxed(1u << 15, sgi + GICR_ISENABLER0);
	for (int round = 0; round < 2; round++) {
		ktest_capture_start();
		gic_write_sgi1r(gic_sgi1r_value(mpidr & ~0xfULL, static_cast<u16>(1u << (mpidr & 0xf)), 15));
		isb();
		bool taken = false;
		for (int i = 0; i < 1000 && !taken; i++) {
			local_irq_enable();
			isb();
			local_irq_disable();
			taken = !((readl_relaxed(sgi + GICD_ISPENDR) >> 15) & 1);
		}
		ktest_capture_stop();
		EXPECT_TRUE(taken);
		EXPECT_EQ((readl_relaxed(sgi + GICD_ISACTIVER) >> 15) & 1, 0u);
		EXPECT_EQ(gic_read_rpr(), 0xffu);
		EXPECT_EQ(ktest_capture_count("Unexpected interrupt (irqnr 15)"), round == 0 ? 1 : 0);
	}
	writel_relaxed(1u << 15, sgi + GICR_ICENABLER0);
	local_irq_restore(flags);
	iounmap(rd);
}
