/*
 * Address translation: "reg" through the buses' "ranges", PCI spaces and
 * windows, DMA windows and coherence, claims and mappings, and the boot
 * tree against what QEMU's own tree says.
 */
#include "../../../lib/tests/dynamic_debug_fixture.h"
#include <tovek/of_address.h>
#include <tovek/errno.h>
#include <tovek/ioport.h>
#include <tovek/kstrtox.h>
#include <tovek/libfdt.h>
#include <asm/io.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include "of_test_tree.h"
#include "../../../lib/tests/logic_pio_fixture.h"

KTEST_DTB(address_tree);

static const struct {
	const char *path;
	int index;
	int err;
	u64 start;
	u64 size;
	const char *name; // from "reg-names", else the node's own name
} reg_cases[] = {
	{ "/bus-ranges/dev@1000", 0, 0, 0x9001000, 0x100, "ctrl" },
	{ "/bus-ranges/dev@1000", 1, 0, 0x9002000, 0x10, "data" },
	{ "/bus-ranges/dev@1000", 2, -EINVAL, 0, 0, nullptr },
	// Outside the bus window; a bus without "ranges"; an empty one is 1:1.
	{ "/bus-ranges/dev@20000", 0, -EINVAL, 0, 0, nullptr },
	{ "/bus-noranges/dev@1000", 0, -EINVAL, 0, 0, nullptr },
	{ "/bus-empty/dev@1000", 0, 0, 0x1000, 0x100, nullptr },
	{ "/outer/inner/dev@180", 0, 0, 0x10002080, 0x4, nullptr },
	{ "/bus-cells5/dev@0", 0, -EINVAL, 0, 0, nullptr },
	// A size count far larger than the property must not walk past it.
	{ "/bus-hugesize/dev@0", 0, -EINVAL, 0, 0, nullptr },
	// ISA memory space skips the I/O entry in front of it.
	{ "/isa/dev@0", 0, 0, 0x3e000010, 0x8, nullptr },
	// PCI children use "assigned-addresses".
	{ "/pci@10000000/dev@0", 0, 0, 0x20000100, 0x100, nullptr },
};

KTEST_TABLE(of_address, reg_translates_through_every_bus, reg_cases, c)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = of_find_node_by_path(c.path);
	ASSERT_TRUE(np != nullptr);

	struct resource r;
	memset(&r, 0x5a, sizeof(r));
	int err = of_address_to_resource(np, c.index, &r);
	EXPECT_EQ(err, c.err);
	if (!c.err && !err) {
		EXPECT_EQ(r.start, c.start);
		EXPECT_EQ(resource_size(&r), c.size);
		EXPECT_EQ(r.flags, IORES_FLAG_MEM);
		EXPECT_TRUE(r.parent == nullptr && r.child == nullptr && r.sibling == nullptr);
		if (c.name)
			EXPECT_STREQ(r.name, c.name);
		else
			EXPECT_TRUE(r.name == np->full_name);
	}
	of_node_put(np);
}

KTEST(of_address, bad_cell_counts_fail_with_their_message)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *five = of_find_node_by_path("/bus-cells5/dev@0");
	struct device_node *under_wide = of_find_node_by_path("/wide/mid/dev@10");
	ASSERT_TRUE(five && under_wide);
	static const __be32 addr[5] = {};

	// The device's own bus: a quiet failure, a debug line.
	scoped_ddebug dd("file drivers/of/address.cpp");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	EXPECT_EQ(of_translate_address(five, addr), DT_BAD_ADDR);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: Bad cell count for "), 1);

	// A bus further up: the error-level message.
	struct resource r;
	ktest_capture_start();
	EXPECT_EQ(of_address_to_resource(under_wide, 0, &r), -EINVAL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: Bad cell count for "), 1);
	of_node_put(five);
	of_node_put(under_wide);
}

