/*
 * Typed property readers, the port/endpoint graph, the device-tree
 * firmware-node operations and supplier-link discovery.
 */
#include "../../../lib/tests/dynamic_debug_fixture.h"
#include <tovek/of.h>
#include <tovek/of_graph.h>
#include <tovek/fwnode.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/string.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include "of_test_tree.h"

KTEST_DTB(property_readers);
KTEST_DTB(property_graph);
KTEST_DTB(property_links);

/* The node at path in the fixture, unreferenced (fixture nodes outlive the test body). */
static struct device_node *node_at(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	of_node_put(np);
	return np;
}

/* ------------------------------------------------------- integer readers */

static const struct {
	const char *prop;
	size_t sz_min, sz_max;
	int ret;
	u32 first;
} u32_array_cases[] = {
	{ "u32-three", 2, 4, 3, 1 },
	{ "u32-one", 2, 4, -EOVERFLOW, 0 },
	{ "u32-five", 2, 4, -EOVERFLOW, 0 },
	// sz_max 0: exactly sz_min elements, the property may be longer.
	{ "u32-five", 2, 0, 2, 1 },
	{ "u32-one", 1, 0, 1, 0x11223344 },
	{ "short2", 1, 0, -EOVERFLOW, 0 },
	{ "bool-prop", 1, 0, -ENODATA, 0 },
	{ "missing", 1, 0, -EINVAL, 0 },
	// A window too large for 32 bits must not wrap into a small one.
	{ "u32-one", (size_t(1) << 62) + 1, 0, -EOVERFLOW, 0 },
};

KTEST_TABLE(of_property, variable_u32_array_window, u32_array_cases, c)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	u32 out[5] = { 0 };

	EXPECT_EQ(of_property_read_variable_u32_array(node_at("/readers"), c.prop, out, c.sz_min,
						      c.sz_max), c.ret);
	EXPECT_EQ(out[0], c.first);
	if (c.ret == 3)
		EXPECT_TRUE(out[1] == 2 && out[2] == 3 && out[3] == 0);
	if (c.ret == 2)
		EXPECT_EQ(out[2], 0u); // never reads past sz_min
}

KTEST(of_property, u32_reader_requires_a_full_cell)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at("/readers");
	u32 v = 0xdead;

	EXPECT_EQ(of_property_read_u32(np, "short2", &v), -EOVERFLOW);
	EXPECT_EQ(of_property_read_u32(np, "missing", &v), -EINVAL);
	EXPECT_EQ(v, 0xdeadu);
	EXPECT_EQ(of_property_read_u32(np, "u32-one", &v), 0);
	EXPECT_EQ(v, 0x11223344u);
}

KTEST(of_property, narrow_and_wide_elements_are_big_endian)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at("/readers");
	u8 b[3] = { 0 };
	u16 h[2] = { 0 };
	u64 q[2] = { 0 };

	EXPECT_EQ(of_property_read_variable_u8_array(np, "u8s", b, 1, 3), 3);
	EXPECT_TRUE(b[0] == 0x01 && b[1] == 0x80 && b[2] == 0xff);
	EXPECT_EQ(of_property_read_variable_u16_array(np, "u16s", h, 2, 0), 2);
	EXPECT_TRUE(h[0] == 0xabcd && h[1] == 0x0102);
	EXPECT_EQ(of_property_read_variable_u64_array(np, "u64-pair", q, 1, 2), 2);
	EXPECT_EQ(q[0], 1ull);
	EXPECT_EQ(q[1], 0xf00000000ull);
}

static const struct {
	const char *prop;
	int ret;
	u64 val;
} u64_cases[] = {
	{ "u64-val", 0, 0x0102030405060708ull },
	{ "u32-one", -EOVERFLOW, 0 },
	{ "bool-prop", -ENODATA, 0 },
	{ "missing", -EINVAL, 0 },
};

KTEST_TABLE(of_property, read_u64, u64_cases, c)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	u64 v = 0;

	EXPECT_EQ(of_property_read_u64(node_at("/readers"), c.prop, &v), c.ret);
	EXPECT_EQ(v, c.val);
}

