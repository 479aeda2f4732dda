/*
 * Boot memory set-up: the linear-region layout, the DMA32 limit, the
 * memory limit, the initrd options, the crash-kernel reservation and
 * pfn_valid, on private boot-memory lists, and the boot's own result.
 */
#include "../init.h"
#include <asm/kaslr.h>
#include <asm/memory.h>
#include <tovek/crash_core.h>
#include <tovek/gfp.h>
#include <tovek/ioport.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/of_fdt.h>
#include <tovek/string.h>
#include "../../../../mm/tests/memblock_fixture.h"

#define M (1ULL << 20)
#define G (1ULL << 30)
#define TB (1ULL << 40)

static constexpr phys_addr_t region_48 = 128 * TB;

KTEST(bootmem, boot_layout_matches_the_machine)
{
	unsigned long long expect;

	if (ktest_param_ull("ktest.expect.dma32_limit", &expect))
		EXPECT_EQ(arm64_dma32_phys_limit, expect);
	if (!ktest_param_ull("ktest.expect.memstart", &expect))
		return;
	if (!memstart_offset_seed) {
		EXPECT_EQ(memstart_addr, expect);
		return;
	}
	// Randomised: whole GB lower, and memory still inside the region.
	EXPECT_TRUE(IS_ALIGNED(memstart_addr, MEMSTART_ALIGN));
	EXPECT_LE(memblock_end_of_DRAM() - memstart_addr, region_48);
	EXPECT_LE(expect - memstart_addr, region_48); // modular: memstart may lie below 0
}

struct bank {
	phys_addr_t base, size;
};

static const struct {
	const char *name;
	struct bank banks[2];
	phys_addr_t image_end;
	phys_addr_t memstart, start, end, dma32;
} layout_cases[] = {
	{ "32 GB at 2 GB", { { 0x80000000, 0x800000000 } }, 0,
	  0x80000000, 0x80000000, 0x880000000, 0x100000000 },
	{ "2 GB at 1 GB", { { 0x40000000, 0x80000000 } }, 0,
	  0x40000000, 0x40000000, 0xc0000000, 0xc0000000 },
	// The DMA32 zone: the first 4 GB boundary above the start, or the end.
	{ "4 GB above 512 GB", { { 0x8080000000, 0x100000000 } }, 0,
	  0x8080000000, 0x8080000000, 0x8180000000, 0x8100000000 },
	{ "1 GB above 512 GB", { { 0x8080000000, 0x40000000 } }, 0,
	  0x8080000000, 0x8080000000, 0x80c0000000, 0x80c0000000 },
	{ "unaligned start", { { 0x48000000, 0x40000000 } }, 0,
	  0x40000000, 0x48000000, 0x88000000, 0x88000000 },
	// Memory the linear map cannot cover is dropped.
	{ "bank at 2^52", { { 0x40000000, G }, { 1ULL << 52, G } }, 0,
	  0x40000000, 0x40000000, 0x80000000, 0x80000000 },
	{ "bank beyond the region", { { 0x40000000, G }, { 0x40000000 + region_48, G } }, 0,
	  0x40000000, 0x40000000, 0x80000000, 0x80000000 },
	// Memory up to the image stays: the region moves up and drops the bottom.
	{ "image beyond the region", { { 0x40000000, G }, { region_48, 8 * G } }, region_48 + 8 * G,
	  8 * G, region_48, region_48 + 8 * G, region_48 + 4 * G },
};

KTEST_TABLE(bootmem, linear_region_and_dma32_limit, layout_cases, c)
{
	scoped_memblock m;
	for (const struct bank &b : c.banks)
		if (b.size)
			memblock_add(b.base, b.size);

	EXPECT_EQ(fit_linear_region(region_48, c.image_end), c.memstart);
	EXPECT_EQ(memblock_start_of_DRAM(), c.start);
	EXPECT_EQ(memblock_end_of_DRAM(), c.end);
	EXPECT_EQ(dma32_phys_limit(), c.dma32);
}

static const struct {
	const char *name;
	phys_addr_t region;
	u16 seed;
	phys_addr_t memstart;
} randomise_cases[] = {
	{ "no seed", region_48, 0, 0x40000000 },
	{ "half of 131070 GB", region_48, 0x8000, 0x40000000 - 65535 * G },
	{ "unused below 1 GB", 2 * G + G / 2, 0xffff, 0x40000000 },
	{ "exactly 1 GB unused", 3 * G, 0xffff, 0x40000000 },
	{ "3 GB unused", 5 * G, 0xffff, 0x40000000 - 2 * G },
	{ "3 GB unused, small seed", 5 * G, 0x5555, 0x40000000 },
};

