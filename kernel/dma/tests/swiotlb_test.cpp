/* The bounce-buffer pool's boot set-up: its option, its size and areas, its fall-backs. */
#include <tovek/swiotlb.h>
#include <asm/memory.h>
#include <tovek/cpumask.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include <tovek/printk.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include "../../../mm/tests/memblock_fixture.h"

/* The pool and its settings for one test, put back afterwards. */
class scoped_swiotlb {
public:
	scoped_swiotlb()
		: mem_(io_tlb_default_mem), nslabs_(default_nslabs), nareas_(default_nareas),
		  force_(swiotlb_force_bounce), disable_(swiotlb_force_disable)
	{
		memset(&io_tlb_default_mem, 0, sizeof(io_tlb_default_mem));
		swiotlb_force_bounce = swiotlb_force_disable = false;
	}

	~scoped_swiotlb()
	{
		io_tlb_default_mem = mem_;
		default_nslabs = nslabs_;
		default_nareas = nareas_;
		swiotlb_force_bounce = force_;
		swiotlb_force_disable = disable_;
	}

private:
	struct io_tlb_mem mem_;
	unsigned long nslabs_, nareas_;
	bool force_, disable_;
};

static const struct {
	const char *value;
	unsigned long nslabs, nareas;
	bool force, disable;
	const char *message;
} option_cases[] = {
	{ "65536,4,force", 65536, 4, true, false, "software IO TLB: area num 4." },
	{ "100", 128, 0, false, false, nullptr },
	{ "0x1000,3", 4096, 4, false, false, "software IO TLB: area num 4." },
	// Each area needs a segment; the pool is then a power of two.
	{ "384,4", 512, 4, false, false, "SWIOTLB bounce buffer size roundup to 1MB" },
	{ "640,2", 1024, 2, false, false, "SWIOTLB bounce buffer size roundup to 2MB" },
	{ "noforce", 32768, 0, false, true, nullptr },
	{ "force", 32768, 0, true, false, nullptr },
	{ "forced", 32768, 0, false, false, nullptr },
};