KTEST(of_property, index_readers_need_the_whole_element)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at("/readers");
	u32 v = 0;
	u64 q = 0;

	EXPECT_EQ(of_property_read_u32_index(np, "u32-three", 2, &v), 0);
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(of_property_read_u32_index(np, "u32-three", 3, &v), -EOVERFLOW);
	EXPECT_EQ(of_property_read_u32_index(np, "u32-three", 0x40000000, &v), -EOVERFLOW);
	EXPECT_EQ(of_property_read_u64_index(np, "u64-pair", 1, &q), 0);
	EXPECT_EQ(q, 0xf00000000ull);
	EXPECT_EQ(of_property_read_u64_index(np, "u64-pair", 2, &q), -EOVERFLOW);
}

static const struct {
	const char *prop;
	int elem_size;
	int ret;
} count_cases[] = {
	{ "u32-three", 4, 3 },
	{ "u64-pair", 8, 2 },
	{ "odd", 4, -EINVAL },
	{ "missing", 4, -EINVAL },
	{ "bool-prop", 4, -ENODATA },
	// An element size of 0 must not divide by zero.
	{ "u32-three", 0, -EINVAL },
};

KTEST_TABLE(of_property, count_elems_of_size, count_cases, c)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());

	EXPECT_EQ(of_property_count_elems_of_size(node_at("/readers"), c.prop, c.elem_size), c.ret);
}

KTEST(of_property, count_reports_a_size_that_is_not_a_multiple)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());

	ktest_capture_start();
	int ret = of_property_count_elems_of_size(node_at("/readers"), "odd", 4);
	ktest_capture_stop();
	EXPECT_EQ(ret, -EINVAL);
	EXPECT_EQ(ktest_capture_count("OF: size of odd in node /readers is not a multiple of 4"), 1);
}

KTEST(of_property, next_u32_walks_whole_cells_only)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at("/readers");
	u32 v, sum = 0;
	int n = 0;

	struct property *three = of_find_property(np, "u32-three", nullptr);
	for (const __be32 *p = of_prop_next_u32(three, nullptr, &v); p; p = of_prop_next_u32(three, p, &v)) {
		sum = sum * 10 + v;
		n++;
	}
	EXPECT_EQ(n, 3);
	EXPECT_EQ(sum, 123u);
	// Two bytes hold no cell: reading one would run past the value.
	EXPECT_TRUE(!of_prop_next_u32(of_find_property(np, "short2", nullptr), nullptr, &v));
	EXPECT_TRUE(!of_prop_next_u32(nullptr, nullptr, &v));
}

/* -------------------------------------------------------- string readers */

KTEST(of_property, next_string_stops_at_the_end)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct property *pp = of_find_property(node_at("/readers"), "strings", nullptr);
	const char *s = of_prop_next_string(pp, nullptr);

	EXPECT_STREQ(s, "alpha");
	s = of_prop_next_string(pp, s);
	EXPECT_STREQ(s, "beta");
	s = of_prop_next_string(pp, s);
	EXPECT_STREQ(s, "gamma");
	EXPECT_TRUE(!of_prop_next_string(pp, s));
	EXPECT_TRUE(!of_prop_next_string(nullptr, nullptr));
}

/* Each string reader on one property: its result, or the first string read. */
static const struct {
	const char *prop;
	int read_string, count, match_gamma;
} string_error_cases[] = {
	{ "strings", 0, 3, 2 },
	{ "unterminated", -EILSEQ, -EILSEQ, -EILSEQ },
	{ "bad-second", 0, -EILSEQ, -EILSEQ },
	{ "bool-prop", -ENODATA, -ENODATA, -ENODATA },
	{ "missing", -EINVAL, -EINVAL, -EINVAL },
};

KTEST_TABLE(of_property, string_readers_check_termination, string_error_cases, c)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at("/readers");
	const char *s = nullptr;

	EXPECT_EQ(of_property_read_string(np, c.prop, &s), c.read_string);
	EXPECT_EQ(of_property_count_strings(np, c.prop), c.count);
	EXPECT_EQ(of_property_match_string(np, c.prop, "gamma"), c.match_gamma);
}

static const struct {
	size_t sz;
	int skip;
	int ret;
	const char *first, *second;
} string_helper_cases[] = {
	{ 1, 1, 1, "beta", nullptr },
	{ 2, 0, 2, "alpha", "beta" },
	{ 5, 1, 2, "beta", "gamma" },
	{ 1, 3, -ENODATA, nullptr, nullptr },
	// A negative skip must not claim strings it never stored.
	{ 1, -1, -EINVAL, nullptr, nullptr },
};