KTEST_TABLE(bootmem, randomised_memstart, randomise_cases, c)
{
	scoped_memblock m;
	memblock_add(0x40000000, 2 * G);

	phys_addr_t memstart = randomise_memstart(0x40000000, c.seed, c.region);
	EXPECT_EQ(memstart, c.memstart);
	// Whatever the seed, all of memory stays inside the linear region.
	EXPECT_LE(memblock_end_of_DRAM() - memstart, c.region);
}

KTEST(bootmem, memory_limit_keeps_the_image)
{
	scoped_memblock m;
	memblock_add(0x40000000, 4 * G);
	const phys_addr_t image = 0x100000000, image_end = image + 32 * M;

	apply_memory_limit(G, image, image_end);

	EXPECT_EQ(memblock_phys_mem_size(), G + 32 * M);
	EXPECT_TRUE(memblock_is_region_memory(0x40000000, G));
	EXPECT_FALSE(memblock_is_memory(0x80000000));
	EXPECT_TRUE(memblock_is_region_memory(image, image_end - image));
	EXPECT_FALSE(memblock_is_memory(image_end));
}

static const struct {
	const char *value;
	int ret;
	phys_addr_t limit;
	const char *message;
} mem_cases[] = {
	{ "100000", 0, 65536, "Memory limited to 0MB" },
	{ "1G", 0, G, "Memory limited to 1024MB" },
	{ "0x7fffffff", 0, 0x7fff0000, "Memory limited to 2047MB" },
	{ "0x10000", 0, 65536, "Memory limited to 0MB" },
	{ "8E", 0, 1ULL << 63, "Memory limited to 8796093022208MB" },
	{ nullptr, 1, PHYS_ADDR_MAX, nullptr },
	// Malformed: one message, and no limit at all (not a limit of 0).
	{ "", 0, PHYS_ADDR_MAX, "mem=: malformed, ignored" },
	{ "abc", 0, PHYS_ADDR_MAX, "mem=abc: malformed, ignored" },
	{ "-1", 0, PHYS_ADDR_MAX, "mem=-1: malformed, ignored" },
	{ "0x", 0, PHYS_ADDR_MAX, "mem=0x: malformed, ignored" },
	{ "1000", 0, PHYS_ADDR_MAX, "mem=1000: malformed, ignored" },
	{ "1Gx", 0, PHYS_ADDR_MAX, "mem=1Gx: malformed, ignored" },
	{ "16E", 0, PHYS_ADDR_MAX, "mem=16E: malformed, ignored" },
	{ "18446744073709551616", 0, PHYS_ADDR_MAX, "mem=18446744073709551616: malformed, ignored" },
};

KTEST_TABLE(bootmem, mem_option, mem_cases, c)
{
	phys_addr_t saved = memory_limit;
	char buf[32];
	char *arg = nullptr;
	if (c.value) {
		strscpy(buf, c.value, sizeof(buf));
		arg = buf;
	}

	memory_limit = PHYS_ADDR_MAX;
	ktest_capture_start();
	EXPECT_EQ(early_mem(arg), c.ret);
	ktest_capture_stop();
	EXPECT_EQ(memory_limit, c.limit);
	if (c.message) {
		EXPECT_EQ(ktest_capture_count(c.message), 1);
		EXPECT_EQ(ktest_capture_count("\n"), 1);
	}
	memory_limit = saved;
}

static const struct {
	const char *value;
	phys_addr_t start, end; // 1 and 2: left as they were
} initrd_cases[] = {
	{ "0x48000000,16M", 0x48000000, 0x49000000 },
	{ "1G,0x100000", 0x40000000, 0x40100000 },
	{ "0x48000000", 1, 2 },
	{ "0x48000000 16M", 1, 2 },
};

KTEST_TABLE(bootmem, initrd_option, initrd_cases, c)
{
	phys_addr_t saved_start = initrd_start, saved_end = initrd_end;
	char buf[32];
	strscpy(buf, c.value, sizeof(buf));

	initrd_start = 1;
	initrd_end = 2;
	EXPECT_EQ(early_initrd(buf), 0);
	EXPECT_EQ(initrd_start, c.start);
	EXPECT_EQ(initrd_end, c.end);
	initrd_start = saved_start;
	initrd_end = saved_end;
}

