/*
 * The cases both GIC drivers share, on the machine's own controller:
 * specifier translation, trigger types, interrupt state and the root
 * handler. Each runs in
 * both drivers' suites (gic_v2.NAME and gic_v3.NAME) against that
 * controller's record, and is skipped on a machine with the other one.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>

#include "gic_fixture.h"

#define GIC_KTEST(name)                                                                   \
	static void gic_case_##name(struct ktest *t, const struct gic_controller &gc);   \
	KTEST(gic_v2, name) { gic_case_##name(t, gic_v2_controller); }                    \
	KTEST(gic_v3, name) { gic_case_##name(t, gic_v3_controller); }                    \
	static void gic_case_##name(struct ktest *t, const struct gic_controller &gc)

/* fn(row) for each row of a table, as KTEST_TABLE does: a failure names the row. */
template <typename Row, typename Fn>
static void gic_each_row(struct ktest *t, const Row *rows, size_t nr, Fn fn)
{
	for (size_t i = 0; i < nr; i++) {
		t->row = static_cast<long>(i);
		fn(rows[i]);
	}
	t->row = -1;
}

GIC_KTEST(translate_device_tree)
{
	gic_each_row(t, gc.dt_cases, gc.nr_dt_cases, [&](const struct gic_translate_case &c) {
		gic_under_test g;
		if (!g.find(t, gc.compatible))
			return;
		struct irq_fwspec fwspec = g.dt_spec(c.count, c.cells);
		gic_check_translate(t, g.domain, &fwspec, c);
	});
}

GIC_KTEST(translate_acpi)
{
	gic_each_row(t, gc.gsi_cases, gc.nr_gsi_cases, [&](const struct gic_translate_case &c) {
		gic_under_test g;
		if (!g.find(t, gc.compatible))
			return;
		struct irq_fwspec fwspec = g.gsi_spec(c.count, c.cells);

		ktest_capture_start();
		gic_check_translate(t, g.domain, &fwspec, c);
		ktest_capture_stop();
		EXPECT_EQ(ktest_capture_count(gc.refused_gsi_line), c.cells[0] == gc.refused_gsi ? 1 : 0);
	});
}

static const struct {
	unsigned int type;
	int err;
} spi_type_cases[] = {
	{ IRQ_TYPE_EDGE_RISING, 0 },
	{ IRQ_TYPE_LEVEL_HIGH, 0 },
	{ IRQ_TYPE_EDGE_FALLING, -EINVAL },
	{ IRQ_TYPE_LEVEL_LOW, -EINVAL },
};

/* The trigger lands in the SPI's own two-bit field of the configuration registers. */
GIC_KTEST(spi_trigger_type)
{
	gic_each_row(t, spi_type_cases, ARRAY_SIZE(spi_type_cases), [&](const auto &c) {
		gic_under_test g;
		if (!g.find(t, gc.compatible))
			return;
		struct irq_data *d = g.map_spi(IRQ_TYPE_LEVEL_HIGH);
		ASSERT_TRUE(d);
		EXPECT_EQ(d->hwirq, static_cast<unsigned long>(GIC_TEST_SPI_HWIRQ));
		EXPECT_EQ(d->chip->irq_set_type(d, c.type), c.err);
		u32 word = readl_relaxed(g.dist + gc.config + (GIC_TEST_SPI_HWIRQ / 16) * 4);
		u32 field = (word >> ((GIC_TEST_SPI_HWIRQ % 16) * 2)) & 3;
		EXPECT_EQ(field >> 1, c.type == IRQ_TYPE_EDGE_RISING ? 1u : 0u);
		d->chip->irq_set_type(d, IRQ_TYPE_LEVEL_HIGH);
	});
}

GIC_KTEST(sgi_is_edge_only)
{
	gic_under_test g;
	if (!g.find(t, gc.compatible))
		return;
	struct irq_data *d = g.mapped(7);
	ASSERT_TRUE(d);
	EXPECT_EQ(d->chip->irq_set_type(d, IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_EQ(d->chip->irq_set_type(d, IRQ_TYPE_LEVEL_HIGH), -EINVAL);
}

/* Pending, active and masked go to the set/clear registers and read back. */
GIC_KTEST(irqchip_state_round_trip)
{
	gic_under_test g;
	if (!g.find(t, gc.compatible))
		return;
	struct irq_data *d = g.map_spi(IRQ_TYPE_LEVEL_HIGH);
	ASSERT_TRUE(d);
	g.check_irqchip_state_round_trip(t, d, gc.pending_set, gc.active_set);
}

/*
 * A real interrupt through the root handler: acknowledged, its priority
 * dropped and deactivated (in either EOI mode), found in the domain.
 */
GIC_KTEST(root_handler_ends_a_taken_interrupt)
{
	gic_under_test g;
	if (!g.find(t, gc.compatible))
		return;
	struct irq_data *d = g.map_spi(IRQ_TYPE_EDGE_RISING);
	ASSERT_TRUE(d);

	ktest_capture_start();
	bool taken = g.take_pending_spi(d, gc.pending_set);
	ktest_capture_stop();
	EXPECT_TRUE(taken);
	EXPECT_EQ(g.dist_bit(gc.active_set, GIC_TEST_SPI_HWIRQ), 0u);
	u32 prio = 0;
	EXPECT_TRUE(gc.running_priority(g, &prio));
	EXPECT_EQ(prio, 0xffu);	// no priority left active
	EXPECT_EQ(ktest_capture_count("Unexpected interrupt"), 0);
}
