/*
 * The GICv2 driver on the machine's own controller: the specifiers it
 * translates, CPU targets, IPIs and the root handler (the cases it shares
 * with the GICv3 are in gic_test.cpp).
 */
#include <asm/smp.h>
#include <tovek/cpumask.h>
#include <tovek/sched.h>
#include <tovek/errno.h>
#include <tovek/irqchip/arm-gic.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

#include "gic_fixture.h"

#define V2 "arm,cortex-a15-gic"

static const struct gic_translate_case v2_dt_cases[] = {
	{ 3, { 0, 5, 4 }, 0, 37, IRQ_TYPE_LEVEL_HIGH, false },
	{ 3, { 1, 13, 0xf08 }, 0, 29, 8, false },	  // only the low four type bits count
	{ 3, { 2, 1, 4 }, -EINVAL, 0, 0, false },	  // no extended ranges on a GICv2
	{ 3, { 3, 5, 4 }, -EINVAL, 0, 0, false },
	{ 3, { 0, 5, 0 }, 0, 37, IRQ_TYPE_NONE, true },	  // a missing type is reported
	{ 2, { 0, 5 }, -EINVAL, 0, 0, false },
	{ 1, { 7 }, 0, 7, IRQ_TYPE_EDGE_RISING, false },  // an SGI, as IPI allocation asks
};

static const struct gic_translate_case v2_acpi_cases[] = {
	{ 2, { 40, IRQ_TYPE_EDGE_RISING }, 0, 40, IRQ_TYPE_EDGE_RISING, false },
	{ 2, { 10, IRQ_TYPE_LEVEL_HIGH }, -EINVAL, 0, 0, false },
	{ 1, { 40 }, -EINVAL, 0, 0, false },
};

/* The running priority, read in this CPU's interface (GICC_RPR); false if it cannot be mapped. */
static bool v2_running_priority(const gic_under_test &g, u32 *prio)
{
	char *cpu = static_cast<char *>(of_iomap(g.node, 1));
	if (!cpu)
		return false;
	*prio = readl_relaxed(cpu + GIC_CPU_RUNNINGPRI);
	iounmap(cpu);
	return true;
}

const struct gic_controller gic_v2_controller = {
	.compatible = V2,
	.pending_set = GIC_DIST_PENDING_SET,
	.active_set = GIC_DIST_ACTIVE_SET,
	.config = GIC_DIST_CONFIG,
	.dt_cases = v2_dt_cases,
	.nr_dt_cases = ARRAY_SIZE(v2_dt_cases),
	.gsi_cases = v2_acpi_cases,
	.nr_gsi_cases = ARRAY_SIZE(v2_acpi_cases),
	.refused_gsi = 10,
	.refused_gsi_line = "[Firmware Bug]: Illegal GSI10 translation request",
	.running_priority = v2_running_priority,
};

/* An SPI's target byte gets the boot CPU's own interface bit. */
KTEST(gic_v2, set_affinity_writes_the_cpu_interface_bit)
{
	gic_under_test g;
	if (!g.find(t, V2))
		return;
	struct irq_data *d = g.map_spi(IRQ_TYPE_LEVEL_HIGH);
	ASSERT_TRUE(d);

	// The banked target bytes of a private interrupt name the reading CPU's
	// interface (a single-CPU GIC reads them as zero).
	u8 own = __raw_readb(g.dist + GIC_DIST_TARGET + 16);
	if (cpumask_weight(cpu_possible_mask) > 1)
		EXPECT_NE(own, 0);
	EXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(0), true), IRQ_SET_MASK_OK_DONE);
	EXPECT_EQ(__raw_readb(g.dist + GIC_DIST_TARGET + GIC_TEST_SPI_HWIRQ), own);
	EXPECT_TRUE(cpumask_test_cpu(0, irq_data_get_effective_affinity_mask(d)));

	if (cpumask_weight(cpu_possible_mask) > 1 && !cpu_online(1))
		EXPECT_EQ(d->chip->irq_set_affinity(d, cpumask_of(1), false), -EINVAL);
}

/* GICD_CPENDSGIR: one byte per SGI, one bit per source CPU interface. */
#define GIC_DIST_SGI_PENDING_CLEAR 0xf10

/* An IPI to this CPU goes out through GICD_SGIR and lands pending on its SGI. */
KTEST(gic_v2, ipi_to_self_lands_pending)
{
	gic_under_test g;
	if (!g.find(t, V2))
		return;
	ASSERT_TRUE(irq_find_mapping(g.domain, IPI_WAKEUP));
	ASSERT_EQ(g.dist_bit(GIC_DIST_PENDING_SET, IPI_WAKEUP), 0u);

	unsigned long flags;

	// Masked, so that the IPI stays pending instead of being taken.
	local_irq_save(flags);
	smp_cross_call(cpumask_of(smp_processor_id()), IPI_WAKEUP);
	EXPECT_EQ(g.dist_bit(GIC_DIST_PENDING_SET, IPI_WAKEUP), 1u);
	__raw_writeb(0xff, g.dist + GIC_DIST_SGI_PENDING_CLEAR + IPI_WAKEUP);
	EXPECT_EQ(g.dist_bit(GIC_DIST_PENDING_SET, IPI_WAKEUP), 0u);
	local_irq_restore(flags);
}