static const struct {
	const char *name;
	phys_addr_t start, end;
	bool kept;
	phys_addr_t reserved_start, reserved_end;
} initrd_place_cases[] = {
	{ "inside memory, rounded out", 0x48001000, 0x48011000, true, 0x48000000, 0x48020000 },
	// Memory that "mem=" removed comes back for it.
	{ "above a cut", 0x90000000, 0x90100000, true, 0x90000000, 0x90100000 },
	{ "below memory", 0x3fff0000, 0x40010000, false, 0, 0 },
	{ "beyond the region", 0x40000000 + 3 * G - 0x10000, 0x40000000 + 3 * G + 0x10000, false, 0, 0 },
	// Rounded up, the end would wrap to 0 and the size to nearly 2^64.
	{ "ending at the top of the address space", 0x48000000, PHYS_ADDR_MAX, false, 0, 0 },
	{ "ending in the last page", 0x48000000, PHYS_ADDR_MAX - 0x1000, false, 0, 0 },
};

static const struct {
	const char *name;
	phys_addr_t start, end;
	const char *message; // nullptr: accepted
} initrd_check_cases[] = {
	{ "inside memory", 0x48001000, 0x48011000, nullptr },
	{ "in the second bank", 0x100000000, 0x100100000, nullptr },
	{ "across two adjacent banks", 0x13fff0000, 0x140010000, nullptr },
	{ "right after the image", 0x41000000, 0x41100000, nullptr },
	// Rounding the end up to a page would wrap to 0.
	{ "ending at the top of the address space", 0x48000000, PHYS_ADDR_MAX,
	  "initrd not fully accessible via the linear mapping -- please check your bootloader ...\n" },
	{ "beyond memory", 0x200000000, 0x200100000,
	  "initrd [mem 0x0000000200000000-0x00000002000fffff] not fully in memory -- please check your bootloader ...\n" },
	{ "straddling the end of memory", 0x17fff0000, 0x180010000,
	  "initrd [mem 0x000000017fff0000-0x000000018000ffff] not fully in memory -- please check your bootloader ...\n" },
	{ "in the hole between banks", 0xc0000000, 0xc0100000,
	  "initrd [mem 0x00000000c0000000-0x00000000c00fffff] not fully in memory -- please check your bootloader ...\n" },
	{ "below memory", 0x3fff0000, 0x40010000,
	  "initrd [mem 0x000000003fff0000-0x000000004000ffff] not fully in memory -- please check your bootloader ...\n" },
	{ "over the image", 0x40f00000, 0x41100000,
	  "initrd [mem 0x0000000040f00000-0x00000000410fffff] overlaps the kernel image -- please check your bootloader ...\n" },
	{ "around the image", 0x40100000, 0x42000000,
	  "initrd [mem 0x0000000040100000-0x0000000041ffffff] overlaps the kernel image -- please check your bootloader ...\n" },
};

/*
 * Memory: [1 GB, 3 GB) and [4 GB, 6 GB) in two banks that meet at 5 GB;
 * the image at [1 GB + 2 MB, 1 GB + 16 MB).
 */
KTEST_TABLE(bootmem, initrd_must_lie_in_memory_clear_of_the_image, initrd_check_cases, c)
{
	scoped_memblock m;
	memblock_add(0x40000000, 2 * G);
	memblock_add(0x100000000, G);
	memblock_add_node(0x140000000, G, 1);
	phys_addr_t saved_start = initrd_start, saved_end = initrd_end;
	initrd_start = c.start;
	initrd_end = c.end;

	ktest_capture_start();
	EXPECT_EQ(initrd_placement_ok(0x40200000, 0x41000000), !c.message);
	const char *log = ktest_capture_stop();
	if (c.message)
		EXPECT_STREQ(log, c.message);
	else
		EXPECT_STREQ(log, "");
	// Judging changes nothing.
	EXPECT_EQ(memblock_phys_mem_size(), 4 * G);
	EXPECT_EQ(memblock_reserved_size(), 0ULL);
	initrd_start = saved_start;
	initrd_end = saved_end;
}

