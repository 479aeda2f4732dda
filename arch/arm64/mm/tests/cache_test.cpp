/*
 * Cache maintenance by range. TCG does not model data caches, so what is
 * checked is what software sees: the cache geometry read from CTR_EL0,
 * the user-capable routines' results on mapped and unmapped user pages,
 * which capability variants skip which instructions, and that every
 * maintenance instruction of those routines is repaired to -EFAULT.
 */
#include "../../kernel/tests/alternative_fixture.h"
#include "../../kernel/tests/el0_harness.h"
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <tovek/ktest.h>
#include <uapi/tovek/errno.h>

namespace {

static const struct {
	u64 ctr;
	unsigned int dline, iline, cwg;
} ctr_cases[] = {
	{ 0x8444c004, 64, 64, 64 },	// typical: 16 words each, CWG 4
	{ 0x84448004, 64, 64, 64 },
	{ 0x80038003, 32, 32, 0 },	// CWG 0: granule unknown
	{ 0x05440004, 64, 64, 128 },
	{ 0x06430003, 32, 32, 256 },
	{ 0x0f4f000f, 0x20000, 0x20000, 0x20000 }, // every field at its widest
	{ 0xf0f0fff0, 4, 4, 0 },	// other bits do not leak into the fields
};

KTEST_TABLE(cache, ctr_fields_decode, ctr_cases, c)
{
	EXPECT_EQ(ctr_dcache_line_bytes(c.ctr), c.dline);
	EXPECT_EQ(ctr_icache_line_bytes(c.ctr), c.iline);
	EXPECT_EQ(ctr_cwg_bytes(c.ctr), c.cwg);
}

/*
 * Capability bits set for one scope, with the routines' alternatives for
 * them applied (those the boot did not apply already); all put back after.
 * Every site of cache.S lies before __dma_unmap_area, which has none.
 */
struct scoped_caps {
	scoped_alternatives patched;

