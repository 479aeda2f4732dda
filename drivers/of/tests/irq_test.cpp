/*
 * Interrupt specifiers of the device tree: parsing, translation through
 * interrupt maps, loops in maps and parent links, the controller start
 * order and MSI requester ids.
 */
#include <tovek/of_irq.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/ioport.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/libfdt.h>
#include <tovek/of_fdt.h>
#include <tovek/string.h>
#include "of_test_tree.h"

KTEST_DTB(irq_parse);
KTEST_DTB(irq_init);

static struct device_node *node_by_path(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	of_node_put(np); // fixture nodes live as long as the fixture
	return np;
}

static const struct parse_case {
	const char *path;
	int index;
	int err;
	const char *ctrl; // expected controller path
	int count;
	u32 args[3];
} parse_cases[] = {
	{ "/dev@4000", 0, 0, "/intc@1000", 3, { 0, 5, 4 } },
	{ "/dev@4000", 1, 0, "/intc@1000", 3, { 0, 6, 4 } },
	{ "/dev@4000", 2, -EOVERFLOW, nullptr, 0, {} },
	/* "interrupts-extended" wins over "interrupt-parent" and "interrupts". */
	{ "/dev@5000", 0, 0, "/intc@1000", 3, { 0, 7, 4 } },
	{ "/dev@5000", 1, 0, "/intc@2000", 2, { 3, 1 } },
	{ "/dev@6000", 0, -EINVAL, nullptr, 0, {} },
	/* The mask keeps device number and pin: the function number is ignored. */
	{ "/bridge@10000/dev@1,0", 0, 0, "/intc@1000", 3, { 0, 20, 4 } },
	{ "/bridge@10000/dev@1,3", 0, 0, "/intc@1000", 3, { 0, 21, 4 } },
	{ "/bridge@10000/dev@2,0", 0, 0, "/intc@1000", 3, { 0, 22, 4 } },
	/* Its only entry leads to a disabled controller. */
	{ "/bridge@10000/dev@0,0", 0, -EINVAL, nullptr, 0, {} },
	{ "/bridge@10000/dev@3,0", 0, -EINVAL, nullptr, 0, {} },
	{ "/bridge@10000/dev-noreg", 0, -EINVAL, nullptr, 0, {} },
	{ "/dev@7000", 0, 0, "/intc@2000", 2, { 40, 8 } },
	{ "/dev@8000", 0, -EFAULT, nullptr, 0, {} },
	{ "/dev@8800", 0, -EINVAL, nullptr, 0, {} },
	{ "/dev@8a00", 0, 0, "/intc@1000", 3, { 0, 33, 4 } },
	{ "/dev@8c00", 0, -EFAULT, nullptr, 0, {} },
	{ "/dev@8f00", 0, -EINVAL, nullptr, 0, {} },
};

KTEST_TABLE(of_irq, parse_one_translates_to_the_controller, parse_cases, c)
{
	of_test_tree tree(ktest_dtb(irq_parse));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = node_by_path(c.path);
	ASSERT_TRUE(dev);

	struct of_phandle_args out = {};
	int err = of_irq_parse_one(dev, c.index, &out);
	EXPECT_EQ(err, c.err);
	if (err || c.err)
		return;
	EXPECT_TRUE(out.np == node_by_path(c.ctrl));
	ASSERT_EQ(out.args_count, c.count);
	for (int i = 0; i < c.count; i++)
		EXPECT_EQ(out.args[i], c.args[i]);
	of_node_put(out.np);
}

static unsigned int refs(struct device_node *np)
{
	return kref_read(&np->kobj.kref);
}

/*
 * Started at a node without "#interrupt-cells", the walk finds the
 * controller above it: the result names the controller and holds the one
 * reference the caller drops, the starting node's count stays as it was.
 */
KTEST(of_irq, parse_raw_below_the_controller_names_it)
{
	of_test_tree tree(ktest_dtb(irq_parse));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = node_by_path("/dev@4000");
	struct device_node *gic = node_by_path("/intc@1000");
	unsigned int dev_refs = refs(dev), gic_refs = refs(gic);

	struct of_phandle_args out = {};
	out.np = dev;
	out.args_count = 3;
	out.args[1] = 5;
	ASSERT_EQ(of_irq_parse_raw(nullptr, &out), 0);
	EXPECT_TRUE(out.np == gic);
	EXPECT_EQ(refs(gic), gic_refs + 1);
	EXPECT_EQ(refs(dev), dev_refs);
	if (out.np == gic)
		of_node_put(out.np);
	EXPECT_EQ(refs(gic), gic_refs);
}