KTEST_TABLE(bootmem, initrd_in_the_linear_region, initrd_place_cases, c)
{
	scoped_memblock m;
	memblock_add(0x40000000, G);
	phys_addr_t saved_start = initrd_start, saved_end = initrd_end;
	initrd_start = c.start;
	initrd_end = c.end;

	EXPECT_EQ(keep_initrd_mapped(3 * G), c.kept);
	if (c.kept) {
		EXPECT_TRUE(memblock_is_region_memory(c.reserved_start, c.reserved_end - c.reserved_start));
		EXPECT_EQ(memblock_reserved_size(), c.reserved_end - c.reserved_start);
		EXPECT_TRUE(memblock_is_region_reserved(c.reserved_start, c.reserved_end - c.reserved_start));
	} else {
		EXPECT_EQ(memblock_reserved_size(), 0ULL);
		EXPECT_EQ(memblock_phys_mem_size(), G);
	}
	initrd_start = saved_start;
	initrd_end = saved_end;
}

/*
 * The initrd's pages are lent by the page allocator and made to look like
 * boot memory kept back: reserved, not counted as managed.
 */
KTEST(bootmem, free_initrd_mem_rounds_out_unless_kept)
{
	struct page *page = alloc_pages(GFP_KERNEL, 1);
	ASSERT_TRUE(page != nullptr);
	for (int i = 0; i < 2; i++) {
		set_page_count(page + i, 1);
		__SetPageReserved(page + i);
	}
	adjust_managed_page_count(page, -2);
	unsigned long before = totalram_pages();
	phys_addr_t base = page_to_phys(page);
	unsigned long start = __phys_to_lm(base);

	scoped_memblock m;
	memblock_add(base, 2 * PAGE_SIZE);
	memblock_reserve(base, 2 * PAGE_SIZE);
	int saved = keep_initrd;

	keep_initrd = 0;
	EXPECT_EQ(keepinitrd_setup(nullptr), 1);
	EXPECT_EQ(keep_initrd, 1);
	free_initrd_mem(start + 0x1000, start + 0x1f000);
	EXPECT_TRUE(memblock_is_region_reserved(base, 2 * PAGE_SIZE));
	EXPECT_TRUE(PageReserved(page));

	// The record is rounded out to pages; only whole pages are freed.
	keep_initrd = 0;
	free_initrd_mem(start + 0x1000, start + 0x1f000);
	EXPECT_EQ(memblock_reserved_size(), 0ULL);
	EXPECT_EQ(totalram_pages(), before);
	EXPECT_TRUE(PageReserved(page));

	memblock_reserve(base, 2 * PAGE_SIZE);
	free_initrd_mem(start, start + 2 * PAGE_SIZE);
	EXPECT_EQ(totalram_pages(), before + 2);
	EXPECT_FALSE(PageReserved(page));
	EXPECT_FALSE(PageReserved(page + 1));
	keep_initrd = saved;
}

static const struct {
	const char *name;
	unsigned long pfn;
	int valid;
} pfn_cases[] = {
	{ "mapped memory", 0x40000000 >> PAGE_SHIFT, 1 },
	{ "last frame of memory", (0x80000000 >> PAGE_SHIFT) - 1, 1 },
	{ "past memory", 0x80000000 >> PAGE_SHIFT, 0 },
	{ "no-map frame", 0x48000000 >> PAGE_SHIFT, 0 },
	// The top bits would wrap the address onto mapped memory.
	{ "top bits set", (1UL << 48) | (0x40000000 >> PAGE_SHIFT), 0 },
	{ "section 2^22", (1UL << 52) >> PAGE_SHIFT, 0 },
	// Memory the boot never gave a memory map.
	{ "no memory map", (1UL << 40) >> PAGE_SHIFT, 0 },
};

KTEST_TABLE(bootmem, pfn_valid_cases, pfn_cases, c)
{
	scoped_memblock m;
	memblock_add(0x40000000, G);
	memblock_add(1UL << 52, G);
	memblock_add(1UL << 40, G);
	memblock_mark_nomap(0x48000000, 0x10000);

	EXPECT_EQ(pfn_valid(c.pfn), c.valid);
}

/*
 * The crash resources for one test: the boot's own are unlinked and put
 * back afterwards, the test's are unlinked.
 */