KTEST_TABLE(of_property, string_helper_skip_and_size, string_helper_cases, c)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	const char *out[3] = { nullptr, nullptr, nullptr };

	EXPECT_EQ(of_property_read_string_helper(node_at("/readers"), "strings", out, c.sz, c.skip),
		  c.ret);
	EXPECT_TRUE(c.first ? out[0] && !strcmp(out[0], c.first) : !out[0]);
	EXPECT_TRUE(c.second ? out[1] && !strcmp(out[1], c.second) : !out[1]);
	EXPECT_TRUE(!out[2]);
}

KTEST(of_property, string_helper_stores_good_strings_before_a_bad_one)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	const char *out[2] = { nullptr, nullptr };

	// Only the first string is asked for, so the malformed second is never reached.
	EXPECT_EQ(of_property_read_string_helper(node_at("/readers"), "bad-second", out, 1, 0), 1);
	EXPECT_STREQ(out[0], "a");
	EXPECT_EQ(of_property_read_string_index(node_at("/readers"), "bad-second", 1, out), -EILSEQ);
}

KTEST(of_property, match_string_misses_and_compares_every_string)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());

	scoped_ddebug dd("file drivers/of/property.cpp func of_property_match_string");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	int ret = of_property_match_string(node_at("/readers"), "strings", "delta");
	ktest_capture_stop();
	EXPECT_EQ(ret, -ENODATA);
	EXPECT_EQ(ktest_capture_count("OF: comparing delta with beta"), 1);
	EXPECT_EQ(of_property_match_string(node_at("/readers"), "strings", "alph"), -ENODATA);
}

/* --------------------------------------------------- firmware-node ops */

static const struct {
	const char *prop;
	unsigned int elem_size;
	size_t nval;
	bool count_only;
	int ret;
} int_array_cases[] = {
	{ "u32-three", 4, 2, false, 0 },
	{ "u32-three", 4, 4, false, -EOVERFLOW },
	{ "u32-three", 4, 0, true, 3 },
	{ "u16s", 2, 2, false, 0 },
	{ "u32-three", 3, 1, false, -ENXIO },
	{ "missing", 8, 1, false, -EINVAL },
};

KTEST_TABLE(of_fwnode, property_read_int_array, int_array_cases, c)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct fwnode_handle *fw = of_fwnode_handle(node_at("/readers"));
	u32 buf[4] = { 0 };

	EXPECT_EQ(fw->ops->property_read_int_array(fw, c.prop, c.elem_size,
						   c.count_only ? nullptr : buf, c.nval), c.ret);
	if (!c.ret && c.elem_size == 4)
		EXPECT_TRUE(buf[0] == 1 && buf[1] == 2 && buf[2] == 0);
}

KTEST(of_fwnode, handle_conversion_rejects_foreign_handles)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at("/readers");
	static const struct fwnode_operations other_ops = {};
	struct fwnode_handle foreign = {};

	foreign.ops = &other_ops;
	EXPECT_EQ(to_of_node(of_fwnode_handle(np)), np);
	EXPECT_TRUE(!to_of_node(&foreign));
	EXPECT_TRUE(!to_of_node(static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM))));
	EXPECT_TRUE(!of_fwnode_handle(nullptr));
	EXPECT_EQ(np->fwnode.ops->add_links(&foreign), -EINVAL);
}

