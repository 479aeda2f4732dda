/*
 * Lookups of the live device tree: walks, names, compatible scoring,
 * paths and aliases, availability, phandles and phandle lists, id and
 * nexus maps, cell sizes, CPU nodes and the device match helpers.
 */
#include <tovek/of.h>
#include <tovek/console.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/libfdt.h>
#include <tovek/of_fdt.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/string.h>
#include <asm/setup.h>
#include "of_test_tree.h"

KTEST_DTB(base_lookup);

/* The node at path, without keeping a reference (fixture nodes die with it). */
static struct device_node *node_at(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	of_node_put(np);
	return np;
}

KTEST(of_base, fixture_replaces_and_restores_the_live_tree)
{
	struct device_node *boot_root = of_root;
	struct device_node *boot_chosen = of_chosen;
	struct device_node **boot_cache = racy_read(phandle_cache);
	{
		of_test_tree tree(ktest_dtb(base_lookup));
		ASSERT_TRUE(tree.ok());
		EXPECT_EQ(of_root, tree.root());
		EXPECT_TRUE(of_machine_is_compatible("tovek,test-board"));
		EXPECT_EQ(of_chosen, node_at("/chosen"));
		EXPECT_EQ(of_aliases, node_at("/aliases"));
		// stdout-path names an alias and carries options.
		EXPECT_EQ(of_stdout, node_at("/soc/serial@1000"));
		EXPECT_STREQ(of_stdout_options, "115200n8");
	}
	EXPECT_EQ(of_root, boot_root);
	EXPECT_EQ(of_chosen, boot_chosen);
	EXPECT_EQ(racy_read(phandle_cache), boot_cache);
}

/* ---------------------------------------------------------- boot tree */

/* Runs `check` on the live boot tree the start-up code built. */
static void on_boot_tree(struct ktest *t, void (*check)(struct ktest *t))
{
	ASSERT_TRUE(of_root != nullptr);
	check(t);
}

static void check_uart_and_interrupt_parent(struct ktest *t)
{
	struct device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	ASSERT_TRUE(uart);
	EXPECT_TRUE(of_node_name_eq(uart, "pl011"));
	EXPECT_TRUE(of_device_is_available(uart));
	of_node_put(uart);

	// The root's "interrupt-parent" names the interrupt controller.
	u32 handle = 0;
	ASSERT_EQ(of_property_read_u32(of_root, "interrupt-parent", &handle), 0);
	struct device_node *gic = of_find_node_by_phandle(handle);
	ASSERT_TRUE(gic);
	EXPECT_TRUE(of_property_read_bool(gic, "interrupt-controller"));
	EXPECT_EQ(gic->phandle, handle);
	of_node_put(gic);

	struct of_phandle_args args;
	EXPECT_EQ(of_parse_phandle_with_args(of_root, "no-such-list", "#clock-cells", 0, &args),
		  -ENOENT);
	EXPECT_FALSE(of_get_property(of_root, "no-such-property", nullptr));
	const char *text = nullptr;
	EXPECT_EQ(of_property_read_u32(of_root, "no-such-property", &handle), -EINVAL);
	EXPECT_EQ(of_property_read_string(of_root, "no-such-property", &text), -EINVAL);
}

KTEST(of_base, boot_tree_uart_and_interrupt_parent)
{
	on_boot_tree(t, check_uart_and_interrupt_parent);
}

static void check_boot_cpu_node(struct ktest *t)
{
	unsigned int thread = 99;
	struct device_node *cpu = of_get_cpu_node(0, &thread);
	ASSERT_TRUE(cpu);
	u32 reg = 0;
	EXPECT_EQ(of_property_read_u32(cpu, "reg", &reg), 0);
	EXPECT_EQ(static_cast<u64>(reg), cpu_logical_map(0));
	EXPECT_EQ(thread, 0u);
	EXPECT_EQ(of_cpu_node_to_id(cpu), 0);
	of_node_put(cpu);
}

KTEST(of_base, boot_cpu_node_matches_the_boot_mpidr)
{
	on_boot_tree(t, check_boot_cpu_node);
}