class scoped_crash_resources {
public:
	scoped_crash_resources() : res_(crashk_res), low_(crashk_low_res)
	{
		unlink(&crashk_res);
		unlink(&crashk_low_res);
		crashk_res.start = crashk_res.end = 0;
		crashk_low_res.start = crashk_low_res.end = 0;
	}

	~scoped_crash_resources()
	{
		unlink(&crashk_res);
		unlink(&crashk_low_res);
		crashk_res = res_;
		crashk_low_res = low_;
		relink(&crashk_res, res_.parent);
		relink(&crashk_low_res, low_.parent);
	}

private:
	static void unlink(struct resource *r)
	{
		if (r->parent)
			release_resource(r);
	}

	static void relink(struct resource *r, struct resource *parent)
	{
		r->parent = r->sibling = r->child = nullptr;
		if (parent)
			(void)request_resource(parent, r);
	}

	struct resource res_, low_;
};

static constexpr phys_addr_t crash_mem = 0x40000000, crash_dma32 = 0x100000000;

static const struct {
	const char *cmdline;
	phys_addr_t reserved_end; // [crash_mem, reserved_end) is taken
	phys_addr_t busy_base;    // and 64 MB there, when not 0
	phys_addr_t start, size, low_start, low_size;
	const char *message;
} crash_cases[] = {
	{ "crashkernel=64M", 0, 0, 0xfc000000, 64 * M, 0, 0,
	  "crashkernel reserved: 0x00000000fc000000 - 0x0000000100000000 (64 MB)" },
	// No room below the DMA32 limit: above it, with 128 MB below.
	{ "crashkernel=256M", 0xf8000000, 0, 0x130000000, 256 * M, 0xf8000000, 128 * M,
	  "crashkernel low memory reserved: 0xf8000000 - 0x100000000 (128 MB)" },
	{ "crashkernel=256M,high", 0, 0, 0x130000000, 256 * M, 0xf8000000, 128 * M,
	  "crashkernel reserved: 0x0000000130000000 - 0x0000000140000000 (256 MB)" },
	{ "crashkernel=256M,high crashkernel=32M,low", 0, 0, 0x130000000, 256 * M, 0xfe000000,
	  32 * M, nullptr },
	{ "crashkernel=100K@0x50000000", 0, 0, 0x50000000, 128 * 1024, 0, 0, nullptr },
	{ "crashkernel=64M@0x50000000", 0, 0x50000000, 0, 0, 0, 0,
	  "crashkernel reservation failed - memory is in use." },
	{ "crashkernel=8G", 0, 0, 0, 0, 0, 0, "cannot allocate crashkernel (size:0x200000000)" },
	{ "crashkernel=256M", crash_dma32, 0, 0, 0, 0, 0,
	  "cannot allocate crashkernel low memory (size:0x8000000)." },
	{ "crashkernel=256M,high crashkernel=x,low", 0, 0, 0, 0, 0, 0, nullptr },
	{ "crashkernel=0", 0, 0, 0, 0, 0, 0, nullptr },
	{ "quiet", 0, 0, 0, 0, 0, 0, nullptr },
};

KTEST_TABLE(bootmem, crash_kernel_reservation, crash_cases, c)
{
	scoped_crash_resources r;
	scoped_memblock m;
	memblock_add(crash_mem, 4 * G);
	if (c.reserved_end)
		memblock_reserve(crash_mem, c.reserved_end - crash_mem);
	if (c.busy_base)
		memblock_reserve(c.busy_base, 64 * M);
	phys_addr_t reserved_before = memblock_reserved_size();

	ktest_capture_start();
	reserve_crashkernel(c.cmdline, crash_dma32);
	ktest_capture_stop();

	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(crashk_res.start, c.start);
	EXPECT_EQ(crashk_res.end, c.size ? c.start + c.size - 1 : 0);
	EXPECT_EQ(crashk_low_res.start, c.low_start);
	EXPECT_EQ(crashk_low_res.end, c.low_size ? c.low_start + c.low_size - 1 : 0);
	// What is reserved is exactly what is recorded, also after a failure.
	EXPECT_EQ(memblock_reserved_size() - reserved_before, c.size + c.low_size);
	if (c.size) {
		EXPECT_TRUE(memblock_is_region_reserved(c.start, c.size));
		EXPECT_TRUE(crashk_res.parent == &iomem_resource);
	}
	if (c.low_size)
		EXPECT_TRUE(crashk_low_res.parent == &iomem_resource);
}
