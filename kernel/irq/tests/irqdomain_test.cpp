/*
 * Flat interrupt domains: the names they get, the reverse map, the
 * preferred numbers, and mappings made from firmware specifiers.
 */
#include "irq_fixture.h"
#include "../internals.h"
#include "../../../drivers/of/tests/of_test_tree.h"

#include <tovek/errno.h>
#include <tovek/ioport.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/kstrtox.h>
#include <tovek/of_irq.h>

KTEST_DTB(irqdomain);

static const struct name_case {
	unsigned int type;
	const char *name;
	int id;
	const char *expect;
	bool allocated;
} name_cases[] = {
	{ IRQCHIP_FWNODE_NAMED, "frame", 0, "frame", true },
	{ IRQCHIP_FWNODE_NAMED_ID, "frame", 3, "frame-3", true },
	/* A real handle lends its own name, not a copy. */
	{ IRQCHIP_FWNODE_REAL, nullptr, 0, "irqchip@", false },
};

KTEST_TABLE(irq_domain, names_from_controller_handles, name_cases, c)
{
	static int cookie;
	struct fwnode_handle *fwnode = __irq_domain_alloc_fwnode(c.type, c.id, c.name, &cookie);
	ASSERT_TRUE(fwnode != nullptr);
	EXPECT_TRUE(is_fwnode_irqchip(fwnode));
	struct irq_domain *d = irq_domain_create_linear(fwnode, 4, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);

	EXPECT_EQ(strncmp(d->name, c.expect, strlen(c.expect)), 0);
	EXPECT_EQ(!!(d->flags & IRQ_DOMAIN_NAME_ALLOCATED), c.allocated);
	struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	EXPECT_EQ(d->name == fwid->name, !c.allocated);

	irq_domain_remove(d);
	irq_domain_free_fwnode(fwnode);
}

KTEST(irq_domain, names_from_tree_nodes_and_unknown_handles)
{
	of_test_tree tree(ktest_dtb(irqdomain));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = of_find_node_by_path("/soc/intc@1000");
	ASSERT_TRUE(np != nullptr);

	struct irq_domain *d = irq_domain_add_linear(np, 8, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	EXPECT_STREQ(d->name, ":soc:intc@1000");
	EXPECT_TRUE(irq_find_host(np) == d);

	// Renaming by token appends one suffix per change.
	irq_domain_update_bus_token(d, DOMAIN_BUS_WIRED);
	irq_domain_update_bus_token(d, DOMAIN_BUS_PLATFORM_MSI);
	EXPECT_STREQ(d->name, ":soc:intc@1000-1-3");
	irq_domain_remove(d);
	of_node_put(np);

	ktest_capture_start();
	struct irq_domain *a = irq_domain_create_linear(nullptr, 1, nullptr, nullptr);
	struct irq_domain *b = irq_domain_create_linear(nullptr, 1, nullptr, nullptr);
	ktest_capture_stop();
	ASSERT_TRUE(a && b);
	int na = 0, nb = 0;
	EXPECT_EQ(sscanf(a->name, "unknown-%d", &na), 1);
	EXPECT_EQ(sscanf(b->name, "unknown-%d", &nb), 1);
	EXPECT_EQ(nb, na + 1);
	// No handle at all is not an invalid one.
	EXPECT_EQ(ktest_capture_count("irq: Invalid fwnode type for irqdomain"), 0);
	irq_domain_remove(a);
	irq_domain_remove(b);
}

KTEST(irq_domain, tree_only_domain_finds_hwirq_zero)
{
	struct irq_domain *d = irq_domain_create_tree(nullptr, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	EXPECT_EQ(d->revmap_size, 0u);
	unsigned int v0 = irq_create_mapping(d, 0);
	unsigned int vbig = irq_create_mapping(d, 0x12345678);
	ASSERT_TRUE(v0 && vbig);
	EXPECT_NE(v0, vbig);
	EXPECT_EQ(irq_find_mapping(d, 0), v0);
	EXPECT_EQ(irq_find_mapping(d, 0x12345678), vbig);
	EXPECT_EQ(irq_find_mapping(d, 1), 0u);
	EXPECT_EQ(d->mapcount, 2u);

	irq_dispose_mapping(v0);
	irq_dispose_mapping(vbig);
	EXPECT_EQ(irq_find_mapping(d, 0), 0u);
	EXPECT_EQ(d->mapcount, 0u);
	EXPECT_TRUE(irq_to_desc(v0) == nullptr);
	irq_domain_remove(d);
}

KTEST(irq_domain, mapping_prefers_virq_equal_to_hwirq)
{
	struct irq_domain *d = irq_domain_create_tree(nullptr, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	unsigned int hw = static_cast<unsigned int>(nr_irqs - 3);
	unsigned int virq = irq_create_mapping(d, hw);
	if (irq_to_desc(hw) != nullptr && virq != hw)
		ktest_skip(t, "the preferred number is in use");
	else
		EXPECT_EQ(virq, hw);
	// The same hwirq again is the same mapping.
	EXPECT_EQ(irq_create_mapping(d, hw), virq);
	irq_dispose_mapping(virq);
	irq_domain_remove(d);
}

static int map_ret;
static int failing_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	return map_ret;
}

static const struct map_fail_case {
	int ret;
	int messages;
} map_fail_cases[] = {
	{ -EINVAL, 1 },
	/* A domain that refuses on purpose is not reported. */
	{ -EPERM, 0 },
};

KTEST_TABLE(irq_domain, refused_map_leaves_nothing_mapped, map_fail_cases, c)
{
	static const struct irq_domain_ops ops = { .map = failing_map };
	struct irq_domain *d = irq_domain_create_linear(nullptr, 4, &ops, nullptr);
	ASSERT_TRUE(d != nullptr);
	map_ret = c.ret;

	ktest_capture_start();
	EXPECT_EQ(irq_create_mapping(d, 2), 0u);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("didn't like hwirq-0x2"), c.messages);
	EXPECT_EQ(d->mapcount, 0u);
	EXPECT_EQ(irq_find_mapping(d, 2), 0u);
	irq_domain_remove(d);
}

static int mapped_calls;
static int simple_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	static struct irq_chip chip = { .name = "mapped" };
	mapped_calls++;
	irq_set_chip_and_handler(virq, &chip, handle_simple_irq);
	return 0;
}