KTEST(of_fwnode, names_prefixes_and_parents)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct fwnode_handle *unit = of_fwnode_handle(node_at("/readers/unit@1"));
	struct fwnode_handle *root = of_fwnode_handle(tree.root());

	EXPECT_STREQ(fwnode_get_name(unit), "unit@1");
	EXPECT_STREQ(fwnode_get_name(root), "");
	EXPECT_STREQ(fwnode_get_name_prefix(unit), "/");
	EXPECT_STREQ(fwnode_get_name_prefix(root), "");
	EXPECT_EQ(fwnode_count_parents(unit), 2u);
	EXPECT_EQ(fwnode_count_parents(root), 0u);

	struct fwnode_handle *p = fwnode_get_nth_parent(unit, 0);
	EXPECT_EQ(p, unit);
	fwnode_handle_put(p);
	p = fwnode_get_nth_parent(unit, 2);
	EXPECT_EQ(p, root);
	fwnode_handle_put(p);
	EXPECT_TRUE(!fwnode_get_nth_parent(unit, 3));

	EXPECT_TRUE(!fwnode_get_name(nullptr));
	EXPECT_TRUE(!fwnode_get_parent(static_cast<struct fwnode_handle *>(ERR_PTR(-EINVAL))));
	EXPECT_EQ(fwnode_count_parents(nullptr), 0u);
	fwnode_handle_put(nullptr);
}

KTEST(of_fwnode, children_hide_unavailable_nodes)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct fwnode_handle *fw = of_fwnode_handle(node_at("/readers"));
	const struct fwnode_operations *ops = fw->ops;
	int n = 0;

	for (struct fwnode_handle *c = ops->get_next_child_node(fw, nullptr); c;
	     c = ops->get_next_child_node(fw, c)) {
		EXPECT_TRUE(strcmp(fwnode_get_name(c), "disabled-child"));
		n++;
	}
	EXPECT_EQ(n, 3);

	struct fwnode_handle *c = ops->get_named_child_node(fw, "unit");
	EXPECT_EQ(c, of_fwnode_handle(node_at("/readers/unit@1")));
	fwnode_handle_put(c);
	EXPECT_TRUE(!ops->get_named_child_node(fw, "disabled-child"));
}

KTEST(of_fwnode, dma_attributes_follow_dma_coherent)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct fwnode_handle *coherent = of_fwnode_handle(node_at("/readers/coherent"));
	struct fwnode_handle *plain = of_fwnode_handle(node_at("/readers"));

	EXPECT_EQ(coherent->ops->device_get_dma_attr(coherent), DEV_DMA_COHERENT);
	EXPECT_EQ(plain->ops->device_get_dma_attr(plain), DEV_DMA_NON_COHERENT);
	EXPECT_TRUE(plain->ops->device_dma_supported(plain));
}

KTEST(of_fwnode, reference_args_copy_at_most_eight_cells)
{
	of_test_tree tree(ktest_dtb(property_readers));
	ASSERT_TRUE(tree.ok());
	struct fwnode_handle *fw = of_fwnode_handle(node_at("/refs/user"));
	struct fwnode_reference_args args;

	memset(&args, 0xff, sizeof(args));
	ASSERT_EQ(fw->ops->get_reference_args(fw, "one", "#ref-cells", 0, 0, &args), 0);
	EXPECT_EQ(args.fwnode, of_fwnode_handle(node_at("/refs/provider-one")));
	EXPECT_EQ(args.nargs, 1u);
	EXPECT_TRUE(args.args[0] == 7 && args.args[1] == 0 && args.args[7] == 0);
	fwnode_handle_put(args.fwnode);

	ASSERT_EQ(fw->ops->get_reference_args(fw, "ten", "#ref-cells", 0, 0, &args), 0);
	EXPECT_EQ(args.nargs, 10u);
	EXPECT_TRUE(args.args[0] == 1 && args.args[7] == 8);
	fwnode_handle_put(args.fwnode);

	// Fixed count: the second entry of two-cell entries.
	ASSERT_EQ(fw->ops->get_reference_args(fw, "fixed", nullptr, 2, 1, &args), 0);
	EXPECT_EQ(args.fwnode, of_fwnode_handle(node_at("/refs/provider-ten")));
	EXPECT_TRUE(args.nargs == 2 && args.args[0] == 9 && args.args[2] == 0);
	fwnode_handle_put(args.fwnode);

	EXPECT_EQ(fw->ops->get_reference_args(fw, "fixed", nullptr, 2, 1, nullptr), 0);
	EXPECT_NE(fw->ops->get_reference_args(fw, "fixed", nullptr, 2, 2, &args), 0);
}

/* ------------------------------------------------------------------ graph */

