/*
 * Early remapping: RAM and device pages through the fixmap slots, the
 * page arithmetic of unaligned ranges, the refusals (no free slot, bad
 * sizes, wrong unmaps) that must leave every slot as it was, the copy in
 * window-sized steps, and the late leak report.
 */
#include "vm_area_fixture.h"
#include <asm/fixmap.h>
#include <asm/io.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/early_ioremap.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/ioport.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/of.h>
#include <tovek/of_address.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {
constexpr unsigned long SLOT_SIZE = NR_FIX_BTMAPS_PER_SLOT * PAGE_SIZE;

/* The virtual address of a slot's first page. */
unsigned long slot_va(int slot)
{
	return fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS_PER_SLOT * slot);
}

pte_t fixmap_pte(unsigned long va)
{
	pte_t *pte = kernel_pte_slot(va);
	return pte ? READ_ONCE(*pte) : 0;
}

/* How many of a slot's pages have a fixmap entry. */
int mapped_pages(int slot)
{
	int n = 0;
	for (int i = 0; i < NR_FIX_BTMAPS_PER_SLOT; i++)
		n += fixmap_pte(slot_va(slot) + i * PAGE_SIZE) != 0;
	return n;
}

/* Physically contiguous RAM for the scope, each byte set from its offset. */
struct ram_pages {
	unsigned int order;
	unsigned char *va;

	explicit ram_pages(unsigned int order)
		: order(order), va(reinterpret_cast<unsigned char *>(__get_free_pages(GFP_KERNEL, order)))
	{
		for (unsigned long i = 0; va && i < (PAGE_SIZE << order); i++)
			va[i] = pattern(i);
	}
	~ram_pages()
	{
		if (va)
			free_pages(reinterpret_cast<unsigned long>(va), order);
	}
	phys_addr_t phys() const { return __pa(va); }
	static unsigned char pattern(unsigned long i) { return static_cast<unsigned char>(i * 7 + (i >> 16)); }
};

using map_fn = void *(*)(phys_addr_t, unsigned long);

/* One early mapping, undone at the end of the scope unless the test did it. */
struct early_map {
	void *addr;
	unsigned long size;

	early_map(map_fn map, phys_addr_t phys, unsigned long size) : addr(map(phys, size)), size(size) {}
	~early_map() { release(); }
	void release()
	{
		if (addr)
			early_iounmap(addr, size);
		addr = nullptr;
	}
	unsigned char *bytes() const { return static_cast<unsigned char *>(addr); }
};

phys_addr_t uart_phys(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "arm,pl011");
	struct resource res = {};
	phys_addr_t phys = 0x09000000;
	if (np && !of_address_to_resource(np, 0, &res))
		phys = res.start;
	of_node_put(np);
	return phys;
}
} // namespace

KTEST(early_ioremap, ram_round_trip_through_the_fixmap_after_reset)
{
	ram_pages ram(0);
	ASSERT_TRUE(ram.va != nullptr);

	// Boot has reset already; mappings keep coming from the same slots.
	early_ioremap_reset();
	early_map m(early_memremap, ram.phys() + 0x100, 0x200);
	ASSERT_TRUE(m.addr != nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(m.addr), slot_va(0) + 0x100);
	EXPECT_EQ(pte_to_phys(fixmap_pte(slot_va(0))), ram.phys());
	EXPECT_EQ(m.bytes()[0], ram_pages::pattern(0x100));
	EXPECT_EQ(m.bytes()[0x1ff], ram_pages::pattern(0x2ff));
	m.bytes()[0x10] = 0xa5;
	EXPECT_EQ(READ_ONCE(ram.va[0x110]), 0xa5);

	m.release();
	EXPECT_EQ(mapped_pages(0), 0);
}

static const struct {
	const char *kind;
	map_fn map;
	bool device;
	u64 prot;
} protection_cases[] = {
	{ "device", early_ioremap, true, PROT_DEVICE_nGnRE },
	{ "memory", early_memremap, false, PROT_NORMAL },
	{ "read-only memory", early_memremap_ro, false, PROT_NORMAL_RO },
};

KTEST_TABLE(early_ioremap, each_kind_gets_its_protection, protection_cases, c)
{
	ram_pages ram(1);
	ASSERT_TRUE(ram.va != nullptr);
	phys_addr_t phys = c.device ? uart_phys() : ram.phys();

	early_map m(c.map, phys, 2 * PAGE_SIZE);
	ASSERT_TRUE(m.addr != nullptr);
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(fixmap_pte(slot_va(0) + i * PAGE_SIZE),
			  phys_to_pte(phys + i * PAGE_SIZE) | prot_kernel(c.prot));
	if (c.device) {
		// UARTPeriphID0 of every PL011.
		EXPECT_EQ(readl(m.bytes() + 0xfe0) & 0xff, 0x11U);
	} else {
		EXPECT_EQ(m.bytes()[PAGE_SIZE + 3], ram_pages::pattern(PAGE_SIZE + 3));
	}
}

