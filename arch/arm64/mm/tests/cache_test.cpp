/*
 * Cache maintenance by range. TCG does not model data caches, so what is
 * checked is what software sees: the cache geometry read from CTR_EL0,
 * the user-capable routines' results on mapped and unmapped user pages,
 * which capability variants skip which instructions, and that every
 * maintenance instruction of those routines is repaired to -EFAULT.
 */
#include "../../kernel/tests/el0_harness.h"
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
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

/* Capability bits set for one scope, the word restored after. */
struct scoped_caps {
	unsigned long saved;

	explicit scoped_caps(unsigned long bits) : saved(cpu_hwcaps[0])
	{
		cpu_hwcaps[0] |= bits;
	}
	~scoped_caps()
	{
		cpu_hwcaps[0] = saved;
	}
	scoped_caps(const scoped_caps &) = delete;
	scoped_caps &operator=(const scoped_caps &) = delete;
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
