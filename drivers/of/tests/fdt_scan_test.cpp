/* The early scans of the flattened tree: "/chosen", memory banks, reservations, the console path. */
#include "fdt_fixture.h"
#include "../../../mm/tests/memblock_fixture.h"
#include <tovek/crc32.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>

KTEST_DTB(fdt_scan_chosen);
KTEST_DTB(fdt_scan_bare);
KTEST_DTB(fdt_scan_nochosen);
KTEST_DTB(fdt_unflatten_names);

static u32 blob_crc(const void *blob)
{
	return crc32_be(~0u, static_cast<const unsigned char *>(blob), fdt_totalsize(blob));
}

/* QEMU's tree as the boot path read it: one RAM bank, the seed erased, the checksum current. */
KTEST(fdt_scan, boot_tree_as_scanned)
{
	void *blob = initial_boot_params;
	ASSERT_TRUE(blob != nullptr);
	EXPECT_EQ(of_fdt_crc32, blob_crc(blob));
	int chosen = fdt_path_offset(blob, "/chosen");
	ASSERT_TRUE(chosen >= 0);
	EXPECT_EQ(chosen_node_offset, static_cast<long>(chosen));
	EXPECT_TRUE(fdt_getprop(blob, chosen, "rng-seed", nullptr) == nullptr);

	unsigned long long mem_size = 0x80000000;
	ktest_param_ull("ktest.expect.mem_size", &mem_size);
	// Boot memory splits the bank by its no-map marks; together they are the bank.
	EXPECT_EQ(memblock_start_of_DRAM(), 0x40000000ULL);
	EXPECT_EQ(memblock_phys_mem_size(), static_cast<phys_addr_t>(mem_size));

	// The same scan once more, alone on a private memblock: nothing but the bank.
	scoped_memblock m;
	early_init_dt_scan_memory();
	ASSERT_EQ(memblock.memory.cnt, 1UL);
	EXPECT_EQ(memblock.memory.regions[0].base, 0x40000000ULL);
	EXPECT_EQ(memblock.memory.regions[0].size, mem_size);
}

/* Everything "/chosen" carries; "bootargs" of 3000 bytes is cut to 2047 characters. */
KTEST(fdt_scan, chosen_properties)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	ASSERT_EQ(early_init_dt_scan_root(), 0);
	EXPECT_EQ(dt_root_addr_cells, 2);
	EXPECT_EQ(dt_root_size_cells, 2);

	static char cmdline[COMMAND_LINE_SIZE];
	memset(cmdline, 0, sizeof(cmdline));
	ASSERT_EQ(early_init_dt_scan_chosen(cmdline), 0);
	EXPECT_EQ(strlen(cmdline), static_cast<size_t>(COMMAND_LINE_SIZE - 1));
	EXPECT_EQ(cmdline[0], 'x');

	int chosen = fdt_path_offset(f.blob(), "/chosen");
	EXPECT_EQ(chosen_node_offset, static_cast<long>(chosen));
	EXPECT_EQ(initrd_start, 0x48000000ULL);
	EXPECT_EQ(initrd_end, 0x48100000ULL);
	EXPECT_EQ(elfcorehdr_addr, 0x4a000000ULL);
	EXPECT_EQ(elfcorehdr_size, 0x2000ULL);

	// The seed is gone from the blob and the checksum follows the change.
	EXPECT_TRUE(fdt_getprop(f.blob(), chosen, "rng-seed", nullptr) == nullptr);
	EXPECT_EQ(of_fdt_crc32, blob_crc(f.blob()));
	EXPECT_EQ(fdt_check_header(f.blob()), 0);
}

/* The raw-blob check refuses a blob changed behind the checksum's back. */
KTEST(fdt_scan, raw_blob_checksum)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	ASSERT_TRUE(early_init_dt_verify(f.blob()));
	EXPECT_EQ(of_fdt_crc32, blob_crc(f.blob()));

	static_cast<unsigned char *>(f.blob())[fdt_off_dt_struct(f.blob()) + 9] ^= 1;
	ktest_capture_start();
	of_fdt_raw_init();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: fdt: not creating '/sys/firmware/fdt': CRC check failed"), 1);
}