static const struct {
	unsigned long offset;
	unsigned long size;
	int pages;
} span_cases[] = {
	{ PAGE_SIZE - 4, 8, 2 },
	{ PAGE_SIZE - 4, 4, 1 },
	{ 1, PAGE_SIZE, 2 },
	{ PAGE_SIZE - 1, 2 * PAGE_SIZE + 2, 4 },
	{ 0, SLOT_SIZE, 4 },
};

KTEST_TABLE(early_ioremap, unaligned_ranges_map_every_page_they_touch, span_cases, c)
{
	ram_pages ram(2);
	ASSERT_TRUE(ram.va != nullptr);

	early_map m(early_memremap, ram.phys() + c.offset, c.size);
	ASSERT_TRUE(m.addr != nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(m.addr), slot_va(0) + (c.offset & ~PAGE_MASK));
	EXPECT_EQ(mapped_pages(0), c.pages);
	EXPECT_EQ(m.bytes()[0], ram_pages::pattern(c.offset));
	EXPECT_EQ(m.bytes()[c.size - 1], ram_pages::pattern(c.offset + c.size - 1));
	m.release();
	EXPECT_EQ(mapped_pages(0), 0);
}

static const struct {
	const char *what;
	bool in_ram; // phys is an offset into the test's RAM, else absolute
	phys_addr_t phys;
	unsigned long size;
} refused_cases[] = {
	{ "zero size", true, 0, 0 },
	{ "a slot plus one byte", true, 0, SLOT_SIZE + 1 },
	{ "a slot from one byte in", true, 1, SLOT_SIZE },
	{ "wraps past the top", false, ~0ULL - PAGE_SIZE + 1, 2 * PAGE_SIZE },
};

KTEST_TABLE(early_ioremap, bad_sizes_warn_and_leave_the_slot_free, refused_cases, c)
{
	ram_pages ram(0);
	ASSERT_TRUE(ram.va != nullptr);
	phys_addr_t phys = c.in_ram ? ram.phys() + c.phys : c.phys;

	ktest_capture_start();
	void *addr = early_memremap(phys, c.size);
	int leaked = check_early_ioremap_leak();
	ktest_capture_stop();
	EXPECT_TRUE(addr == nullptr);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU:"), 1);
	EXPECT_EQ(leaked, 0);
	EXPECT_EQ(mapped_pages(0), 0);
	if (addr)
		early_memunmap(addr, c.size);
}

KTEST(early_ioremap, eighth_live_mapping_finds_no_slot)
{
	ram_pages ram(0);
	ASSERT_TRUE(ram.va != nullptr);
	early_map m0(early_memremap, ram.phys(), 8), m1(early_memremap, ram.phys(), 8),
		m2(early_memremap, ram.phys(), 8), m3(early_memremap, ram.phys(), 8),
		m4(early_memremap, ram.phys(), 8), m5(early_memremap, ram.phys(), 8),
		m6(early_memremap, ram.phys(), 8);
	early_map *live[FIX_BTMAPS_SLOTS] = { &m0, &m1, &m2, &m3, &m4, &m5, &m6 };
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
		EXPECT_EQ(reinterpret_cast<unsigned long>(live[i]->addr), slot_va(i));

	char expect[80];
	snprintf(expect, sizeof(expect), "__early_ioremap(%08llx, 00000008) not found slot",
		 static_cast<unsigned long long>(ram.phys() + 8));
	ktest_capture_start();
	void *eighth = early_ioremap(ram.phys() + 8, 8);
	ktest_capture_stop();
	EXPECT_TRUE(eighth == nullptr);
	EXPECT_EQ(ktest_capture_count(expect), 1);

	// A freed slot is the first free one again, and only it is reused.
	m3.release();
	early_map again(early_memremap, ram.phys() + 8, 8);
	EXPECT_EQ(reinterpret_cast<unsigned long>(again.addr), slot_va(3) + 8);
	EXPECT_EQ(again.bytes()[0], ram_pages::pattern(8));
}

KTEST(early_ioremap, wrong_unmaps_warn_and_keep_the_mapping)
{
	ram_pages ram(0);
	ASSERT_TRUE(ram.va != nullptr);
	early_map m(early_memremap, ram.phys(), PAGE_SIZE);
	ASSERT_TRUE(m.addr != nullptr);

	ktest_capture_start();
	early_iounmap(m.addr, PAGE_SIZE + 1);
	early_memunmap(m.bytes() + 8, PAGE_SIZE);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(", 00010001) [0] size not consistent 00010000"), 1);
	EXPECT_EQ(ktest_capture_count(", 00010000) not found slot"), 1);
	EXPECT_EQ(mapped_pages(0), 1);
	EXPECT_EQ(m.bytes()[5], ram_pages::pattern(5));

	void *addr = m.addr;
	m.release();
	ktest_capture_start();
	early_memunmap(addr, PAGE_SIZE);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(", 00010000) not found slot"), 1);
}