KTEST(of_address, pci_bars_translate_within_their_space)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	scoped_io_ranges io;
	struct device_node *bridge = of_find_node_by_path("/pci@10000000");
	struct device_node *dev = of_find_node_by_path("/pci@10000000/dev@0");
	ASSERT_TRUE(bridge && dev);
	struct resource r;

	ASSERT_EQ(of_pci_address_to_resource(dev, 0, &r), 0);
	EXPECT_EQ(r.start, 0x20000100u);
	EXPECT_EQ(r.end, 0x200001ffu);
	EXPECT_EQ(r.flags, IORES_FLAG_MEM);
	// Memory at bus address 0 is not the I/O window at bus address 0.
	EXPECT_EQ(of_pci_address_to_resource(dev, 1, &r), -EINVAL);
	EXPECT_EQ(of_pci_address_to_resource(dev, 3, &r), -EINVAL);
	// An I/O BAR has no port until its bridge's window is registered.
	EXPECT_EQ(of_pci_address_to_resource(dev, 2, &r), -EINVAL);

	struct of_pci_range_parser parser;
	struct of_pci_range range;
	ASSERT_EQ(of_pci_range_parser_init(&parser, bridge), 0);
	ASSERT_TRUE(of_pci_range_parser_one(&parser, &range) != nullptr);
	ASSERT_EQ(range.flags, IORES_FLAG_IO);
	struct resource win;
	ASSERT_EQ(of_pci_range_to_resource(&range, bridge, &win), 0);
	EXPECT_EQ(win.start, 0u);
	EXPECT_EQ(win.end, 0xffffu);
	EXPECT_EQ(win.flags, IORES_FLAG_IO);

	ASSERT_EQ(of_pci_address_to_resource(dev, 2, &r), 0);
	EXPECT_EQ(r.start, 0x100u);
	EXPECT_EQ(r.end, 0x10fu);
	EXPECT_EQ(r.flags, IORES_FLAG_IO);

	// A memory window the CPU cannot reach gives no resource.
	range.flags = IORES_FLAG_MEM;
	range.cpu_addr = DT_BAD_ADDR;
	EXPECT_EQ(of_pci_range_to_resource(&range, bridge, &win), -EINVAL);
	EXPECT_EQ(win.start, DT_BAD_ADDR);
	of_node_put(dev);
	of_node_put(bridge);
}

static const struct {
	unsigned long kind; // how the ISA bus's ports are registered
	u64 hw_start;
	bool indirect;
} isa_io_cases[] = {
	// A memory-mapped window: ports come from the CPU address the I/O space maps to.
	{ LOGIC_PIO_CPU_MMIO, 0x3f000000, false },
	// An indirect host: ports come from the bus address, and nothing below it
	// has a CPU address.
	{ LOGIC_PIO_INDIRECT, 0x0, true },
};

KTEST_TABLE(of_address, isa_io_ports_follow_the_bus_registration, isa_io_cases, c)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	scoped_io_ranges io;
	struct device_node *isa = of_find_node_by_path("/isa");
	struct device_node *port_dev = of_find_node_by_path("/isa/io@60");
	struct device_node *mem_dev = of_find_node_by_path("/isa/dev@0");
	ASSERT_TRUE(isa && port_dev && mem_dev);
	struct resource r;

	// Unregistered, I/O space has no port number.
	ktest_capture_start();
	EXPECT_EQ(of_address_to_resource(port_dev, 0, &r), -EINVAL);
	ktest_capture_stop();

	auto *range = static_cast<struct logic_pio_hwaddr *>(
		kzalloc(sizeof(struct logic_pio_hwaddr), GFP_KERNEL));
	ASSERT_TRUE(range != nullptr);
	range->fwnode = &isa->fwnode;
	range->hw_start = c.hw_start;
	range->size = 0x1000;
	range->flags = c.kind;
	ASSERT_EQ(logic_pio_register_range(range), 0);

	ASSERT_EQ(of_address_to_resource(port_dev, 0, &r), 0);
	EXPECT_EQ(r.start, range->io_start + 0x60);
	EXPECT_EQ(resource_size(&r), 4u);
	EXPECT_EQ(r.flags, IORES_FLAG_IO);

	const __be32 *addr = of_get_address(port_dev, 0, nullptr, nullptr);
	ASSERT_TRUE(addr != nullptr);
	EXPECT_EQ(of_translate_address(port_dev, addr) == DT_BAD_ADDR, c.indirect);
	int err = of_address_to_resource(mem_dev, 0, &r);
	if (c.indirect) {
		EXPECT_EQ(err, -EINVAL);
	} else if (EXPECT_EQ(err, 0)) {
		EXPECT_EQ(r.start, 0x3e000010u);
	}
	of_node_put(mem_dev);
	of_node_put(port_dev);
	of_node_put(isa);
}

static const struct {
	u32 flags;
	u64 bus, cpu, size;
} pci_windows[] = {
	{ IORES_FLAG_IO, 0x0, 0x3eff0000, 0x10000 },
	// Two adjacent entries of one kind are one window.
	{ IORES_FLAG_MEM, 0x10000000, 0x20000000, 0x2000000 },
	{ IORES_FLAG_MEM | IORES_FLAG_PREFETCH, 0x30000000, 0x30000000, 0x100000 },
};

