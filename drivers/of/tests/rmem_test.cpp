/*
 * Reserved memory regions: the table, the overlap report, dynamic
 * allocation from memblock, handlers and attaching a region to a device.
 */
#include <tovek/of_reserved_mem.h>
#include <tovek/device.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_dtb.h>
#include <tovek/libfdt.h>
#include <tovek/memblock.h>
#include <tovek/of.h>
#include <tovek/of_fdt.h>
#include <tovek/string.h>
#include "../../../mm/tests/memblock_fixture.h"
#include "of_test_tree.h"

KTEST_DTB(rmem_regions);

/* The region table and the blob the boot code reads, private for one test. */
class rmem_table_scope {
public:
	rmem_table_scope()
	{
		memcpy(saved_, reserved_mem, sizeof(saved_));
		saved_count_ = reserved_mem_count;
		saved_blob_ = initial_boot_params;
		saved_cells_[0] = dt_root_addr_cells;
		saved_cells_[1] = dt_root_size_cells;
		reserved_mem_count = 0;
		initial_boot_params = const_cast<void *>(ktest_dtb(rmem_regions).blob);
		dt_root_addr_cells = dt_root_size_cells = 2; // the fixture's root

	}
	~rmem_table_scope()
	{
		memcpy(reserved_mem, saved_, sizeof(saved_));
		reserved_mem_count = saved_count_;
		initial_boot_params = saved_blob_;
		dt_root_addr_cells = saved_cells_[0];
		dt_root_size_cells = saved_cells_[1];
	}
	rmem_table_scope(const rmem_table_scope &) = delete;
	rmem_table_scope &operator=(const rmem_table_scope &) = delete;

	/* Records a child of "/reserved-memory" as the flat-tree scan does. */
	struct reserved_mem *save(const char *name, phys_addr_t base = 0, phys_addr_t size = 0)
	{
		const void *fdt = initial_boot_params;
		int parent = fdt_path_offset(fdt, "/reserved-memory");
		int node = fdt_subnode_offset(fdt, parent, name);
		if (node < 0)
			return nullptr;
		int len;
		const fdt32_t *reg = static_cast<const fdt32_t *>(fdt_getprop(fdt, node, "reg", &len));
		if (reg && len == 16) {
			base = (u64(fdt32_ld(&reg[0])) << 32) | fdt32_ld(&reg[1]);
			size = (u64(fdt32_ld(&reg[2])) << 32) | fdt32_ld(&reg[3]);
		}
		int before = reserved_mem_count;
		fdt_reserved_mem_save_node(static_cast<unsigned long>(node), fdt_get_name(fdt, node, nullptr),
					   base, size);
		return reserved_mem_count > before ? &reserved_mem[before] : nullptr;
	}

private:
	struct reserved_mem saved_[MAX_RESERVED_REGIONS];
	int saved_count_;
	void *saved_blob_;
	int saved_cells_[2];
};

static constexpr phys_addr_t ram_base = 0x40000000, ram_size = 0x8000000;

KTEST(of_rmem, table_full_at_33)
{
	rmem_table_scope s;
	ktest_capture_start();
	for (int i = 0; i < 33; i++)
		fdt_reserved_mem_save_node(0, "r", phys_addr_t(i + 1) << 20, 1 << 20);
	ktest_capture_stop();
	EXPECT_EQ(reserved_mem_count, MAX_RESERVED_REGIONS);
	EXPECT_EQ(reserved_mem[31].base, phys_addr_t(32) << 20);
	EXPECT_EQ(ktest_capture_count("OF: reserved mem: not enough space all defined regions.\n"), 1);
}

static const struct overlap_case {
	phys_addr_t base1, size1, base2, size2;
	bool overlap;
	const char *text;
} overlap_cases[] = {
	{ 0x80000000, 0x200000, 0x80100000, 0x100000, true,
	  "first (0x0000000080000000--0x00000000801fffff) overlaps with second "
	  "(0x0000000080100000--0x00000000801fffff)" },
	/* Saved out of order: the check sorts first. */
	{ 0x80100000, 0x100000, 0x80000000, 0x200000, true, nullptr },
	{ 0x80000000, 0x100000, 0x80100000, 0x100000, false, nullptr },
	/* A dynamic region (base 0 so far) takes no part. */
	{ 0, 0, 0x80000000, 0x200000, false, nullptr },
};