/* No root cells: one each. Empty "bootargs": the default. Start without end: initrd untouched. */
KTEST(fdt_scan, bare_chosen_defaults)
{
	scoped_fdt f(ktest_dtb(fdt_scan_bare));
	ASSERT_TRUE(f.ok());
	dt_root_addr_cells = dt_root_size_cells = 7;
	ASSERT_EQ(early_init_dt_scan_root(), 0);
	EXPECT_EQ(dt_root_addr_cells, 1);
	EXPECT_EQ(dt_root_size_cells, 1);

	initrd_start = 0x1234;
	initrd_end = 0x5678;
	char cmdline[64] = {};
	ASSERT_EQ(early_init_dt_scan_chosen(cmdline), 0);
	EXPECT_STREQ(cmdline, "console=ttyAMA0");
	EXPECT_EQ(initrd_start, 0x1234ULL);
	EXPECT_EQ(initrd_end, 0x5678ULL);
}

/* A missing "bootargs" gives the default; a missing "/chosen" leaves the line alone. */
KTEST(fdt_scan, chosen_missing)
{
	{
		scoped_fdt f(ktest_dtb(fdt_scan_nochosen));
		ASSERT_TRUE(f.ok());
		char cmdline[64] = {};
		EXPECT_EQ(early_init_dt_scan_chosen(cmdline), 0);
		EXPECT_STREQ(cmdline, "console=ttyAMA0");
		EXPECT_EQ(chosen_node_offset, static_cast<long>(fdt_path_offset(f.blob(), "/chosen@0")));
	}
	{
		scoped_fdt f(ktest_dtb(fdt_unflatten_names));
		ASSERT_TRUE(f.ok());
		char cmdline[64] = "kept";
		EXPECT_EQ(early_init_dt_scan_chosen(cmdline), -ENOENT);
		EXPECT_STREQ(cmdline, "kept");
		EXPECT_EQ(chosen_node_offset, -1L);
	}
}

/* Banks are trimmed to whole 64 KB pages; one smaller than the gap to a page is dropped. */
KTEST(fdt_scan, memory_banks_page_rounding)
{
	scoped_fdt f(ktest_dtb(fdt_scan_bare));
	ASSERT_TRUE(f.ok());
	scoped_memblock m;
	early_init_dt_scan_root();
	ktest_capture_start();
	early_init_dt_scan_memory();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: fdt: Ignoring memory block 0x80008000 - 0x8000f000"), 1);
	ASSERT_EQ(memblock.memory.cnt, 2UL);
	EXPECT_EQ(memblock.memory.regions[0].base, 0x90010000ULL);
	EXPECT_EQ(memblock.memory.regions[0].size, 0x10000ULL);
	EXPECT_EQ(memblock.memory.regions[1].base, 0xa0000000ULL);
	EXPECT_EQ(memblock.memory.regions[1].size, 0x10000ULL);
}

/* Memory nodes only, hot-pluggable ones marked; the usable range caps them, a third pair ignored. */
KTEST(fdt_scan, memory_and_usable_range)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	scoped_memblock m;
	static char cmdline[COMMAND_LINE_SIZE];
	early_init_dt_scan_root();
	early_init_dt_scan_chosen(cmdline);
	early_init_dt_scan_memory();

	ASSERT_EQ(memblock.memory.cnt, 2UL);
	EXPECT_EQ(memblock.memory.regions[0].base, 0x80000000ULL);
	EXPECT_EQ(memblock.memory.regions[0].size, 0x2000000ULL);
	EXPECT_EQ(memblock.memory.regions[0].flags, MEMBLOCK_NONE);
	EXPECT_EQ(memblock.memory.regions[1].base, 0x100000000ULL);
	EXPECT_EQ(memblock.memory.regions[1].flags, MEMBLOCK_HOTPLUG);
	EXPECT_FALSE(memblock_is_memory(0xa0000000));

	early_init_dt_check_for_usable_mem_range();
	EXPECT_EQ(memblock_phys_mem_size(), 0x1010000ULL);
	EXPECT_TRUE(memblock_is_region_memory(0x80000000, 0x1010000));
	EXPECT_FALSE(memblock_is_memory(0x82000000));
	EXPECT_FALSE(memblock_is_memory(0x100000000));
}