KTEST(of_address, pci_ranges_parse_into_merged_windows)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *bridge = of_find_node_by_path("/pci@10000000");
	ASSERT_TRUE(bridge != nullptr);

	struct of_pci_range_parser parser;
	struct of_pci_range range;
	size_t n = 0;
	ASSERT_EQ(of_pci_range_parser_init(&parser, bridge), 0);
	for_each_of_pci_range(&parser, &range) {
		if (n < ARRAY_SIZE(pci_windows)) {
			EXPECT_EQ(range.flags, pci_windows[n].flags);
			EXPECT_EQ(range.pci_addr, pci_windows[n].bus);
			EXPECT_EQ(range.cpu_addr, pci_windows[n].cpu);
			EXPECT_EQ(range.size, pci_windows[n].size);
		}
		n++;
	}
	EXPECT_EQ(n, ARRAY_SIZE(pci_windows));
	EXPECT_TRUE(of_pci_range_parser_one(&parser, nullptr) == nullptr);
	EXPECT_EQ(of_pci_dma_range_parser_init(&parser, bridge), -ENOENT);
	of_node_put(bridge);
}

KTEST(of_address, pcie_bus_without_type_is_pci_and_warns_once)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *dev = of_find_node_by_path("/pcie@40000000/dev@0");
	ASSERT_TRUE(dev != nullptr);
	struct resource r;

	ktest_capture_start();
	EXPECT_EQ(of_pci_address_to_resource(dev, 0, &r), 0);
	EXPECT_EQ(r.start, 0x40000010u);
	EXPECT_EQ(of_pci_address_to_resource(dev, 0, &r), 0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(": Missing device_type"), 1);
	of_node_put(dev);
}

static const struct {
	const char *path;
	int err;
	u64 cpu, dma, size;
	const char *message;
} dma_cases[] = {
	{ "/dma-ok/d", 0, 0x80000000, 0x0, 0x10000000, nullptr },
	// An empty level passes through to the next one up.
	{ "/dma-empty/p/d", 0, 0x80000000, 0x0, 0x1000, nullptr },
	// Only the device itself may lack "dma-ranges".
	{ "/dma-missing/p/d", -ENODEV, 0, 0, 0, nullptr },
	{ "/bus-noranges/dev@1000", -ENODEV, 0, 0, 0, nullptr },
	{ "/dma-bad/p/d", -EINVAL, 0, 0, 0,
	  "OF: translation of DMA address(0) to CPU address failed node(" },
};

KTEST_TABLE(of_address, dma_ranges_become_a_region_map, dma_cases, c)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = of_find_node_by_path(c.path);
	ASSERT_TRUE(np != nullptr);

	const struct bus_dma_region *map = nullptr;
	ktest_capture_start();
	EXPECT_EQ(of_dma_get_range(np, &map), c.err);
	ktest_capture_stop();
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	if (c.err) {
		EXPECT_TRUE(map == nullptr);
	} else if (EXPECT_TRUE(map != nullptr)) {
		EXPECT_EQ(map[0].cpu_start, c.cpu);
		EXPECT_EQ(map[0].dma_start, c.dma);
		EXPECT_EQ(map[0].size, c.size);
		EXPECT_EQ(map[0].offset, c.cpu - c.dma);
		EXPECT_EQ(map[1].size, 0u);
	}
	kfree(map);
	of_node_put(np);
}

static const struct {
	const char *path;
	bool coherent;
} coherence_cases[] = {
	{ "/coherent-bus", true },
	{ "/coherent-bus/mid/leaf", true },
	{ "/dma-ok/d", false },
	// The DMA parent named by "interconnects", not the tree parent, decides.
	{ "/via-interconnect", true },
	// A DMA parent that is the node itself ends the walk instead of looping.
	{ "/dma-loop", false },
};

KTEST_TABLE(of_address, coherence_follows_dma_parents, coherence_cases, c)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = of_find_node_by_path(c.path);
	ASSERT_TRUE(np != nullptr);
	EXPECT_EQ(of_dma_is_coherent(np), c.coherent);
	of_node_put(np);
}

KTEST(of_address, dma_parent_loops_end)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *loop = of_find_node_by_path("/dma-loop");
	ASSERT_TRUE(loop != nullptr);
	const __be32 addr[1] = { cpu_to_be32_cell(0x10) };
	const struct bus_dma_region *map = nullptr;

	struct device_node *parent = __of_get_dma_parent(loop);
	EXPECT_TRUE(parent == loop);
	of_node_put(parent);
	ktest_capture_start();
	EXPECT_EQ(of_translate_dma_address(loop, addr), DT_BAD_ADDR);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("parent walk does not end"), 1);
	EXPECT_EQ(of_dma_get_range(loop, &map), -ENODEV);
	of_node_put(loop);
}

