/*
 * The GIC this boot probed, for tests that drive it through its domain
 * and chip: its node, its domain, a mapping of its distributor, and one
 * shared interrupt no device of the virt machine uses.
 */
#pragma once

#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/sysreg.h>
#include <tovek/irq.h>
#include <tovek/irqdesc.h>
#include <tovek/irqdomain.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/of.h>
#include <tovek/of_address.h>

/* SPI 200: above every device interrupt of the virt machine, below its 224 SPIs. */
#define GIC_TEST_SPI 200
#define GIC_TEST_SPI_HWIRQ (GIC_TEST_SPI + 32)

struct gic_under_test {
	struct device_node *node = nullptr;
	struct irq_domain *domain = nullptr;
	char *dist = nullptr;
	unsigned int spi_virq = 0;
	struct fwnode_handle gsi_handle = {};

	/* False (and the case skipped) when this boot runs another GIC. */
	bool find(struct ktest *t, const char *compatible)
	{
		node = of_find_compatible_node(nullptr, nullptr, compatible);
		if (!node) {
			ktest_skip(t, "this machine has another interrupt controller");
			return false;
		}
		domain = irq_find_host(node);
		dist = static_cast<char *>(of_iomap(node, 0));
		return domain && dist;
	}

	/* The test SPI mapped through the domain, with the given trigger type. */
	struct irq_data *map_spi(unsigned int type)
	{
		struct irq_fwspec fwspec = {};

		fwspec.fwnode = of_fwnode_handle(node);
		fwspec.param_count = 3;
		fwspec.param[0] = 0;
		fwspec.param[1] = GIC_TEST_SPI;
		fwspec.param[2] = type;
		spi_virq = irq_create_fwspec_mapping(&fwspec);
		return spi_virq ? irq_get_irq_data(spi_virq) : nullptr;
	}

	/* Data of an interrupt the driver has already mapped (an SGI or PPI), or NULL. */
	struct irq_data *mapped(unsigned long hwirq) const
	{
		unsigned int virq = irq_find_mapping(domain, hwirq);
		return virq ? irq_get_irq_data(virq) : nullptr;
	}

	struct irq_fwspec dt_spec(unsigned int count, const u32 *cells) const
	{
		return spec(of_fwnode_handle(node), count, cells);
	}

	/* A firmware GSI specifier, as tables other than the device tree give. */
	struct irq_fwspec gsi_spec(unsigned int count, const u32 *cells)
	{
		gsi_handle = {};
		gsi_handle.ops = &irqchip_fwnode_ops;
		return spec(&gsi_handle, count, cells);
	}

	static struct irq_fwspec spec(struct fwnode_handle *fwnode, unsigned int count, const u32 *cells)
	{
		struct irq_fwspec fwspec = {};

		fwspec.fwnode = fwnode;
		fwspec.param_count = static_cast<int>(count);
		for (unsigned int i = 0; i < count; i++)
			fwspec.param[i] = cells[i];
		return fwspec;
	}

	u32 dist_bit(u32 reg, unsigned int hwirq) const
	{
		return (readl_relaxed(dist + reg + (hwirq / 32) * 4) >> (hwirq % 32)) & 1;
	}