/* Each reserved-memory child: reserved, removed, skipped, recorded dynamic, or refused. */
KTEST(fdt_scan, reserved_memory_nodes)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	scoped_memblock m;
	scoped_reserved_mem r;
	early_init_dt_scan_root();
	memblock_add(0x90200000, 0x100000);
	memblock_add(0x90400000, 0x10000);

	bool found = false;
	ktest_capture_start();
	of_scan_flat_dt(__fdt_scan_reserved_mem, &found);
	ktest_capture_stop();
	EXPECT_TRUE(found);
	EXPECT_EQ(ktest_capture_count("OF: fdt: Reserved memory: invalid reg property in 'badreg@0', skipping node."), 1);
	// A no-map region over memory in use keeps that memory mapped.
	EXPECT_EQ(ktest_capture_count("OF: fdt: Reserved memory: no-map region of node 'busy@90280000' overlaps memory in use, refused: base 0x0000000090280000, size 0 MiB\n"), 1);
	EXPECT_TRUE(memblock_is_region_memory(0x90200000, 0x100000));

	EXPECT_TRUE(memblock_is_region_reserved(0x90200000, 0x100000));
	EXPECT_FALSE(memblock_is_memory(0x90400000));
	EXPECT_FALSE(memblock_is_region_reserved(0x90400000, 0x10000));
	EXPECT_FALSE(memblock_is_region_reserved(0x90500000, 0x10000));

	const struct reserved_mem *rm = scoped_reserved_mem::find("static@90200000");
	ASSERT_TRUE(rm != nullptr);
	EXPECT_EQ(rm->base, 0x90200000ULL);
	EXPECT_EQ(rm->size, 0x100000ULL);
	EXPECT_TRUE(scoped_reserved_mem::find("nomap@90400000") != nullptr);
	EXPECT_TRUE(scoped_reserved_mem::find("off@90500000") == nullptr);
	EXPECT_TRUE(scoped_reserved_mem::find("badreg@0") == nullptr);
	rm = scoped_reserved_mem::find("dynamic");
	ASSERT_TRUE(rm != nullptr);
	EXPECT_EQ(rm->base, 0ULL);
	EXPECT_EQ(rm->size, 0ULL);
}

/*
 * A no-map region may not take memory already reserved (the kernel image,
 * the tree, the initrd): its linear map would go, and the kernel reaches
 * that memory through it. Memory: [1 GB, 2 GB); reserved: [1 GB + 2 MB,
 * 1 GB + 16 MB).
 */
static const struct {
	const char *name;
	phys_addr_t base, size;
	bool nomap;
	int ret;
	phys_addr_t memory_after;
} reserve_arch_cases[] = {
	{ "no-map clear of it", 0x50000000, 0x100000, true, 0, 0x40000000 - 0x100000 },
	{ "no-map over it", 0x40400000, 0x10000, true, -EBUSY, 0x40000000 },
	{ "no-map across its start", 0x401f0000, 0x20000, true, -EBUSY, 0x40000000 },
	{ "no-map around it", 0x40000000, 0x2000000, true, -EBUSY, 0x40000000 },
	{ "no-map touching its end", 0x41000000, 0x10000, true, 0, 0x40000000 - 0x10000 },
	{ "no-map outside memory", 0x90000000, 0x10000, true, 0, 0x40000000 },
	{ "reserved over it", 0x40400000, 0x10000, false, 0, 0x40000000 },
};

KTEST_TABLE(fdt_scan, nomap_refuses_memory_in_use, reserve_arch_cases, c)
{
	scoped_memblock m;
	memblock_add(0x40000000, 0x40000000);
	memblock_reserve(0x40200000, 0xe00000);

	EXPECT_EQ(early_init_dt_reserve_memory_arch(c.base, c.size, c.nomap), c.ret);
	EXPECT_EQ(memblock_phys_mem_size(), c.memory_after);
	EXPECT_TRUE(memblock_is_region_memory(0x40200000, 0xe00000));
	EXPECT_TRUE(memblock_is_region_reserved(0x40200000, 0xe00000));
}