/* ---------------------------------------------------- names and scores */

static const struct {
	const char *compat, *type, *name;
	int score;
} score_cases[] = {
	{ "vendor,uart-v2", nullptr, nullptr, 0x3fffffff },
	{ "generic-uart", nullptr, nullptr, 0x3ffffffb },
	{ "GENERIC-Uart", nullptr, nullptr, 0x3ffffffb },	// compatible ignores case
	{ "vendor,uart-v2", "serial", nullptr, 0x3fffffff + 2 },
	{ "vendor,uart-v2", "serial", "serial", 0x3fffffff + 3 },
	{ nullptr, "serial", nullptr, 2 },
	{ "", "", "serial", 1 },				// empty strings are not asked
	{ "vendor,uart", nullptr, nullptr, 0 },			// no prefix match
	{ "vendor,uart-v2", "Serial", nullptr, 0 },		// type is case-sensitive
	{ "vendor,uart-v2", nullptr, "serial@1000", 0 },	// the name has no unit address
};

KTEST_TABLE(of_base, compatible_score, score_cases, c)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	EXPECT_EQ(__of_device_is_compatible(node_at("/soc/serial@1000"), c.compat, c.type, c.name),
		  c.score);
}

KTEST(of_base, match_table_picks_the_best_earliest_entry)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *uart = node_at("/soc/serial@1000");

	static const struct of_device_id by_name[] = {
		{ "i2c", "", "", nullptr }, { "serial", "", "", nullptr }, { "serial", "", "", nullptr },
		{}
	};
	EXPECT_EQ(of_match_node(by_name, uart), &by_name[1]);

	static const struct of_device_id ranked[] = {
		{ "serial", "serial", "", nullptr },
		{ "", "", "generic-uart", nullptr },
		{ "", "", "vendor,uart-v2", nullptr },
		{ "", "serial", "vendor,uart-v2", nullptr },
		{}
	};
	EXPECT_EQ(of_match_node(ranked, uart), &ranked[3]);

	static const struct of_device_id none[] = { { "", "", "vendor,i2c", nullptr }, {} };
	EXPECT_EQ(of_match_node(none, uart), nullptr);
	EXPECT_EQ(of_match_node(nullptr, uart), nullptr);

	const struct of_device_id *match = ranked;
	struct device_node *np = of_find_matching_node_and_match(nullptr, none, &match);
	EXPECT_EQ(np, node_at("/soc/i2c@2000"));
	EXPECT_EQ(match, &none[0]);
	of_node_put(np);

	static const char *const compats[] = { "vendor,i2c", "generic-uart", "vendor,uart-v2",
					       nullptr };
	EXPECT_EQ(of_device_compatible_match(uart, compats), 0x3fffffff);
}

KTEST(of_base, names_and_types)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *uart = node_at("/soc/serial@1000");

	EXPECT_TRUE(of_node_name_eq(uart, "serial"));
	EXPECT_FALSE(of_node_name_eq(uart, "seria"));
	EXPECT_FALSE(of_node_name_eq(nullptr, "serial"));
	EXPECT_TRUE(of_node_name_prefix(uart, "serial@1"));
	EXPECT_TRUE(__of_node_is_type(uart, "serial"));
	EXPECT_FALSE(__of_node_is_type(node_at("/soc"), "serial"));
	EXPECT_FALSE(of_device_is_big_endian(uart));
}

static const struct {
	const char *path;
	bool available;
} status_cases[] = {
	{ "/soc/serial@1000", true },		// "okay"
	{ "/soc/i2c@2000", true },		// "ok"
	{ "/soc/i2c@3000", false },		// "disabled"
	{ "/soc/empty-status@4000", false },	// empty value
	{ "/valueless-status", true },		// no value at all
	{ "/soc", true },			// no status
};

KTEST_TABLE(of_base, availability, status_cases, c)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = node_at(c.path);
	ASSERT_TRUE(np);
	EXPECT_EQ(of_device_is_available(np), c.available);
}

/* ---------------------------------------------------------------- walks */