static const struct irq_domain_ops twocell_ops = {
	.map = simple_map,
	.xlate = irq_domain_xlate_twocell,
};

KTEST(irq_domain, same_specifier_maps_once_and_type_conflicts_fail)
{
	of_test_tree tree(ktest_dtb(irqdomain));
	ASSERT_TRUE(tree.ok());
	struct device_node *intc = of_find_node_by_path("/soc/intc@1000");
	struct device_node *dev = of_find_node_by_path("/dev@2000");
	ASSERT_TRUE(intc && dev);
	struct irq_domain *d = irq_domain_add_linear(intc, 16, &twocell_ops, nullptr);
	ASSERT_TRUE(d != nullptr);
	mapped_calls = 0;

	unsigned int a = irq_of_parse_and_map(dev, 0);
	ASSERT_TRUE(a != 0);
	EXPECT_EQ(irq_of_parse_and_map(dev, 1), a);
	EXPECT_EQ(mapped_calls, 1);
	EXPECT_EQ(irq_get_trigger_type(a), static_cast<u32>(IRQ_TYPE_LEVEL_HIGH));
	EXPECT_FALSE(racy_read(irq_to_desc(a)->status_use_accessors) & IRQ_NOREQUEST);

	ktest_capture_start();
	EXPECT_EQ(irq_of_parse_and_map(dev, 2), 0u);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("irq: type mismatch, failed to map hwirq-5 for /soc/intc@1000!"),
		  1);

	// A line mapped without a type takes the first explicit one.
	unsigned int b = irq_of_parse_and_map(dev, 3);
	ASSERT_TRUE(b != 0);
	EXPECT_EQ(irq_get_trigger_type(b), static_cast<u32>(IRQ_TYPE_NONE));
	EXPECT_EQ(irq_of_parse_and_map(dev, 4), b);
	EXPECT_EQ(irq_get_trigger_type(b), static_cast<u32>(IRQ_TYPE_EDGE_RISING));

	// The device-tree side now sees the line and its trigger.
	EXPECT_EQ(of_irq_get(dev, 0), static_cast<int>(a));
	struct resource r = {};
	EXPECT_EQ(of_irq_to_resource(dev, 0, &r), static_cast<int>(a));
	EXPECT_EQ(r.start, a);
	EXPECT_EQ(r.flags & IRQ_TYPE_SENSE_MASK, static_cast<unsigned long>(IRQ_TYPE_LEVEL_HIGH));

	irq_dispose_mapping(a);
	irq_dispose_mapping(b);
	EXPECT_EQ(d->mapcount, 0u);
	irq_domain_remove(d);
	of_node_put(intc);
	of_node_put(dev);
}