KTEST_TABLE(of_rmem, overlap_is_reported, overlap_cases, c)
{
	rmem_table_scope s;
	/* Nodes without "size", so the dynamic row allocates nothing. */
	struct reserved_mem *a = s.save("no-size", c.base1, c.size1);
	struct reserved_mem *b = s.save("no-size", c.base2, c.size2);
	ASSERT_TRUE(a && b);
	a->name = "first";
	b->name = "second";

	ktest_capture_start();
	fdt_init_reserved_mem_table(nullptr, nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: reserved mem: OVERLAP DETECTED!\n"), c.overlap ? 1 : 0);
	if (c.text && !EXPECT_EQ(ktest_capture_count(c.text), 1))
		pr_info("captured: %s\n", ktest_capture_text());
}

static const struct alloc_case {
	const char *name;
	bool allocated;
	phys_addr_t lo, hi; // where the region must land
	bool nomap;
	const char *message;
} alloc_cases[] = {
	{ "dyn-ranges", true, 0x44000000, 0x45000000, false, nullptr },
	{ "dyn-below", false, 0, 0, false,
	  "OF: reserved mem: failed to allocate memory for node 'dyn-below'\n" },
	{ "dyn-nomap", true, ram_base, ram_base + ram_size, true, nullptr },
	{ "bad-size", false, 0, 0, false,
	  "OF: reserved mem: invalid size property in 'bad-size' node.\n" },
	{ "bad-align", false, 0, 0, false,
	  "OF: reserved mem: invalid alignment property in 'bad-align' node.\n" },
	{ "bad-ranges", false, 0, 0, false,
	  "OF: reserved mem: invalid alloc-ranges property in 'bad-ranges', skipping node.\n" },
	{ "no-size", false, 0, 0, false, nullptr },
};

KTEST_TABLE(of_rmem, dynamic_regions_are_allocated, alloc_cases, c)
{
	scoped_memblock mb;
	rmem_table_scope s;
	ASSERT_EQ(memblock_add(ram_base, ram_size), 0);
	ASSERT_EQ(memblock_reserve(ram_base, 0x100000), 0);
	ASSERT_EQ(memblock_reserve(0x40800000, 0x10000), 0);
	phys_addr_t reserved_before = memblock_reserved_size();
	struct reserved_mem *r = s.save(c.name);
	ASSERT_TRUE(r);

	ktest_capture_start();
	fdt_init_reserved_mem_table(nullptr, nullptr);
	ktest_capture_stop();

	if (!c.allocated) {
		EXPECT_EQ(r->base, 0u);
		EXPECT_EQ(r->size, 0u);
		EXPECT_EQ(memblock_reserved_size(), reserved_before);
		EXPECT_EQ(memblock_phys_mem_size(), ram_size);
		if (c.message)
			EXPECT_EQ(ktest_capture_count(c.message), 1);
		else
			EXPECT_EQ(ktest_capture_count("OF: reserved mem"), 0);
		return;
	}
	EXPECT_GE(r->base, c.lo);
	EXPECT_LE(r->base + r->size, c.hi);
	EXPECT_EQ(r->size, 0x10000u);
	EXPECT_EQ(r->base % 0x10000, 0u);
	if (c.nomap) {
		EXPECT_FALSE(memblock_is_memory(r->base));
		EXPECT_EQ(memblock_phys_mem_size(), ram_size - r->size);
	} else {
		EXPECT_TRUE(memblock_is_region_reserved(r->base, r->size));
		EXPECT_EQ(memblock_reserved_size(), reserved_before + r->size);
	}
}

static int handler_calls;

static int handler_fails(struct reserved_mem *rmem)
{
	handler_calls++;
	return -EINVAL;
}

static int handler_takes(struct reserved_mem *rmem)
{
	handler_calls++;
	return 0;
}

static const struct of_device_id fails_only[] = {
	{ "", "", "test,rmem-pool", reinterpret_cast<const void *>(handler_fails) },
};
static const struct of_device_id fails_then_takes[] = {
	{ "", "", "test,rmem-pool", reinterpret_cast<const void *>(handler_fails) },
	{ "", "", "test,rmem-pool", reinterpret_cast<const void *>(handler_takes) },
};
static const struct of_device_id unrelated[] = {
	{ "", "", "test,other", reinterpret_cast<const void *>(handler_takes) },
};

static const struct handler_case {
	const char *name;
	const struct of_device_id *table;
	size_t n;
	int calls;
	bool kept;
	const char *message;
} handler_cases[] = {
	{ "pool@41000000", fails_only, 1, 1, false,
	  "OF: reserved mem: node pool@41000000 compatible matching fail\n" },
	/* A no-map region given back is RAM again. */
	{ "pool@42000000", fails_only, 1, 1, false,
	  "OF: reserved mem: node pool@42000000 compatible matching fail\n" },
	{ "pool@41000000", fails_then_takes, 2, 2, true,
	  "OF: reserved mem: initialized node pool@41000000, compatible id test,rmem-pool\n" },
	{ "pool@42000000", fails_then_takes, 2, 2, true, nullptr },
	/* No handler matched: the memory simply stays reserved. */
	{ "pool@41000000", unrelated, 1, 0, true, nullptr },
};

KTEST_TABLE(of_rmem, handler_refusal_gives_memory_back, handler_cases, c)
{
	scoped_memblock mb;
	rmem_table_scope s;
	ASSERT_EQ(memblock_add(ram_base, ram_size), 0);
	struct reserved_mem *r = s.save(c.name);
	ASSERT_TRUE(r);
	bool nomap = fdt_getprop(initial_boot_params, static_cast<int>(r->fdt_node), "no-map",
				 nullptr) != nullptr;
	/* What the flat-tree scan did with the region. */
	if (nomap)
		ASSERT_EQ(memblock_remove(r->base, r->size), 0);
	else
		ASSERT_EQ(memblock_reserve(r->base, r->size), 0);

	handler_calls = 0;
	ktest_capture_start();
	fdt_init_reserved_mem_table(c.table, c.table + c.n);
	ktest_capture_stop();

	EXPECT_EQ(handler_calls, c.calls);
	EXPECT_EQ(memblock_is_region_reserved(r->base, r->size), c.kept && !nomap);
	EXPECT_EQ(memblock_is_region_memory(r->base, r->size), !(c.kept && nomap));
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	if (c.kept)
		EXPECT_EQ(ktest_capture_count("matching fail"), 0);
}

static struct reserved_mem *linked_seen;

static int ktest_rmem_init(struct reserved_mem *rmem)
{
	linked_seen = rmem;
	return 0;
}

RESERVEDMEM_OF_DECLARE(ktest_rmem, "tovek,ktest-rmem", ktest_rmem_init);

KTEST(of_rmem, linker_table_handlers_are_offered_regions)
{
	scoped_memblock mb;
	rmem_table_scope s;
	ASSERT_EQ(memblock_add(ram_base, ram_size), 0);
	struct reserved_mem *linked = s.save("linked@45000000");
	struct reserved_mem *other = s.save("pool@41000000");
	ASSERT_TRUE(linked && other);

	linked_seen = nullptr;
	ktest_capture_start();
	fdt_init_reserved_mem();
	ktest_capture_stop();
	/* The overlap check sorts the table by base, so look the entry up by name. */
	ASSERT_TRUE(linked_seen);
	EXPECT_STREQ(linked_seen->name, "linked@45000000");
	EXPECT_EQ(linked_seen->base, 0x45000000u);
	EXPECT_EQ(ktest_capture_count("OF: reserved mem: initialized node linked@45000000, "
				      "compatible id tovek,ktest-rmem\n"), 1);
	EXPECT_EQ(ktest_capture_count("pool@41000000"), 0);
}

static struct {
	int inits, releases, init_result;
	struct reserved_mem *rmem;
	struct device *dev;
} attach;

static int fake_device_init(struct reserved_mem *rmem, struct device *dev)
{
	attach.inits++;
	attach.rmem = rmem;
	attach.dev = dev;
	return attach.init_result;
}

static void fake_device_release(struct reserved_mem *rmem, struct device *dev)
{
	attach.releases++;
	attach.rmem = rmem;
	attach.dev = dev;
}

static const struct reserved_mem_ops fake_ops = { fake_device_init, fake_device_release };

KTEST(of_rmem, regions_attach_to_devices_by_phandle)
{
	rmem_table_scope s;
	struct reserved_mem *pool = s.save("pool@41000000");
	struct reserved_mem *plain = s.save("plain@43000000");
	struct reserved_mem *legacy = s.save("legacy@46000000");
	ASSERT_TRUE(pool && plain && legacy);
	fdt_init_reserved_mem_table(nullptr, nullptr); // reads the phandles (saved in base order)
	EXPECT_EQ(legacy->phandle, 0x4dul);

	of_test_tree tree(ktest_dtb(rmem_regions));
	ASSERT_TRUE(tree.ok());
	struct device_node *client = of_find_node_by_path("/client");
	struct device_node *pool_np = of_find_node_by_path("/reserved-memory/pool@41000000");
	ASSERT_TRUE(client && pool_np);
	EXPECT_EQ(pool->phandle, static_cast<unsigned long>(pool_np->phandle));
	EXPECT_TRUE(of_reserved_mem_lookup(pool_np) == pool);
	EXPECT_TRUE(of_reserved_mem_lookup(client) == nullptr);
	EXPECT_TRUE(of_reserved_mem_lookup(nullptr) == nullptr);

	struct device dev = {};
	dev.init_name = "ktest-dev";
	attach = {};
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, client, 0), -EINVAL); // no ops yet
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(nullptr, client, 0), -EINVAL);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, nullptr, 0), -EINVAL);
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, client, 2), -ENODEV);

	pool->ops = &fake_ops;
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, client, 1), -EINVAL); // plain: no handler
	attach.init_result = -EBUSY;
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, client, 0), -EBUSY);
	of_reserved_mem_device_release(&dev); // nothing was assigned
	EXPECT_EQ(attach.releases, 0);

	attach.init_result = 0;
	ktest_capture_start();
	EXPECT_EQ(of_reserved_mem_device_init_by_idx(&dev, client, 0), 0);
	ktest_capture_stop();
	EXPECT_TRUE(attach.rmem == pool && attach.dev == &dev);
	EXPECT_EQ(ktest_capture_count("ktest-dev: assigned reserved memory node pool@41000000\n"), 1);

	of_reserved_mem_device_release(&dev);
	of_reserved_mem_device_release(&dev);
	EXPECT_EQ(attach.releases, 1);
	of_node_put(client);
	of_node_put(pool_np);
}