/* A walk round a loop would never end: it is cut off and the node named. */
static const struct loop_case {
	const char *path;
	const char *message;
} loop_cases[] = {
	{ "/dev@9000", "interrupt-map loop detected" },
	{ "/dev@9800", "/parent-loop-" },
};

KTEST_TABLE(of_irq, loops_are_reported_and_refused, loop_cases, c)
{
	of_test_tree tree(ktest_dtb(irq_parse));
	ASSERT_TRUE(tree.ok());
	struct of_phandle_args out = {};

	ktest_capture_start();
	int err = of_irq_parse_one(node_by_path(c.path), 0, &out);
	ktest_capture_stop();
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(ktest_capture_count("loop detected"), 1);
	EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(of_irq_count(node_by_path(c.path)), 0);
}

KTEST(of_irq, no_domain_defers_and_maps_nothing)
{
	of_test_tree tree(ktest_dtb(irq_parse));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = node_by_path("/dev@4000");

	EXPECT_EQ(of_irq_count(dev), 2);
	EXPECT_EQ(of_irq_count(node_by_path("/dev@5000")), 2);
	EXPECT_EQ(of_irq_get(dev, 0), -EPROBE_DEFER);
	EXPECT_EQ(of_irq_get_byname(dev, "tx"), -EPROBE_DEFER);
	EXPECT_LT(of_irq_get_byname(dev, "nope"), 0);
	EXPECT_EQ(of_irq_get_byname(dev, nullptr), -EINVAL);
	/* A parse error wins over the missing domain. */
	EXPECT_EQ(of_irq_get(node_by_path("/dev@8000"), 0), -EFAULT);
	EXPECT_EQ(irq_of_parse_and_map(dev, 0), 0u);

	struct resource r[2];
	memset(r, 0x5a, sizeof(r));
	EXPECT_EQ(of_irq_to_resource(dev, 0, &r[0]), -EPROBE_DEFER);
	EXPECT_EQ(of_irq_to_resource_table(dev, r, 2), 0);
	EXPECT_EQ(r[0].flags, 0x5a5a5a5a5a5a5a5aul);
}

static struct {
	struct device_node *node, *parent;
} init_log[8];
static int init_count;
static const char *init_fail_path;

static int fake_intc_init(struct device_node *node, struct device_node *parent)
{
	if (init_count < static_cast<int>(ARRAY_SIZE(init_log)))
		init_log[init_count++] = { node, parent };
	return init_fail_path && node == node_by_path(init_fail_path) ? -ENODEV : 0;
}

static const struct of_device_id fake_intc_matches[] = {
	{ "", "", "test,intc", reinterpret_cast<const void *>(fake_intc_init) },
	{ "", "", "test,intc-noinit", nullptr },
	{},
};

static const struct init_case {
	const char *fail;
	int started;
	const char *order[3][2]; // node, parent handed over
} init_cases[] = {
	{ nullptr, 3,
	  { { "/intc-root", nullptr }, { "/intc-a", "/intc-root" }, { "/intc-b", "/intc-a" } } },
	/* A failed parent keeps its children from ever starting. */
	{ "/intc-a", 2, { { "/intc-root", nullptr }, { "/intc-a", "/intc-root" } } },
};

KTEST_TABLE(of_irq, init_starts_parents_before_children, init_cases, c)
{
	of_test_tree tree(ktest_dtb(irq_init));
	ASSERT_TRUE(tree.ok());
	init_count = 0;
	init_fail_path = c.fail;

	ktest_capture_start();
	of_irq_init(fake_intc_matches);
	ktest_capture_stop();
	init_fail_path = nullptr;

	ASSERT_EQ(init_count, c.started);
	for (int i = 0; i < c.started; i++) {
		EXPECT_TRUE(init_log[i].node == node_by_path(c.order[i][0]));
		EXPECT_TRUE(init_log[i].parent ==
			    (c.order[i][1] ? node_by_path(c.order[i][1]) : nullptr));
	}
	EXPECT_EQ(ktest_capture_count("of_irq_init: no init function for test,intc-noinit"), 1);
	EXPECT_EQ(ktest_capture_count("OF: of_irq_init: children remain, but no parents"), 1);
	EXPECT_TRUE(of_node_check_flag(node_by_path("/intc-root"), DT_NODE_POPULATED));
	EXPECT_EQ(of_node_check_flag(node_by_path("/intc-a"), DT_NODE_POPULATED), !c.fail);
	EXPECT_FALSE(of_node_check_flag(node_by_path("/intc-orphan"), DT_NODE_POPULATED));
}