KTEST(of_base, walks_run_in_blob_order_and_skip_unavailable)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *soc = node_at("/soc");
	struct device_node *np;

	// Pre-order: the root, then /aliases, /chosen, /cpus and its children.
	np = __of_find_all_nodes(nullptr);
	EXPECT_EQ(np, tree.root());
	np = __of_find_all_nodes(np);
	EXPECT_EQ(np, node_at("/aliases"));
	np = __of_find_all_nodes(node_at("/cpus/l3-cache"));
	EXPECT_EQ(np, node_at("/idle-states")); // climbs out of /cpus

	int children = 0, available = 0;
	for_each_child_of_node(soc, np)
		children++;
	for_each_available_child_of_node(soc, np) {
		EXPECT_TRUE(of_device_is_available(np));
		available++;
	}
	EXPECT_EQ(children, 13);
	EXPECT_EQ(available, 11);

	EXPECT_EQ(of_get_child_by_name(soc, "i2c"), node_at("/soc/i2c@2000"));
	np = of_get_parent(node_at("/soc/i2c@2000"));
	EXPECT_EQ(np, soc);
	np = of_get_next_parent(np);
	EXPECT_EQ(np, tree.root());
	of_node_put(np);
	EXPECT_EQ(of_get_parent(tree.root()), nullptr);

	// "from" searches start after it; the i2c nodes in order.
	np = of_find_node_by_name(nullptr, "i2c");
	EXPECT_EQ(np, node_at("/soc/i2c@2000"));
	np = of_find_node_by_name(np, "i2c");
	EXPECT_EQ(np, node_at("/soc/i2c@3000"));
	np = of_find_node_by_name(np, "i2c");
	EXPECT_EQ(np, nullptr);

	int cpus = 0;
	for_each_node_by_type(np, "cpu")
		cpus++;
	EXPECT_EQ(cpus, 2);
	np = of_find_node_with_property(nullptr, "msi-controller");
	EXPECT_EQ(np, node_at("/soc/msi-controller@9000"));
	of_node_put(np);
	np = of_find_compatible_node(nullptr, "serial", "GENERIC-UART");
	EXPECT_EQ(np, node_at("/soc/serial@1000"));
	of_node_put(np);
}

/* -------------------------------------------------------- paths, aliases */

static const struct {
	const char *path;
	const char *node;	// expected full path, NULL for none
	const char *opts;
} path_cases[] = {
	{ "/", "/", nullptr },
	{ "/soc/serial@1000", "/soc/serial@1000", nullptr },
	{ "/soc/serial@1000:115200", "/soc/serial@1000", "115200" },
	{ "/soc/serial", nullptr, nullptr },		// the unit address is part of the name
	{ "/soc//serial@1000", nullptr, nullptr },	// an empty component matches nothing
	{ "/soc/nothing", nullptr, nullptr },
	{ "serial0", "/soc/serial@1000", nullptr },
	{ "serial0:9600n8", "/soc/serial@1000", "9600n8" },
	{ "bus0/i2c@2000", "/soc/i2c@2000", nullptr },
	{ "bus0/i2c@2000:a/b", "/soc/i2c@2000", "a/b" },	// options may hold a "/"
	{ "bus0:x/y", "/soc", "x/y" },
	{ "serial", nullptr, nullptr },			// alias names match by length
	{ "loop0", nullptr, nullptr },			// an alias naming itself
	{ "bad9", nullptr, nullptr },
};

KTEST_TABLE(of_base, path_lookup, path_cases, c)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	const char *opts = "unset";
	struct device_node *np = of_find_node_opts_by_path(c.path, &opts);

	if (c.node) {
		struct device_node *want = !strcmp(c.node, "/") ? tree.root() : node_at(c.node);
		EXPECT_TRUE(want);
		EXPECT_EQ(np, want);
	} else {
		EXPECT_EQ(np, nullptr);
	}
	if (c.opts)
		EXPECT_STREQ(opts, c.opts);
	else if (np)
		EXPECT_EQ(opts, nullptr);
	of_node_put(np);
}