KTEST(irq_domain, lookup_prefers_wired_and_newest)
{
	static int cookie;
	struct fwnode_handle *fwnode = irq_domain_alloc_fwnode(&cookie);
	ASSERT_TRUE(fwnode != nullptr);
	struct irq_domain *wired = irq_domain_create_linear(fwnode, 1, nullptr, nullptr);
	struct irq_domain *msi = irq_domain_create_linear(fwnode, 1, nullptr, nullptr);
	ASSERT_TRUE(wired && msi);
	irq_domain_update_bus_token(wired, DOMAIN_BUS_WIRED);
	irq_domain_update_bus_token(msi, DOMAIN_BUS_PLATFORM_MSI);

	struct irq_fwspec spec = {};
	spec.fwnode = fwnode;
	EXPECT_TRUE(irq_find_matching_fwspec(&spec, DOMAIN_BUS_WIRED) == wired);
	EXPECT_TRUE(irq_find_matching_fwspec(&spec, DOMAIN_BUS_PLATFORM_MSI) == msi);
	EXPECT_TRUE(irq_find_matching_fwspec(&spec, DOMAIN_BUS_ANY) == msi);
	EXPECT_TRUE(irq_find_matching_fwspec(&spec, DOMAIN_BUS_IPI) == nullptr);

	irq_domain_remove(msi);
	irq_domain_remove(wired);
	irq_domain_free_fwnode(fwnode);
}

KTEST(irq_domain, removing_the_default_domain_clears_it)
{
	struct irq_domain *d = irq_domain_create_linear(nullptr, 2, nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	struct irq_domain *saved = irq_default_domain;
	irq_set_default_host(d);
	unsigned int v = irq_create_mapping(nullptr, 1);
	EXPECT_NE(v, 0u);
	EXPECT_EQ(irq_find_mapping(nullptr, 1), v);
	irq_dispose_mapping(v);
	irq_domain_remove(d);
	EXPECT_TRUE(irq_default_domain == nullptr);
	irq_set_default_host(saved);
}

KTEST(irq_domain, direct_mapping_checks_the_level)
{
	struct irq_domain *d = irq_domain_add_nomap(nullptr, static_cast<unsigned int>(nr_irqs),
						    nullptr, nullptr);
	ASSERT_TRUE(d != nullptr);
	unsigned int v = irq_create_direct_mapping(d);
	ASSERT_TRUE(v != 0);
	EXPECT_EQ(irq_find_mapping(d, v), v);
	EXPECT_EQ(irqd_to_hwirq(irq_get_irq_data(v)), static_cast<unsigned long>(v));

	// A number below the bound that is not this domain's maps to nothing.
	scoped_irq other;
	ASSERT_TRUE(other.ok());
	EXPECT_EQ(irq_find_mapping(d, other.irq()), 0u);

	irq_dispose_mapping(v);
	irq_domain_remove(d);
}

static const struct xlate_case {
	unsigned int cells;
	u32 spec[2];
	int err;
	unsigned long hwirq;
	unsigned int type;
} onetwo_cases[] = {
	{ 1, { 9, 0 }, 0, 9, IRQ_TYPE_NONE },
	{ 2, { 9, 0x14 }, 0, 9, IRQ_TYPE_LEVEL_HIGH },
};

KTEST_TABLE(irq_domain, onetwocell_translates_one_or_two_cells, onetwo_cases, c)
{
	unsigned long hwirq = 0;
	unsigned int type = 99;
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, c.spec, c.cells, &hwirq, &type), c.err);
	EXPECT_EQ(hwirq, c.hwirq);
	EXPECT_EQ(type, c.type);
}