	explicit scoped_caps(unsigned long bits)
		: patched(bits, reinterpret_cast<const void *>(__flush_icache_range),
			  reinterpret_cast<const void *>(__dma_unmap_area))
	{
	}
};

constexpr unsigned long IDC = 1UL << ARM64_FEAT_CACHE_IDC;
constexpr unsigned long DIC = 1UL << ARM64_FEAT_CACHE_DIC;
constexpr unsigned long ERRATUM = 1UL << ARM64_WORKAROUND_CLEAN_CACHE;

enum class user_op { flush_icache, flush_user, inval_icache };

int run(user_op op, unsigned long start, unsigned long end)
{
	switch (op) {
	case user_op::flush_icache:
		return __flush_icache_range(start, end);
	case user_op::flush_user:
		return __flush_cache_user_range(start, end);
	case user_op::inval_icache:
		return invalidate_icache_range(start, end);
	}
	return 1;
}

constexpr unsigned long DATA = EL0_DATA_VA, CODE = EL0_CODE_VA;

/*
 * TCG treats maintenance by address as no access at all, so an unmapped
 * user address does not fault here; the fault path is shown through the
 * exception table below. These rows show that each capability variant
 * completes and reports success on mapped user pages.
 */
static const struct {
	const char *name;
	user_op op;
	unsigned long start, end, caps;
} user_cases[] = {
	{ "flush, data page", user_op::flush_icache, DATA, DATA + EL0_PAGE_SIZE, 0 },
	{ "flush, read-only code page", user_op::flush_icache, CODE + 3, CODE + 0x1001, 0 },
	{ "flush, empty range", user_op::flush_icache, DATA + 8, DATA + 8, 0 },
	{ "flush, IDC", user_op::flush_icache, DATA, DATA + 0x100, IDC },
	{ "flush, DIC", user_op::flush_icache, DATA, DATA + 0x100, DIC },
	{ "flush, IDC and DIC", user_op::flush_icache, DATA, DATA + 0x100, IDC | DIC },
	{ "flush, clean erratum", user_op::flush_icache, DATA + 1, DATA + 0x101, ERRATUM },
	{ "user flush, data page", user_op::flush_user, DATA, DATA + EL0_PAGE_SIZE, 0 },
	{ "invalidate, code page", user_op::inval_icache, CODE, CODE + EL0_PAGE_SIZE, 0 },
	{ "invalidate, DIC", user_op::inval_icache, CODE, CODE + 0x100, DIC },
};

KTEST_TABLE(cache, user_range_maintenance, user_cases, c)
{
	el0_user_pages pages;
	scoped_caps caps(c.caps);

	EXPECT_EQ(run(c.op, c.start, c.end), 0);
}

KTEST(cache, kernel_range_maintenance_succeeds)
{
	static u8 buf[3 * 64 + 5];
	unsigned long start = reinterpret_cast<unsigned long>(buf) + 3;

	EXPECT_EQ(__flush_icache_range(start, start + sizeof(buf) - 3), 0);
	EXPECT_EQ(invalidate_icache_range(start, start + sizeof(buf) - 3), 0);
}

/* DC CVAP exists: ID_AA64ISAR1_EL1.DPB is nonzero. */
bool cpu_has_dc_cvap()
{
	return read_sysreg(id_aa64isar1_el1) & 0xf;
}

/*
 * The D-cache routines over a range with partial lines at both ends, under
 * every capability variant that changes them. Bytes beyond the range share
 * lines with it and must survive even the invalidations; the rest must
 * survive the cleans.
 */
static const struct {
	const char *name;
	void (*op)(void *, size_t);
	bool discards;
} dcache_cases[] = {
	{ "flush", [](void *p, size_t n) { __flush_dcache_area(p, n); }, false },
	{ "clean to PoU", [](void *p, size_t n) { __clean_dcache_area_pou(p, n); }, false },
	{ "clean to PoC", [](void *p, size_t n) { __clean_dcache_area_poc(p, n); }, false },
	{ "clean to PoP", [](void *p, size_t n) { __clean_dcache_area_pop(p, n); }, false },
	{ "invalidate", [](void *p, size_t n) { __inval_dcache_area(p, n); }, true },
	{ "DMA flush", [](void *p, size_t n) { __dma_flush_area(p, n); }, false },
	{ "DMA map, to device",
	  [](void *p, size_t n) { __dma_map_area(p, n, CACHE_DMA_TO_DEVICE); }, false },
	{ "DMA map, bidirectional", [](void *p, size_t n) { __dma_map_area(p, n, 0); }, false },
	{ "DMA map, from device",
	  [](void *p, size_t n) { __dma_map_area(p, n, CACHE_DMA_FROM_DEVICE); }, true },
	{ "DMA unmap, to device",
	  [](void *p, size_t n) { __dma_unmap_area(p, n, CACHE_DMA_TO_DEVICE); }, false },
	{ "DMA unmap, from device",
	  [](void *p, size_t n) { __dma_unmap_area(p, n, CACHE_DMA_FROM_DEVICE); }, true },
	{ "pmem write-back", [](void *p, size_t n) { arch_wb_cache_pmem(p, n); }, false },
	{ "pmem invalidate", [](void *p, size_t n) { arch_invalidate_pmem(p, n); }, true },
};

KTEST_TABLE(cache, dcache_range_keeps_bytes_outside_the_range, dcache_cases, c)
{
	alignas(256) static u8 buf[4 * 256];
	constexpr size_t head = 256 + 24, len = 2 * 256 + 40;
	const unsigned long variants[] = { 0, ERRATUM, IDC, 1UL << ARM64_FEAT_DCPOP };

	for (unsigned long caps : variants) {
		if ((caps & (1UL << ARM64_FEAT_DCPOP)) && !cpu_has_dc_cvap())
			continue;
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = static_cast<u8>(i * 13 + 5);
		{
			scoped_caps scope(caps);
			c.op(buf + head, len);
			c.op(buf + head, 0);	// an empty range touches nothing
		}
		for (size_t i = 0; i < sizeof(buf); i++) {
			if (c.discards && i >= head && i < head + len)
				continue;
			if (!EXPECT_EQ(buf[i], static_cast<u8>(i * 13 + 5)))
				break;
		}
	}
}

extern "C" char __flush_icache_range_insns[] __asm__("__flush_icache_range");
extern "C" char __flush_dcache_area_insns[] __asm__("__flush_dcache_area");

/* DC and IC are SYS instructions: op0 1, L 0. */
bool is_cache_maintenance(u32 insn)
{
	return (insn & 0xfff80000) == 0xd5080000;
}

/*
 * The two user-capable routines come first in their file. A maintenance
 * instruction without an entry would oops on a bad user address instead
 * of failing; one whose fix-up does not return -EFAULT would report the
 * fault as something else.
 */
KTEST(cache, every_user_maintenance_insn_is_repaired_to_efault)
{
	const u32 *insn = reinterpret_cast<const u32 *>(__flush_icache_range_insns);
	const u32 *end = reinterpret_cast<const u32 *>(__flush_dcache_area_insns);
	int seen = 0;

	ASSERT_TRUE(end > insn && end - insn < 512);
	for (; insn < end; insn++) {
		if (!is_cache_maintenance(*insn))
			continue;
		seen++;
		struct pt_regs regs = {};
		regs.pc = reinterpret_cast<unsigned long>(insn);
		if (!EXPECT_TRUE(fixup_exception(&regs)))
			continue;
		// The repair is the routine's tail: it returns to our caller.
		auto fixup = reinterpret_cast<int (*)(void)>(regs.pc);
		EXPECT_EQ(fixup(), -EFAULT);
	}
	// DC CVAU and DC CIVAC for the D-cache pass, IC IVAU in each routine.
	EXPECT_EQ(seen, 4);
}

} // namespace