KTEST(of_base, alias_ids_and_stems)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());

	EXPECT_EQ(of_alias_get_id(node_at("/soc/serial@1000"), "serial"), 0);
	EXPECT_EQ(of_alias_get_id(node_at("/soc/i2c@3000"), "i2c"), 10);
	EXPECT_EQ(of_alias_get_id(node_at("/soc/i2c@3000"), "serial"), -ENODEV);
	EXPECT_EQ(of_alias_get_id(node_at("/soc/serial@1000"), "ethernet"), -ENODEV); // no digits
	EXPECT_EQ(of_alias_get_highest_id("i2c"), 10);
	EXPECT_EQ(of_alias_get_highest_id("bad"), -ENODEV);	// its node does not exist
	EXPECT_EQ(of_alias_get_highest_id("spi"), -ENODEV);
}

KTEST(of_base, console_check_needs_the_stdout_node)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	char name[] = "ttyAMA";

	EXPECT_FALSE(of_console_check(nullptr, name, 0));
	EXPECT_FALSE(of_console_check(node_at("/soc/i2c@2000"), name, 0));

	// A console named on the command line wins over the tree's choice.
	int saved = console_set_on_cmdline;
	console_set_on_cmdline = 1;
	EXPECT_FALSE(of_console_check(of_stdout, name, 0));
	console_set_on_cmdline = saved;
}

/* ------------------------------------------------------------- phandles */

/* As a node being detached does it: under the tree lock. */
static void free_phandle_cache_entry(phandle handle)
{
	raw_spin_lock_irqsave_guard g(&devtree_lock);
	__of_free_phandle_cache_entry(handle);
}

KTEST(of_base, phandle_cache_collisions_and_detached_nodes)
	__no_lock_check("peeks at the cache and its slots between the lookups, which alone change them")
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	ASSERT_TRUE(phandle_cache);
	EXPECT_EQ(phandle_cache_mask, 15u); // 15 phandles

	static const struct {
		phandle handle;
		const char *path;
	} colliding[] = {
		{ 0x1, "/soc/clock@5000" }, { 0x11, "/soc/clock@6000" },
		{ 0x21, "/soc/serial@1000" }, { 0x31, "/soc/plain@7000" },
	};
	// Twice: the first round may walk and refill the slot, the second must agree.
	for (int round = 0; round < 2; round++) {
		for (auto &c : colliding) {
			struct device_node *np = of_find_node_by_phandle(c.handle);
			EXPECT_EQ(np, node_at(c.path));
			of_node_put(np);
		}
	}
	EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
	EXPECT_EQ(of_find_node_by_phandle(0x99), nullptr);

	// A detached node is not found, whether cached or not.
	struct device_node *clk2 = node_at("/soc/clock@6000");
	struct device_node *np = of_find_node_by_phandle(0x11);	// now in its slot
	of_node_put(np);
	struct device_node **slot = &phandle_cache[0x11 & phandle_cache_mask];
	EXPECT_EQ(*slot, clk2);

	// Freeing an entry spares a node that only shares the slot.
	free_phandle_cache_entry(0x1);
	EXPECT_EQ(*slot, clk2);
	free_phandle_cache_entry(0x11);
	EXPECT_EQ(*slot, nullptr);
	np = of_find_node_by_phandle(0x11);	// refills the slot
	of_node_put(np);
	of_node_set_flag(clk2, DT_NODE_DETACHED);
	EXPECT_EQ(of_find_node_by_phandle(0x11), nullptr);
	of_free_phandle_cache();
	EXPECT_EQ(of_find_node_by_phandle(0x11), nullptr);
	of_node_clear_flag(clk2, DT_NODE_DETACHED);
	np = of_find_node_by_phandle(0x11); // without a cache: by walking
	EXPECT_EQ(np, clk2);
	of_node_put(np);
}