/*
 * The whole reservation scan: the reservation block ends at its first
 * empty entry; a reserved-memory node whose cells differ from the root's
 * is ignored; the crash-dump header is reserved unless it overlaps.
 */
static const struct {
	u64 elfcorehdr_addr;
	const char *message;
	bool reserved_after;
} elfcorehdr_cases[] = {
	{ 0x4a000000, "OF: fdt: Reserving 8 KiB of memory at 0x4a000000 for elfcorehdr", true },
	{ 0x90000000, "OF: fdt: elfcorehdr is overlapped", true },
};

KTEST_TABLE(fdt_scan, reservation_scan, elfcorehdr_cases, c)
{
	scoped_fdt f(ktest_dtb(fdt_scan_bare));
	ASSERT_TRUE(f.ok());
	scoped_memblock m;
	scoped_reserved_mem r;
	early_init_dt_scan_root();
	elfcorehdr_addr = c.elfcorehdr_addr;
	elfcorehdr_size = 0x2000;

	ktest_capture_start();
	early_init_fdt_scan_reserved_mem();
	ktest_capture_stop();
	EXPECT_TRUE(memblock_is_region_reserved(0x90000000, 0x10000));
	EXPECT_FALSE(memblock_is_region_reserved(0x90200000, 0x10000));
	EXPECT_EQ(ktest_capture_count("OF: fdt: Reserved memory: unsupported node format, ignoring"), 1);
	EXPECT_FALSE(memblock_is_region_reserved(0x91000000, 0x10000));
	EXPECT_EQ(reserved_mem_count, 0);
	EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(memblock_is_region_reserved(c.elfcorehdr_addr, 0x2000), c.reserved_after);
	// An overlapping header adds nothing: the block's own 64 KB stays the only reservation there.
	if (c.elfcorehdr_addr == 0x90000000)
		EXPECT_EQ(memblock.reserved.cnt, 1UL);
}

/* The console path: an alias with options resolves, a path that does not is only reported. */
KTEST(fdt_scan, stdout_path)
{
	{
		scoped_fdt f(ktest_dtb(fdt_scan_chosen));
		ASSERT_TRUE(f.ok());
		ktest_capture_start();
		EXPECT_EQ(early_init_dt_scan_chosen_stdout(), -ENODEV);
		ktest_capture_stop();
		EXPECT_EQ(ktest_capture_count("not found"), 0);
	}
	{
		scoped_fdt f(ktest_dtb(fdt_scan_nochosen));
		ASSERT_TRUE(f.ok());
		ktest_capture_start();
		EXPECT_EQ(early_init_dt_scan_chosen_stdout(), 0);
		ktest_capture_stop();
		EXPECT_EQ(ktest_capture_count("OF: fdt: earlycon: stdout-path /absent@0 not found"), 1);
	}
	{
		scoped_fdt f(ktest_dtb(fdt_unflatten_names));
		ASSERT_TRUE(f.ok());
		EXPECT_EQ(early_init_dt_scan_chosen_stdout(), -ENOENT);
	}
}

/* Compatible scores: 1-based position, case-insensitive; a list gives its best. */
KTEST(fdt_scan, compatible_scores)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	EXPECT_EQ(of_flat_dt_is_compatible(0, "tovek,scan-board"), 1);
	EXPECT_EQ(of_flat_dt_is_compatible(0, "TOVEK,SCAN-SOC"), 2);
	EXPECT_EQ(of_flat_dt_is_compatible(0, "tovek,scan"), 0);
	static const char *const list[] = { "other", "tovek,scan-soc", "tovek,scan-board", nullptr };
	EXPECT_EQ(of_flat_dt_match(0, list), 1);
	EXPECT_EQ(of_flat_dt_match(0, nullptr), 0);
	EXPECT_STREQ(of_flat_dt_get_machine_name(), "tovek,fdt-scan-test");
}