KTEST(of_address, request_and_map_gives_back_what_it_cannot_use)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = of_find_node_by_path("/bus-ranges/dev@1000");
	ASSERT_TRUE(np != nullptr);

	void *base = of_iomap(np, 0);
	EXPECT_TRUE(base != nullptr);
	iounmap(base);
	EXPECT_EQ(PTR_ERR(of_io_request_and_map(np, 2, "test")), -EINVAL);

	struct resource *held = request_mem_region(0x9001000, 0x100, "holder");
	ASSERT_TRUE(held != nullptr);
	EXPECT_EQ(PTR_ERR(of_io_request_and_map(np, 0, nullptr)), -EBUSY);
	release_mem_region(0x9001000, 0x100);

	// Mapped, and the region stays claimed while it is.
	base = of_io_request_and_map(np, 0, nullptr);
	ASSERT_TRUE(!IS_ERR(base));
	EXPECT_TRUE(request_mem_region(0x9001000, 0x100, "holder") == nullptr);
	iounmap(base);
	release_mem_region(0x9001000, 0x100);

	// RAM cannot be mapped as a device; the claim must not stay behind.
	struct device_node *ram = of_find_node_by_path("/bus-empty/ram@40000000");
	ASSERT_TRUE(ram != nullptr);
	EXPECT_EQ(PTR_ERR(of_io_request_and_map(ram, 0, nullptr)), -ENOMEM);
	held = request_mem_region(0x40000000, 0x100, "holder");
	EXPECT_TRUE(held != nullptr);
	if (held)
		release_mem_region(0x40000000, 0x100);
	of_node_put(ram);
	of_node_put(np);
}

KTEST(of_address, matching_node_found_by_its_base)
{
	of_test_tree tree(ktest_dtb(address_tree));
	ASSERT_TRUE(tree.ok());
	static const struct of_device_id ids[] = { { .compatible = "tovek,addr-test" }, {} };
	struct device_node *want = of_find_node_by_path("/bus-ranges/dev@1000");

	struct device_node *np = of_find_matching_node_by_address(nullptr, ids, 0x9001000);
	EXPECT_TRUE(np != nullptr && np == want);
	of_node_put(np);
	// dev@20000 matches but does not translate: it is skipped, never a hit.
	EXPECT_TRUE(of_find_matching_node_by_address(nullptr, ids, 0x20000) == nullptr);
	of_node_put(want);
}

/* "a,b,c,d" in any base kstrtoull takes; false unless exactly n numbers. */
static bool parse_list(char *s, unsigned long long *out, int n)
{
	for (int i = 0; i < n; i++) {
		char *comma = strchr(s, ',');
		if ((comma != nullptr) != (i < n - 1))
			return false;
		if (comma)
			*comma = '\0';
		if (kstrtoull(s, 0, &out[i]))
			return false;
		s = comma + 1;
	}
	return true;
}

static void check_boot_addresses(struct ktest *t, unsigned long long pl011,
				 unsigned long long windows)
{
	struct device_node *uart = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	ASSERT_TRUE(uart != nullptr);
	struct resource r;
	EXPECT_EQ(of_address_to_resource(uart, 0, &r), 0);
	EXPECT_EQ(r.start, pl011);
	of_node_put(uart);

	struct device_node *bridge = of_find_node_by_type(nullptr, "pci");
	ASSERT_TRUE(bridge != nullptr);
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	unsigned long long n = 0;
	ASSERT_EQ(of_pci_range_parser_init(&parser, bridge), 0);
	for_each_of_pci_range(&parser, &range) {
		char name[32], buf[96];
		unsigned long long want[4];
		snprintf(name, sizeof(name), "ktest.expect.pci_w%llu", n++);
		if (!EXPECT_TRUE(ktest_param(name, buf, sizeof(buf)) && parse_list(buf, want, 4)))
			continue;
		EXPECT_EQ(range.flags, want[0]);
		EXPECT_EQ(range.pci_addr, want[1]);
		EXPECT_EQ(range.cpu_addr, want[2]);
		EXPECT_EQ(range.size, want[3]);
	}
	EXPECT_EQ(n, windows);
	of_node_put(bridge);
}

KTEST(of_address, boot_tree_matches_qemu)
{
	unsigned long long pl011, windows;
	if (!ktest_param_ull("ktest.expect.pl011", &pl011) ||
	    !ktest_param_ull("ktest.expect.pci_windows", &windows)) {
		ktest_skip(t, "no ktest.expect.pl011 / pci_windows on the command line");
		return;
	}
	ASSERT_TRUE(of_root != nullptr);
	check_boot_addresses(t, pl011, windows);
}