static const struct {
	const char *list;
	int index;
	int err;
	int count;		// argument cells when err is 0
	u32 arg0;
	const char *message;	// expected error text, or NULL
} parse_cases[] = {
	{ "clocks", 0, 0, 1, 7, nullptr },
	{ "clocks", 1, 0, 2, 8, nullptr },
	{ "clocks", 3, -ENOENT, 0, 0, nullptr },		// past the end
	{ "clocks", -1, -EINVAL, 0, 0, nullptr },
	{ "holes", 1, -ENOENT, 0, 0, nullptr },			// an empty entry
	{ "holes", 2, 0, 1, 4, nullptr },			// entries after it still count
	{ "bad-clocks", 0, -EINVAL, 0, 0,
	  "OF: /soc/consumer@8000: could not get #clock-cells for /soc/plain@7000\n" },
	{ "short-clocks", 0, -EINVAL, 0, 0, "OF: /soc/consumer@8000: arguments longer than property\n" },
	{ "missing", 0, -EINVAL, 0, 0, "OF: /soc/consumer@8000: could not find phandle\n" },
	{ "no-such-list", 0, -ENOENT, 0, 0, nullptr },
};

KTEST_TABLE(of_base, parse_phandle_with_args, parse_cases, c)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct of_phandle_args args = {};

	ktest_capture_start();
	int err = of_parse_phandle_with_args(node_at("/soc/consumer@8000"), c.list, "#clock-cells",
					     c.index, &args);
	ktest_capture_stop();
	EXPECT_EQ(err, c.err);
	if (!c.err) {
		EXPECT_TRUE(args.np);
		EXPECT_EQ(args.args_count, c.count);
		EXPECT_EQ(args.args[0], c.arg0);
		of_node_put(args.np);
	}
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

KTEST(of_base, phandle_counts_and_fixed_args)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *consumer = node_at("/soc/consumer@8000");
	struct of_phandle_args args;

	EXPECT_EQ(of_count_phandle_with_args(consumer, "clocks", "#clock-cells"), 2);
	EXPECT_EQ(of_count_phandle_with_args(consumer, "holes", "#clock-cells"), 3);
	EXPECT_EQ(of_count_phandle_with_args(consumer, "bad-clocks", "#clock-cells"), -EINVAL);
	EXPECT_EQ(of_count_phandle_with_args(consumer, "no-such-list", "#clock-cells"), -ENOENT);

	ASSERT_EQ(of_parse_phandle_with_fixed_args(consumer, "clocks", 1, 1, &args), 0);
	EXPECT_EQ(args.np, node_at("/soc/clock@6000")); // the second entry of one fixed cell
	EXPECT_EQ(args.args[0], 8u);
	of_node_put(args.np);
	EXPECT_EQ(of_parse_phandle_with_fixed_args(consumer, "clocks", 1, -1, &args), -EINVAL);

	struct device_node *np = of_parse_phandle(node_at("/cpus/cpu@0"), "next-level-cache", 0);
	EXPECT_EQ(np, node_at("/cpus/l2-cache"));
	of_node_put(np);
	EXPECT_EQ(of_parse_phandle(consumer, "clocks", -1), nullptr);

	struct of_phandle_iterator it;
	EXPECT_EQ(of_phandle_iterator_init(&it, consumer, "no-such-list", nullptr, 0), -ENOENT);
	// A list without a value is no list either: not zero entries.
	EXPECT_EQ(of_phandle_iterator_init(&it, consumer, "empty-list", nullptr, 0), -ENOENT);
	EXPECT_EQ(of_count_phandle_with_args(consumer, "empty-list", "#clock-cells"), -ENOENT);
}

KTEST(of_base, print_phandle_args_is_one_line)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct of_phandle_args args = {};

	args.np = node_at("/soc/clock@6000");
	args.args_count = 2;
	args.args[0] = 8;
	args.args[1] = 0xabc;
	ktest_capture_start();
	of_print_phandle_args("clk:", &args);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("clk: /soc/clock@6000:00000008,00000abc\n"), 1);
}

/* ---------------------------------------------------------------- maps */