/* Machine descriptors: the smallest score wins, a later one only when strictly better. */
namespace {
struct machine {
	const char *const *compat;
};
const char *const soc_only[] = { "tovek,scan-soc", nullptr };
const char *const board[] = { "tovek,scan-board", nullptr };
const char *const board_again[] = { "tovek,scan-board", nullptr };
const char *const none[] = { "other,board", nullptr };
const machine machines[] = { { soc_only }, { board }, { board_again }, { none } };
const machine unknown_machines[] = { { none } };
const machine *next_machine;
const machine *machines_end;

const void *get_next_machine(const char *const **compat)
{
	if (next_machine == machines_end)
		return nullptr;
	*compat = next_machine->compat;
	return next_machine++;
}
} // namespace

KTEST(fdt_scan, match_machine)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	next_machine = machines;
	machines_end = machines + ARRAY_SIZE(machines);
	ktest_capture_start();
	EXPECT_TRUE(of_flat_dt_match_machine(nullptr, get_next_machine) == &machines[1]);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("OF: fdt: Machine model: tovek,fdt-scan-test"), 1);

	next_machine = unknown_machines;
	machines_end = unknown_machines + 1;
	ktest_capture_start();
	EXPECT_TRUE(of_flat_dt_match_machine(nullptr, get_next_machine) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("'tovek,scan-board' 'tovek,scan-soc' ]"), 1);

	static const int fallback = 0;
	next_machine = unknown_machines;
	EXPECT_TRUE(of_flat_dt_match_machine(&fallback, get_next_machine) == &fallback);
}

/* "/memory" keeps at most the first entries, in root cells. */
KTEST(fdt_scan, limit_memory)
{
	scoped_fdt f(ktest_dtb(fdt_scan_bare));
	ASSERT_TRUE(f.ok());
	early_init_dt_scan_root();
	int memory = fdt_path_offset(f.blob(), "/memory");
	ASSERT_TRUE(memory > 0);
	int len = 0;
	const u32 *before = static_cast<const u32 *>(fdt_getprop(f.blob(), memory, "reg", &len));
	ASSERT_EQ(len, 24);
	u32 first[4];
	memcpy(first, before, sizeof(first));

	of_fdt_limit_memory(5);
	fdt_getprop(f.blob(), memory, "reg", &len);
	EXPECT_EQ(len, 24);
	of_fdt_limit_memory(2);
	const u32 *after = static_cast<const u32 *>(fdt_getprop(f.blob(), memory, "reg", &len));
	EXPECT_EQ(len, 16);
	EXPECT_EQ(memcmp(after, first, sizeof(first)), 0);
}

/*
 * Root cell counts that cannot describe a pair: the scans read no entry
 * (no loop in place, no walk backwards), and the reserved-memory node,
 * whose cells differ, is refused.
 */
static const struct {
	int addr_cells, size_cells;
} bad_root_cells[] = {
	{ 0, 0 },
	{ -1, 2 },
	{ 0x40000000, 1 },
};

KTEST_TABLE(fdt_scan, bad_root_cell_counts, bad_root_cells, c)
{
	scoped_fdt f(ktest_dtb(fdt_scan_chosen));
	ASSERT_TRUE(f.ok());
	scoped_memblock m;
	scoped_reserved_mem r;
	dt_root_addr_cells = c.addr_cells;
	dt_root_size_cells = c.size_cells;
	static char cmdline[COMMAND_LINE_SIZE];
	memset(cmdline, 0, sizeof(cmdline));
	ASSERT_EQ(early_init_dt_scan_chosen(cmdline), 0);
	EXPECT_EQ(elfcorehdr_size, 0ULL);
	early_init_dt_scan_memory();
	early_init_dt_check_for_usable_mem_range();
	EXPECT_EQ(memblock.memory.total_size, 0ULL);

	bool found = false;
	ktest_capture_start();
	of_scan_flat_dt(__fdt_scan_reserved_mem, &found);
	ktest_capture_stop();
	EXPECT_FALSE(found);
	EXPECT_EQ(memblock.reserved.total_size, 0ULL);
	EXPECT_EQ(ktest_capture_count("OF: fdt: Reserved memory: unsupported node format, ignoring"), 1);
}