static struct reserved_mem *boot_entry(const char *name)
{
	for (int i = 0; i < reserved_mem_count; i++)
		if (!strcmp(reserved_mem[i].name, name))
			return &reserved_mem[i];
	return nullptr;
}

/*
 * The boot path end to end, on a tree given "/reserved-memory" with
 * a@60000000 (2 MB), b@60100000 (1 MB) and dyn (size 1 MB), as the boot
 * test does: "ktest.expect.rmem=1" turns the check on.
 */
KTEST(of_rmem_boot, boot_regions_are_recorded_and_reserved)
{
	unsigned long long want = 0;
	if (!ktest_param_ull("ktest.expect.rmem", &want) || !want)
		return ktest_skip(t, "no reserved-memory regions in this boot's tree");

	struct reserved_mem *a = boot_entry("a@60000000");
	struct reserved_mem *b = boot_entry("b@60100000");
	struct reserved_mem *dyn = boot_entry("dyn");
	ASSERT_TRUE(a && b && dyn);
	EXPECT_EQ(a->base, 0x60000000u);
	EXPECT_EQ(a->size, 0x200000u);
	EXPECT_TRUE(memblock_is_region_reserved(b->base, b->size));
	ASSERT_NE(dyn->base, 0u);
	EXPECT_EQ(dyn->size, 0x100000u);
	EXPECT_TRUE(memblock_is_region_reserved(dyn->base, dyn->size));
	/* Outside every static region. */
	EXPECT_TRUE(dyn->base + dyn->size <= a->base || dyn->base >= a->base + a->size);
}