KTEST(of_graph, endpoints_iterate_across_ports)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = node_at("/dev");
	struct device_node *ep0 = node_at("/dev/ports/port@0/endpoint");
	struct device_node *ep1 = node_at("/dev/ports/port@1/endpoint@2");

	struct device_node *ep = of_graph_get_next_endpoint(dev, nullptr);
	EXPECT_EQ(ep, ep0);
	ep = of_graph_get_next_endpoint(dev, ep);
	EXPECT_EQ(ep, ep1);
	ep = of_graph_get_next_endpoint(dev, ep);
	EXPECT_TRUE(!ep);

	struct device_node *endpoints[] = { ep0, ep1 };
	for (struct device_node *e : endpoints) {
		struct device_node *pp = of_graph_get_port_parent(e);
		EXPECT_EQ(pp, dev);
		of_node_put(pp);
	}
	EXPECT_EQ(of_graph_get_endpoint_count(dev), 2);
	EXPECT_EQ(of_graph_get_endpoint_count(node_at("/sink")), 2);
	EXPECT_TRUE(of_graph_is_present(dev));
	EXPECT_TRUE(of_graph_is_present(node_at("/sink")));
	EXPECT_FALSE(of_graph_is_present(node_at("/no-ports")));
	EXPECT_TRUE(!of_graph_get_next_endpoint(nullptr, nullptr));
	EXPECT_TRUE(!of_graph_get_port_parent(nullptr));
}

KTEST(of_graph, iteration_skips_empty_ports_and_other_children)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());
	struct device_node *mixed = node_at("/mixed");

	struct device_node *ep = of_graph_get_next_endpoint(mixed, nullptr);
	EXPECT_EQ(ep, node_at("/mixed/port@1/endpoint"));
	EXPECT_TRUE(!of_graph_get_next_endpoint(mixed, ep));
}

KTEST(of_graph, no_port_is_reported)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());

	ktest_capture_start();
	struct device_node *ep = of_graph_get_next_endpoint(node_at("/no-ports"), nullptr);
	ktest_capture_stop();
	EXPECT_TRUE(!ep);
	EXPECT_EQ(ktest_capture_count("OF: graph: no port node found in /no-ports"), 1);
}

KTEST(of_graph, endpoint_without_parent_warns_once)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());
	unsigned long saved_taint = tainted_mask; // the warning taints; later suites expect none
	struct of_endpoint e;

	ktest_capture_start();
	EXPECT_EQ(of_graph_parse_endpoint(tree.root(), &e), 0);
	EXPECT_EQ(of_graph_parse_endpoint(tree.root(), &e), 0);
	struct device_node *next = of_graph_get_next_endpoint(node_at("/dev"), of_node_get(tree.root()));
	ktest_capture_stop();
	tainted_mask = saved_taint;
	EXPECT_TRUE(e.port == 0 && e.id == 0 && e.local_node == tree.root());
	EXPECT_TRUE(!next);
	EXPECT_EQ(ktest_capture_count("of_graph_parse_endpoint(): endpoint  has no parent node"), 1);
	EXPECT_EQ(ktest_capture_count("of_graph_get_next_endpoint(): endpoint  has no parent node"), 1);
}

KTEST(of_graph, endpoint_lookup_by_regs_and_ids)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = node_at("/dev");
	struct device_node *ep1 = node_at("/dev/ports/port@1/endpoint@2");
	struct of_endpoint e;

	EXPECT_EQ(of_graph_parse_endpoint(ep1, &e), 0);
	EXPECT_TRUE(e.port == 1 && e.id == 2 && e.local_node == ep1);

	struct device_node *port = of_graph_get_port_by_id(dev, 1);
	EXPECT_EQ(port, node_at("/dev/ports/port@1"));
	of_node_put(port);
	EXPECT_TRUE(!of_graph_get_port_by_id(dev, 5));

	struct device_node *np = of_graph_get_endpoint_by_regs(dev, 1, -1);
	EXPECT_EQ(np, ep1);
	of_node_put(np);
	np = of_graph_get_endpoint_by_regs(dev, -1, 2);
	EXPECT_EQ(np, ep1);
	of_node_put(np);
	np = of_graph_get_endpoint_by_regs(dev, 0, 2);
	EXPECT_TRUE(!np);
}