KTEST(early_ioremap, leak_check_counts_live_slots)
{
	ram_pages ram(0);
	ASSERT_TRUE(ram.va != nullptr);
	early_map a(early_memremap, ram.phys(), 8), b(early_ioremap, ram.phys() + 16, 8);

	ktest_capture_start();
	int leaked = check_early_ioremap_leak();
	ktest_capture_stop();
	EXPECT_EQ(leaked, 1);
	EXPECT_EQ(ktest_capture_count("Debug warning: early ioremap leak of 2 areas detected.\n"
				      "please boot with early_ioremap_debug and report the dmesg.\n"), 1);

	a.release();
	b.release();
	ktest_capture_start();
	leaked = check_early_ioremap_leak();
	ktest_capture_stop();
	EXPECT_EQ(leaked, 0);
	EXPECT_EQ(ktest_capture_count("early ioremap leak"), 0);
}

KTEST(early_ioremap, mapping_while_running_warns_but_maps)
{
	ram_pages ram(0);
	ASSERT_TRUE(ram.va != nullptr);
	enum system_states saved = system_state;

	system_state = SYSTEM_RUNNING;
	ktest_capture_start();
	early_map m(early_memremap, ram.phys(), 8);
	ktest_capture_stop();
	system_state = saved;
	EXPECT_EQ(ktest_capture_count("WARNING: CPU:"), 1);
	ASSERT_TRUE(m.addr != nullptr);
	EXPECT_EQ(m.bytes()[1], ram_pages::pattern(1));
}

KTEST(early_ioremap, debug_option_turns_on_the_trace)
{
	int saved = early_ioremap_debug;
	char line[] = "early_ioremap_debug";

	early_ioremap_debug = 0;
	parse_early_options(line);
	EXPECT_EQ(early_ioremap_debug, 1);
	early_ioremap_debug = saved;
}

/* Each step maps from the page of its first byte; the offset is added by the copy. */
static const struct {
	unsigned long src_offset;
	unsigned long size;
	struct {
		unsigned long phys_offset, mapped;
	} maps[3];
} copy_cases[] = {
	{ 0, 600 * 1024, { { 0, SLOT_SIZE }, { SLOT_SIZE, SLOT_SIZE }, { 2 * SLOT_SIZE, 2 * PAGE_SIZE } } },
	{ 0x100, 600 * 1024, { { 0, SLOT_SIZE }, { SLOT_SIZE, SLOT_SIZE }, { 2 * SLOT_SIZE, 2 * PAGE_SIZE } } },
	{ PAGE_SIZE + 3, 10, { { PAGE_SIZE, PAGE_SIZE } } },
};

KTEST_TABLE(early_ioremap, copy_goes_in_window_sized_steps, copy_cases, c)
{
	ram_pages src(4), dest(4);
	ASSERT_TRUE(src.va != nullptr && dest.va != nullptr);
	memset(dest.va, 0xee, PAGE_SIZE << dest.order);
	int saved = early_ioremap_debug;

	early_ioremap_debug = 1;
	ktest_capture_start();
	copy_from_early_mem(dest.va, src.phys() + c.src_offset, c.size);
	ktest_capture_stop();
	early_ioremap_debug = saved;

	EXPECT_EQ(memcmp(dest.va, src.va + c.src_offset, c.size), 0);
	EXPECT_EQ(dest.va[c.size], 0xee);
	int expected_maps = 0;
	for (const auto &map : c.maps) {
		if (!map.mapped)
			break;
		char line[96];
		snprintf(line, sizeof(line), "__early_ioremap(%08llx, %08lx) [0] => 00000000 + %08lx\n",
			 static_cast<unsigned long long>(src.phys() + map.phys_offset), map.mapped,
			 slot_va(0));
		EXPECT_EQ(ktest_capture_count(line), 1);
		expected_maps++;
	}
	EXPECT_EQ(ktest_capture_count(") [0] => "), expected_maps);
	EXPECT_EQ(ktest_capture_count("early_iounmap("), expected_maps);
	EXPECT_EQ(check_early_ioremap_leak(), 0);
}

KTEST(early_ioremap, copy_without_a_free_slot_copies_nothing)
{
	ram_pages ram(0), dest(0);
	ASSERT_TRUE(ram.va != nullptr && dest.va != nullptr);
	memset(dest.va, 0xee, PAGE_SIZE);
	early_map m0(early_memremap, ram.phys(), 8), m1(early_memremap, ram.phys(), 8),
		m2(early_memremap, ram.phys(), 8), m3(early_memremap, ram.phys(), 8),
		m4(early_memremap, ram.phys(), 8), m5(early_memremap, ram.phys(), 8),
		m6(early_memremap, ram.phys(), 8);
	ASSERT_TRUE(m6.addr != nullptr);

	ktest_capture_start();
	copy_from_early_mem(dest.va, ram.phys(), 100);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(") not found slot"), 1);
	EXPECT_EQ(dest.va[0], 0xee);
	EXPECT_EQ(dest.va[99], 0xee);
}
