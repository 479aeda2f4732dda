/* The bounce-buffer pool's boot set-up: its option, its size and areas, its fall-backs. */
#include <tovek/swiotlb.h>
#include <asm/memory.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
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
	bool limited, force, disable;
	unsigned long pool_slabs; // 0: no pool
	const char *message;
} init_cases[] = {
	{ "1 MB, limited", 4 << 20, 512, true, false, false, 512, "(1MB)" },
	{ "forced", 4 << 20, 512, false, true, false, 512, "(1MB)" },
	{ "not needed", 4 << 20, 512, false, false, false, 0, nullptr },
	{ "disabled", 4 << 20, 512, true, true, true, 0, nullptr },
	// Too little memory: halves, then settles.
	{ "8 MB in 6 MB", 6 << 20, 4096, true, false, false, 2048,
	  "SWIOTLB bounce buffer size adjusted 4096 -> 2048 slabs" },
	{ "no room for the slots", 1 << 20, 512, true, false, false, 0,
	  "swiotlb_init_remap: Failed to allocate 65536 bytes align=0x10000" },
	{ "no room at all", 512 << 10, 512, true, false, false, 0,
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
	default_nareas = 4;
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
	EXPECT_EQ(mem->nareas, 4U);
	EXPECT_EQ(mem->area_nslabs, c.pool_slabs / 4);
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