static const struct {
	const char *map;
	const char *mask;
	u32 id;
	int err;
	u32 out;
	const char *message;
} map_cases[] = {
	{ "msi-map", nullptr, 0x180, 0, 0x1080, nullptr },
	{ "msi-map", nullptr, 0x100, 0, 0x1000, nullptr },
	{ "msi-map", nullptr, 0x300, 0, 0x300,
	  "OF: /soc/consumer@8000: no msi-map translation for id 0x300 on (null)\n" },
	{ "bad-map", nullptr, 0x100, -EINVAL, 0,
	  "OF: /soc/consumer@8000: Error: Bad bad-map length: 12\n" },
	{ "masked-map", "masked-map-mask", 0x1015, 0, 0x2005, nullptr },
	{ "widebase-map", "widebase-map-mask", 0x100, -EFAULT, 0,
	  "OF: /soc/consumer@8000: Invalid widebase-map translation - widebase-map-mask (0xff) ignores id-base (0x100)\n" },
	{ "top-map", nullptr, 0xffffff80, 0, 0x80, nullptr },	// a range ending at the top
	{ "no-map", nullptr, 0x42, 0, 0x42, nullptr },		// no map: unchanged
};

KTEST_TABLE(of_base, map_id, map_cases, c)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	u32 out = 0xdead;

	ktest_capture_start();
	int err = of_map_id(node_at("/soc/consumer@8000"), c.id, c.map, c.mask, nullptr, &out);
	ktest_capture_stop();
	EXPECT_EQ(err, c.err);
	if (!c.err)
		EXPECT_EQ(out, c.out);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

KTEST(of_base, map_id_targets)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *consumer = node_at("/soc/consumer@8000");
	struct device_node *msic = node_at("/soc/msi-controller@9000");
	struct device_node *target = nullptr;
	u32 out = 0;

	EXPECT_EQ(of_map_id(consumer, 0x10, "other-map", nullptr, &target, &out), 0);
	EXPECT_EQ(target, node_at("/soc/clock@5000"));		// the first entry that covers it
	EXPECT_EQ(out, 0x510u);
	of_node_put(target);

	target = msic;						// only entries naming it count
	EXPECT_EQ(of_map_id(consumer, 0x10, "other-map", nullptr, &target, &out), 0);
	EXPECT_EQ(target, msic);
	EXPECT_EQ(out, 0x910u);

	target = nullptr;
	EXPECT_EQ(of_map_id(consumer, 0x10, "no-map", nullptr, &target, &out), -ENODEV);
	EXPECT_EQ(of_map_id(consumer, 0x10, "msi-map", nullptr, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(of_map_id(nullptr, 0x10, "msi-map", nullptr, nullptr, &out), -EINVAL);
}

KTEST(of_base, nexus_map_routes_and_passes_bits_through)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *consumer = node_at("/soc/consumer@8000");
	struct of_phandle_args args = {};

	ASSERT_EQ(of_parse_phandle_with_args_map(consumer, "gpios", "gpio", 0, &args), 0);
	EXPECT_EQ(args.np, node_at("/soc/gpio@b000"));
	EXPECT_EQ(args.args_count, 2);
	EXPECT_EQ(args.args[0], 5u);		// from the map
	EXPECT_EQ(args.args[1], 6u);		// passed through from the consumer
	of_node_put(args.np);

	EXPECT_EQ(of_parse_phandle_with_args_map(consumer, "gpios-bad", "gpio", 0, &args), -EINVAL);
	EXPECT_EQ(args.np, nullptr);
	EXPECT_EQ(of_parse_phandle_with_args_map(consumer, "gpios", "gpio", -1, &args), -EINVAL);
	// 17 cells would not fit the specifier arrays: refused, not copied.
	EXPECT_EQ(of_parse_phandle_with_args_map(consumer, "gpios-wide", "gpio", 0, &args), -EINVAL);
	EXPECT_EQ(args.np, nullptr);

	// A provider that is not a nexus is returned as it is.
	ASSERT_EQ(of_parse_phandle_with_args_map(consumer, "clocks", "clock", 1, &args), 0);
	EXPECT_EQ(args.np, node_at("/soc/clock@6000"));
	EXPECT_EQ(args.args_count, 2);
	of_node_put(args.np);
}

/* ------------------------------------------------- cells, CPUs, caches */