KTEST(of_irq, msi_map_translates_requester_ids)
{
	of_test_tree tree(ktest_dtb(irq_parse));
	ASSERT_TRUE(tree.ok());
	struct device host = {}, child = {}, bare = {};
	host.of_node = node_by_path("/pcie@30000");
	child.parent = &host; // a device without a node inherits the bridge's map
	bare.of_node = node_by_path("/pcie@40000");

	struct device_node *msi_np = nullptr;
	EXPECT_EQ(__of_msi_map_rid(&child, &msi_np, 0x10), 0x8010u);
	EXPECT_TRUE(msi_np == node_by_path("/msi@20000"));
	of_node_put(msi_np);
	EXPECT_EQ(of_msi_map_rid(&host, node_by_path("/msi@20000"), 0x20), 0x8020u);
	unsigned int msi_refs = refs(node_by_path("/msi@20000"));
	EXPECT_EQ(of_msi_map_rid(&child, nullptr, 0x30), 0x8030u);
	EXPECT_EQ(refs(node_by_path("/msi@20000")), msi_refs);
	EXPECT_EQ(of_msi_map_rid(&bare, nullptr, 0x10), 0x10u);
	EXPECT_TRUE(of_msi_map_get_device_domain(&child, 0x10) == nullptr);

	host.msi_domain = reinterpret_cast<struct irq_domain *>(&host);
	of_msi_configure(&host, host.of_node);
	EXPECT_TRUE(host.msi_domain == nullptr);
}

/*
 * The machine's own tree: the UART's and the timer's interrupts reach the
 * GIC node with their cells. "ktest.expect.gic=2|3" names the GIC.
 */
KTEST(of_irq_boot, uart_and_timer_resolve_to_the_gic)
{
	if (!initial_boot_params)
		return ktest_skip(t, "no boot device tree");
	const void *fdt = initial_boot_params;
	of_test_tree tree(ktest_dtb{ fdt, fdt_totalsize(fdt) });
	ASSERT_TRUE(tree.ok());

	unsigned long long gic = 0;
	const char *want = nullptr;
	if (ktest_param_ull("ktest.expect.gic", &gic))
		want = gic == 2 ? "arm,cortex-a15-gic" : "arm,gic-v3";

	struct device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	ASSERT_TRUE(uart);
	struct of_phandle_args out = {};
	ASSERT_EQ(of_irq_parse_one(uart, 0, &out), 0);
	struct device_node *ctrl = out.np;
	EXPECT_TRUE(of_property_read_bool(ctrl, "interrupt-controller"));
	if (want)
		EXPECT_TRUE(of_device_is_compatible(ctrl, want));
	else
		EXPECT_TRUE(of_device_is_compatible(ctrl, "arm,gic-v3") ||
			    of_device_is_compatible(ctrl, "arm,cortex-a15-gic"));
	ASSERT_EQ(out.args_count, 3);
	EXPECT_EQ(out.args[0], 0u); // SPI
	EXPECT_EQ(out.args[1], 1u);
	EXPECT_EQ(out.args[2], 4u); // level high
	EXPECT_EQ(of_irq_get(uart, 0), -EPROBE_DEFER);
	of_node_put(uart);

	struct device_node *timer = of_find_compatible_node(nullptr, nullptr, "arm,armv8-timer");
	ASSERT_TRUE(timer);
	ASSERT_EQ(of_irq_count(timer), 4);
	for (int i = 0; i < 4; i++) {
		struct of_phandle_args ppi = {};
		ASSERT_EQ(of_irq_parse_one(timer, i, &ppi), 0);
		EXPECT_TRUE(ppi.np == ctrl);
		EXPECT_EQ(ppi.args_count, 3);
		EXPECT_EQ(ppi.args[0], 1u); // PPI
		of_node_put(ppi.np);
	}
	of_node_put(timer);
	of_node_put(ctrl);
}