	/*
	 * Lets interrupts in until the test SPI, set pending, has been taken
	 * (no handler is installed: the flow handler only masks and ends it).
	 */
	bool take_pending_spi(struct irq_data *d, u32 pending_reg)
	{
		unsigned long flags;

		local_irq_save(flags);
		d->chip->irq_unmask(d);
		d->chip->irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true);
		bool taken = false;
		for (int i = 0; i < 1000 && !taken; i++) {
			local_irq_enable();
			isb();
			local_irq_disable();
			taken = !dist_bit(pending_reg, static_cast<unsigned int>(d->hwirq));
		}
		d->chip->irq_mask(d);
		local_irq_restore(flags);
		return taken;
	}

	/*
	 * Pending, active and masked state of a mapped SPI, set and read back
	 * through the chip and checked in the distributor's own set registers.
	 */
	void check_irqchip_state_round_trip(struct ktest *t, struct irq_data *d, u32 pending_set, u32 active_set)
	{
		struct irq_chip *chip = d->chip;
		bool v = false;

		EXPECT_EQ(chip->irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, true), 0);
		EXPECT_EQ(dist_bit(pending_set, GIC_TEST_SPI_HWIRQ), 1u);
		EXPECT_EQ(chip->irq_get_irqchip_state(d, IRQCHIP_STATE_PENDING, &v), 0);
		EXPECT_TRUE(v);
		EXPECT_EQ(chip->irq_set_irqchip_state(d, IRQCHIP_STATE_PENDING, false), 0);
		EXPECT_EQ(chip->irq_get_irqchip_state(d, IRQCHIP_STATE_PENDING, &v), 0);
		EXPECT_FALSE(v);

		EXPECT_EQ(chip->irq_set_irqchip_state(d, IRQCHIP_STATE_ACTIVE, true), 0);
		EXPECT_EQ(dist_bit(active_set, GIC_TEST_SPI_HWIRQ), 1u);
		EXPECT_EQ(chip->irq_set_irqchip_state(d, IRQCHIP_STATE_ACTIVE, false), 0);
		EXPECT_EQ(dist_bit(active_set, GIC_TEST_SPI_HWIRQ), 0u);

		chip->irq_unmask(d);
		EXPECT_EQ(chip->irq_get_irqchip_state(d, IRQCHIP_STATE_MASKED, &v), 0);
		EXPECT_FALSE(v);
		chip->irq_mask(d);
		EXPECT_EQ(chip->irq_get_irqchip_state(d, IRQCHIP_STATE_MASKED, &v), 0);
		EXPECT_TRUE(v);
		EXPECT_EQ(chip->irq_get_irqchip_state(d, IRQCHIP_STATE_LINE_LEVEL, &v), -EINVAL);
	}

	~gic_under_test()
	{
		if (spi_virq)
			irq_dispose_mapping(spi_virq);
		if (dist)
			iounmap(dist);
		of_node_put(node);
	}
};

/* A specifier and what translating it must give. */
struct gic_translate_case {
	unsigned int count;
	u32 cells[3];
	int err;
	unsigned long hwirq;
	unsigned int type;
	bool warns;
};

static inline void gic_check_translate(struct ktest *t, struct irq_domain *d, struct irq_fwspec *fwspec,
				       const struct gic_translate_case &c)
{
	unsigned long hwirq = ~0UL;
	unsigned int type = ~0u;

	ktest_capture_start();
	int err = d->ops->translate(d, fwspec, &hwirq, &type);
	ktest_capture_stop();
	EXPECT_EQ(err, c.err);
	if (!c.err) {
		EXPECT_EQ(hwirq, c.hwirq);
		EXPECT_EQ(type, c.type);
	}
	EXPECT_EQ(ktest_capture_count("WARNING: CPU"), c.warns ? 1 : 0);
}

/*
 * What the cases both drivers share need to know of one controller; each
 * driver's test file describes its own (gic_v2_test.cpp, gic_v3_test.cpp).
 */
struct gic_controller {
	const char *compatible;
	/* The distributor's set-pending, set-active and trigger configuration registers. */
	u32 pending_set;
	u32 active_set;
	u32 config;
	/* The specifiers it must translate, from the device tree and as firmware GSIs. */
	const struct gic_translate_case *dt_cases;
	size_t nr_dt_cases;
	const struct gic_translate_case *gsi_cases;
	size_t nr_gsi_cases;
	/* The GSI row it refuses as a firmware bug, and the line that reports it. */
	u32 refused_gsi;
	const char *refused_gsi_line;
	/* This CPU's running priority (0xff: none active); false if it cannot be read. */
	bool (*running_priority)(const gic_under_test &g, u32 *prio);
};

extern const struct gic_controller gic_v2_controller;
extern const struct gic_controller gic_v3_controller;