KTEST(of_graph, remote_links)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = node_at("/dev");
	struct device_node *ep0 = node_at("/dev/ports/port@0/endpoint");

	struct device_node *np = of_graph_get_remote_endpoint(ep0);
	EXPECT_EQ(np, node_at("/sink/port/endpoint@0"));
	of_node_put(np);
	np = of_graph_get_remote_port(ep0);
	EXPECT_EQ(np, node_at("/sink/port"));
	of_node_put(np);
	np = of_graph_get_remote_port_parent(ep0);
	EXPECT_EQ(np, node_at("/sink"));
	of_node_put(np);
	np = of_graph_get_remote_node(dev, 1, 2);
	EXPECT_EQ(np, node_at("/sink"));
	of_node_put(np);
	np = of_graph_get_remote_port_parent(node_at("/sink/port/endpoint@1"));
	EXPECT_EQ(np, dev);
	of_node_put(np);
}

KTEST(of_graph, remote_node_failures_are_reported)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());

	scoped_ddebug dd("file drivers/of/property.cpp func of_graph_get_remote_node");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	struct device_node *none = of_graph_get_remote_node(node_at("/dev"), 3, 0);
	struct device_node *off = of_graph_get_remote_node(node_at("/to-offline"), 0, 0);
	struct device_node *dangling = of_graph_get_remote_node(node_at("/mixed"), 1, 0);
	ktest_capture_stop();
	EXPECT_TRUE(!none && !off && !dangling);
	EXPECT_EQ(ktest_capture_count("OF: no valid endpoint (3, 0) for node /dev"), 1);
	EXPECT_EQ(ktest_capture_count("OF: not available for remote node"), 1);
	EXPECT_EQ(ktest_capture_count("OF: no valid remote node"), 1);
}

KTEST(of_graph, fwnode_graph_slots)
{
	of_test_tree tree(ktest_dtb(property_graph));
	ASSERT_TRUE(tree.ok());
	struct fwnode_handle *dev = of_fwnode_handle(node_at("/dev"));
	struct fwnode_handle *ep1 = of_fwnode_handle(node_at("/dev/ports/port@1/endpoint@2"));
	const struct fwnode_operations *ops = dev->ops;
	struct fwnode_endpoint e;

	struct fwnode_handle *ep = ops->graph_get_next_endpoint(dev, nullptr);
	ep = ops->graph_get_next_endpoint(dev, ep);
	EXPECT_EQ(ep, ep1);
	fwnode_handle_put(ep);

	EXPECT_EQ(ops->graph_parse_endpoint(ep1, &e), 0);
	EXPECT_TRUE(e.port == 1 && e.id == 2 && e.local_fwnode == ep1);

	// Called on a port: its parent, one level more through "ports".
	struct fwnode_handle *pp = ops->graph_get_port_parent(
		of_fwnode_handle(node_at("/dev/ports/port@1")));
	EXPECT_EQ(pp, dev);
	fwnode_handle_put(pp);
	pp = ops->graph_get_port_parent(of_fwnode_handle(node_at("/sink/port")));
	EXPECT_EQ(pp, of_fwnode_handle(node_at("/sink")));
	fwnode_handle_put(pp);

	struct fwnode_handle *remote = ops->graph_get_remote_endpoint(ep1);
	EXPECT_EQ(remote, of_fwnode_handle(node_at("/sink/port/endpoint@1")));
	fwnode_handle_put(remote);
}

/* ---------------------------------------------------------- supplier links */

static unsigned int count_links(const struct list_head *head)
{
	unsigned int n = 0;
	for (const struct list_head *p = head->next; p != head; p = p->next)
		n++;
	return n;
}

/* Whether con has a recorded link to the supplier at path. */
static bool linked_to(struct device_node *con, const char *path)
{
	struct fwnode_handle *sup = of_fwnode_handle(node_at(path));
	struct fwnode_link *link;

	list_for_each_entry(link, &con->fwnode.suppliers, c_hook) {
		if (link->supplier == sup && link->consumer == &con->fwnode)
			return true;
	}
	return false;
}

/* The fixture is freed at scope end; its links must go first. */
struct links_purge {
	~links_purge()
	{
		struct device_node *np;
		for_each_of_allnodes(np)
			fwnode_links_purge(&np->fwnode);
	}
};

static int add_links(const char *path)
{
	struct device_node *np = node_at(path);
	return np->fwnode.ops->add_links(&np->fwnode);
}