KTEST(of_base, cell_sizes_come_from_the_parent)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());

	EXPECT_EQ(of_n_addr_cells(node_at("/soc/serial@1000")), 1);
	EXPECT_EQ(of_n_size_cells(node_at("/soc/serial@1000")), 1);
	EXPECT_EQ(of_n_addr_cells(node_at("/soc")), 2);
	EXPECT_EQ(of_n_size_cells(node_at("/cpus/cpu@0")), 0);
	EXPECT_EQ(of_bus_n_addr_cells(node_at("/soc")), 1);
	EXPECT_EQ(of_n_addr_cells(tree.root()), 2);
	EXPECT_EQ(of_bus_n_size_cells(node_at("/idle-states/sleep")), 2); // inherited from the root
}

KTEST(of_base, cpu_threads_idle_states_and_caches)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *cpu0 = node_at("/cpus/cpu@0");
	struct device_node *cpu1 = node_at("/cpus/cpu@100");
	u64 boot_hwid = cpu_logical_map(0);
	unsigned int thread = 99;

	// The fixture ids are 0, 0x100 and 0x101: pretend the boot CPU is 0x101.
	__cpu_logical_map[0] = 0x101;
	EXPECT_TRUE(arch_find_n_match_cpu_physical_id(cpu1, 0, &thread));
	EXPECT_EQ(thread, 1u);
	EXPECT_FALSE(arch_find_n_match_cpu_physical_id(cpu0, 0, nullptr));
	struct device_node *np = of_get_cpu_node(0, nullptr);
	EXPECT_EQ(np, cpu1);
	of_node_put(np);
	EXPECT_EQ(of_cpu_node_to_id(cpu1), 0);
	EXPECT_EQ(of_cpu_node_to_id(cpu0), -ENODEV);
	EXPECT_EQ(of_find_last_cache_level(0), 3);
	__cpu_logical_map[0] = boot_hwid;

	// The power domain's states come first; without one, the CPU's own.
	np = of_get_cpu_state_node(cpu0, 0);
	EXPECT_EQ(np, node_at("/idle-states/cluster-off"));
	of_node_put(np);
	np = of_get_cpu_state_node(cpu0, 1);	// neither list has a second
	EXPECT_EQ(np, nullptr);
	np = of_get_cpu_state_node(cpu1, 1);
	EXPECT_EQ(np, node_at("/idle-states/off"));
	of_node_put(np);

	np = of_find_next_cache_node(cpu1);	// "l2-cache"
	EXPECT_EQ(np, node_at("/cpus/l2-cache"));
	of_node_put(np);
	EXPECT_EQ(of_find_next_cache_node(node_at("/cpus/l3-cache")), nullptr);
}

/* -------------------------------------------------------- match helpers */

KTEST(of_base, device_match_data_and_modalias)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	static const int v2_data = 2, generic_data = 1;
	static const struct of_device_id ids[] = {
		{ "", "", "generic-uart", &generic_data },
		{ "", "", "vendor,uart-v2", &v2_data },
		{}
	};
	struct device_driver drv = {};
	struct device dev = {};

	drv.of_match_table = ids;
	dev.of_node = node_at("/soc/serial@1000");
	EXPECT_EQ(of_match_device(ids, &dev), &ids[1]);
	EXPECT_EQ(of_device_get_match_data(&dev), nullptr); // no driver yet
	dev.driver = &drv;
	EXPECT_EQ(of_device_get_match_data(&dev), &v2_data);
	dev.of_node = nullptr;
	EXPECT_EQ(of_match_device(ids, &dev), nullptr);

	char alias[16];
	EXPECT_EQ(of_modalias_node(node_at("/soc/serial@1000"), alias, sizeof(alias)), 0);
	EXPECT_STREQ(alias, "uart-v2");
	EXPECT_EQ(of_modalias_node(node_at("/soc/serial@1000"), alias, 4), 0);
	EXPECT_STREQ(alias, "uar");
	EXPECT_EQ(of_modalias_node(node_at("/soc"), alias, sizeof(alias)), -ENODEV);
}