KTEST_TABLE(swiotlb, option, option_cases, c)
{
	scoped_swiotlb s;
	default_nslabs = IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT;
	default_nareas = 0;
	char buf[32];
	strscpy(buf, c.value, sizeof(buf));

	ktest_capture_start();
	EXPECT_EQ(setup_io_tlb_npages(buf), 0);
	pr_cont("\n"); // the roundup line is left open
	ktest_capture_stop();

	EXPECT_EQ(default_nslabs, c.nslabs);
	EXPECT_EQ(default_nareas, c.nareas);
	EXPECT_EQ(swiotlb_force_bounce, c.force);
	EXPECT_EQ(swiotlb_force_disable, c.disable);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

/* Boot allocations below limit while it lives (declare it before a scoped_memblock). */
class scoped_alloc_limit {
public:
	explicit scoped_alloc_limit(phys_addr_t limit) : saved_(memblock_get_current_limit())
	{
		memblock_set_current_limit(limit);
	}
	~scoped_alloc_limit() { memblock_set_current_limit(saved_); }

private:
	phys_addr_t saved_;
};

static const struct {
	const char *name;
	phys_addr_t lend;
	unsigned long nslabs;
	unsigned int nareas;
	bool limited, force, disable;
	unsigned long pool_slabs; // 0: no pool
	unsigned int pool_areas;
	const char *message;
} init_cases[] = {
	{ "1 MB, limited", 4 << 20, 512, 4, true, false, false, 512, 4, "(1MB)" },
	{ "forced", 4 << 20, 512, 4, false, true, false, 512, 4, "(1MB)" },
	{ "not needed", 4 << 20, 512, 4, false, false, false, 0, 0, nullptr },
	{ "disabled", 4 << 20, 512, 4, true, true, true, 0, 0, nullptr },
	// Too little memory: halves, then settles.
	{ "8 MB in 6 MB", 6 << 20, 4096, 4, true, false, false, 2048, 4,
	  "SWIOTLB bounce buffer size adjusted 4096 -> 2048 slabs" },
	// Halved below a segment per area: fewer areas.
	{ "2 MB in 1.5 MB, 8 areas", 3 << 19, 1024, 8, true, false, false, 512, 4,
	  "SWIOTLB bounce buffer size adjusted 1024 -> 512 slabs" },
	{ "no room for the slots", 1 << 20, 512, 4, true, false, false, 0, 0,
	  "swiotlb_init_remap: Failed to allocate 65536 bytes align=0x10000" },
	{ "no room at all", 512 << 10, 512, 4, true, false, false, 0, 0,
	  "swiotlb_memblock_alloc: Failed to allocate 1048576 bytes tlb structure" },
};

KTEST_TABLE(swiotlb, boot_pool, init_cases, c)
{
	scoped_swiotlb s;
	// The lent memory must lie where the pool may go.
	scoped_alloc_limit l(arm64_dma32_phys_limit);
	scoped_memblock m(c.lend);
	ASSERT_TRUE(m.ok());
	if (m.real_base() + m.real_size() > arm64_dma32_phys_limit) {
		ktest_skip(t, "boot memory lent above the DMA32 limit");
		return;
	}
	memset(__va(m.real_base()), 0xa5, m.real_size());
	default_nslabs = c.nslabs;
	default_nareas = c.nareas;
	swiotlb_force_bounce = c.force;
	swiotlb_force_disable = c.disable;

	ktest_capture_start();
	swiotlb_init(c.limited, SWIOTLB_VERBOSE);
	ktest_capture_stop();

	struct io_tlb_mem *mem = &io_tlb_default_mem;
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(mem->nslabs, c.pool_slabs);
	if (!c.pool_slabs) {
		// A failed set-up gives back everything it took.
		EXPECT_EQ(memblock_reserved_size(), 0ULL);
		return;
	}
	EXPECT_EQ(ktest_capture_count("software IO TLB: mapped [mem 0x"), 1);
	EXPECT_EQ(mem->nareas, c.pool_areas);
	EXPECT_EQ(mem->area_nslabs, c.pool_slabs / c.pool_areas);
	EXPECT_EQ(mem->force_bounce, c.force);
	EXPECT_EQ(mem->end - mem->start, c.pool_slabs * IO_TLB_SIZE);
	EXPECT_TRUE(mem->start >= m.real_base() && mem->end <= m.real_base() + m.real_size());
	EXPECT_TRUE(memblock_is_region_reserved(mem->start, mem->end - mem->start));
	EXPECT_TRUE(mem->vaddr == __va(mem->start));
	const unsigned char *bytes = static_cast<const unsigned char *>(mem->vaddr);
	EXPECT_TRUE(bytes[0] == 0 && bytes[mem->end - mem->start - 1] == 0);
	// Free runs count down to the end of their segment.
	EXPECT_EQ(mem->slots[0].list, 128);
	EXPECT_EQ(mem->slots[127].list, 1);
	EXPECT_EQ(mem->slots[128].list, 128);
	EXPECT_EQ(mem->slots[c.pool_slabs - 1].orig_addr, ~phys_addr_t(0));
	for (unsigned int i = 0; i < mem->nareas; i++)
		EXPECT_EQ(mem->areas[i].used, 0UL);
}

/*
 * The possible CPUs for one test, counted up to n whatever the machine
 * has (the CPUs that run meanwhile only idle and never read the mask).
 */
class scoped_possible_cpus {
public:
	explicit scoped_possible_cpus(unsigned int n) : saved_(__cpu_possible_mask), saved_ids_(nr_cpu_ids)
	{
		// The masks hold no CPU number at or past nr_cpu_ids.
		if (nr_cpu_ids < n)
			nr_cpu_ids = n;
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned int cpu = 0; cpu < n; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
	}
	~scoped_possible_cpus()
	{
		__cpu_possible_mask = saved_;
		nr_cpu_ids = saved_ids_;
	}

private:
	struct cpumask saved_;
	unsigned int saved_ids_;
};

static const struct {
	const char *name;
	unsigned int cpus;
	unsigned int areas;
	unsigned long nslabs;
	const char *message;
} cpu_area_cases[] = {
	{ "1 CPU", 1, 1, 128, nullptr },
	// "swiotlb=100" on 3 or 4 CPUs: a segment for each of 4 areas.
	{ "3 CPUs", 3, 4, 512, "SWIOTLB bounce buffer size roundup to 1MB" },
	{ "4 CPUs", 4, 4, 512, "SWIOTLB bounce buffer size roundup to 1MB" },
};

/* Without "swiotlb=,areas" every possible CPU gets an area of at least a segment. */
KTEST_TABLE(swiotlb, areas_follow_the_possible_cpus, cpu_area_cases, c)
{
	scoped_swiotlb s;
	scoped_alloc_limit l(arm64_dma32_phys_limit);
	scoped_memblock m(4 << 20);
	ASSERT_TRUE(m.ok());
	if (m.real_base() + m.real_size() > arm64_dma32_phys_limit) {
		ktest_skip(t, "boot memory lent above the DMA32 limit");
		return;
	}
	default_nslabs = IO_TLB_SEGSIZE; // "swiotlb=100"
	default_nareas = 0;

	ktest_capture_start();
	{
		scoped_possible_cpus cpus(c.cpus);
		swiotlb_init(true, SWIOTLB_VERBOSE); // its last line closes the roundup line
	}
	ktest_capture_stop();

	struct io_tlb_mem *mem = &io_tlb_default_mem;
	char area_line[40];
	snprintf(area_line, sizeof(area_line), "software IO TLB: area num %u.", c.areas);
	EXPECT_EQ(ktest_capture_count(area_line), 1);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(mem->nareas, c.areas);
	EXPECT_EQ(mem->nslabs, c.nslabs);
	EXPECT_EQ(mem->area_nslabs, static_cast<unsigned int>(IO_TLB_SEGSIZE));
}