static const struct {
	const char *consumer;
	const char *supplier; // NULL: no link
	const char *message;  // debug line expected, or NULL
} link_cases[] = {
	{ "/two-clocks", "/clock-controller", nullptr },
	{ "/vdd-user", "/regulator", nullptr },
	{ "/bare-supply", nullptr, nullptr },
	{ "/child-clock-user", "/clock-block", nullptr },
	{ "/disabled-clock-user", nullptr,
	  "OF: Not linking disabled-clock-user to clk - No device" },
	{ "/self-parent", nullptr, "OF: Not linking self-parent to controller - is descendant" },
	{ "/no-cells-user", nullptr, nullptr },
};

KTEST_TABLE(of_fwnode, add_links_finds_the_supplier_device_node, link_cases, c)
{
	of_test_tree tree(ktest_dtb(property_links));
	ASSERT_TRUE(tree.ok());
	links_purge purge;
	struct device_node *con = node_at(c.consumer);

	scoped_ddebug dd("file drivers/of/property.cpp");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	EXPECT_EQ(add_links(c.consumer), 0);
	ktest_capture_stop();
	EXPECT_EQ(count_links(&con->fwnode.suppliers), c.supplier ? 1u : 0u);
	if (c.supplier) {
		EXPECT_TRUE(linked_to(con, c.supplier));
		EXPECT_EQ(count_links(&node_at(c.supplier)->fwnode.consumers), 1u);
	}
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

KTEST(of_fwnode, add_links_covers_every_property_of_the_node)
{
	of_test_tree tree(ktest_dtb(property_links));
	ASSERT_TRUE(tree.ok());
	links_purge purge;
	struct device_node *con = node_at("/mixed-user");

	EXPECT_EQ(add_links("/mixed-user"), 0);
	EXPECT_TRUE(linked_to(con, "/interrupt-controller"));
	EXPECT_TRUE(linked_to(con, "/gpio-controller"));
	EXPECT_TRUE(linked_to(con, "/iommu-a"));
	EXPECT_TRUE(linked_to(con, "/iommu-b"));
	// "reset-gpios" and "enable-gpio" share a supplier; "unknown-ref" is no binding's.
	EXPECT_EQ(count_links(&con->fwnode.suppliers), 4u);
	EXPECT_FALSE(linked_to(con, "/clock-controller"));
}

KTEST(of_fwnode, populated_supplier_without_device_is_not_linked)
{
	of_test_tree tree(ktest_dtb(property_links));
	ASSERT_TRUE(tree.ok());
	links_purge purge;
	struct device_node *con = node_at("/populated-user");

	of_node_set_flag(node_at("/populated"), DT_NODE_POPULATED);
	scoped_ddebug dd("file drivers/of/property.cpp");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	EXPECT_EQ(add_links("/populated-user"), 0);
	ktest_capture_stop();
	EXPECT_EQ(count_links(&con->fwnode.suppliers), 0u);
	EXPECT_EQ(ktest_capture_count("OF: Not linking populated-user to populated - No struct device"), 1);
}

KTEST(of_fwnode, link_add_records_a_pair_once_and_purge_drops_both_sides)
{
	of_test_tree tree(ktest_dtb(property_links));
	ASSERT_TRUE(tree.ok());
	links_purge purge;
	struct fwnode_handle *con = of_fwnode_handle(node_at("/two-clocks"));
	struct fwnode_handle *sup = of_fwnode_handle(node_at("/clock-controller"));
	struct fwnode_handle *reg = of_fwnode_handle(node_at("/regulator"));

	EXPECT_EQ(fwnode_link_add(con, sup), 0);
	EXPECT_EQ(fwnode_link_add(con, sup), 0);
	EXPECT_EQ(fwnode_link_add(con, reg), 0);
	EXPECT_EQ(count_links(&con->suppliers), 2u);
	EXPECT_EQ(count_links(&sup->consumers), 1u);

	fwnode_links_purge(sup);
	EXPECT_EQ(count_links(&sup->consumers), 0u);
	EXPECT_EQ(count_links(&con->suppliers), 1u);
	fwnode_links_purge(con);
	EXPECT_EQ(count_links(&con->suppliers), 0u);
	EXPECT_EQ(count_links(&reg->consumers), 0u);
}
