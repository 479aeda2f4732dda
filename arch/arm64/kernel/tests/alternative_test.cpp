/*
 * Alternative patching: what a pass writes for each kind of record (the
 * sites of alternative_sites.S, in a table of their own), which records
 * each kernel pass takes, module tables patched in place, and what the
 * boot passes left in the kernel itself, the atomics among it.
 */
#include "alternative_fixture.h"

#include <asm/alternative.h>
#include <asm/cpucaps.h>
#include <asm/insn.h>
#include <asm/sections.h>
#include <tovek/atomic.h>
#include <tovek/init.h>
#include <tovek/ktest.h>

#define ALT_TEST_CAP_SET ARM64_WORKAROUND_CAVIUM_30115
#define ALT_TEST_CAP_CLEAR ARM64_WORKAROUND_TX2_219_PRFM

extern "C" {
extern const struct alt_instr alt_test_entries[], alt_test_entries_end[];
extern u64 alt_test_datum;
int alt_test_cap_set(void);
int alt_test_cap_clear(void);
int alt_test_cb(void);
int alt_test_bl(void);
int alt_test_target(void);
int alt_test_local_branch(void);
u64 alt_test_adrp(void);
void alt_test_callback(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst);
void __ll_sc_atomic_add(void);
}

namespace {

/* What the last callback was handed. */
struct callback_record {
	int calls;
	u32 *origptr, *updptr;
	int nr_inst;
} cb_seen;

u32 mov_w(int reg, int value)
{
	return aarch64_insn_gen_movewide(static_cast<enum aarch64_insn_register>(reg), value, 0,
					 AARCH64_INSN_VARIANT_32BIT, AARCH64_INSN_MOVEWIDE_ZERO);
}

const struct alt_region test_table = { alt_test_entries, alt_test_entries_end };

unsigned long addr_of(const void *p)
{
	return reinterpret_cast<unsigned long>(p);
}

u32 *text_of(const void *fn)
{
	return reinterpret_cast<u32 *>(const_cast<void *>(fn));
}

/* The test table's record whose default sequence is at site. */
const struct alt_instr *test_record_at(const void *site)
{
	for (const struct alt_instr *alt = alt_test_entries; alt < alt_test_entries_end; alt++)
		if (alt_test_orig(alt) == site)
			return alt;
	return nullptr;
}

/*
 * The test sites as built, with ALT_TEST_CAP_SET present and
 * ALT_TEST_CAP_CLEAR absent, no boot capability among them and no pass
 * yet applied; everything is put back on exit.
 */
struct test_sites {
	test_sites()
	{
		for (const struct alt_instr *alt = alt_test_entries; alt < alt_test_entries_end; alt++)
			saved.save(alt);
		set_bit(ALT_TEST_CAP_SET, cpu_hwcaps);
		clear_bit(ALT_TEST_CAP_CLEAR, cpu_hwcaps);
		clear_bit(ALT_TEST_CAP_SET, boot_capabilities);
		clear_bit(ALT_TEST_CAP_CLEAR, boot_capabilities);
		clear_bit(ALT_TEST_CAP_SET, applied_alternatives);
		clear_bit(ALT_TEST_CAP_CLEAR, applied_alternatives);
		cb_seen = {};
	}

	void apply_all()
	{
		DECLARE_BITMAP(mask, ARM64_NPATCHABLE);
		bitmap_fill(mask, ARM64_NPATCHABLE);
		__apply_alternatives(&test_table, false, mask);
	}

	alt_caps_saver caps;
	alt_site_saver saved;
};

} // namespace

/* Writes mov w0, #20; mov w1, #22 over the two-instruction default. */
extern "C" void alt_test_callback(struct alt_instr *alt, u32 *origptr, u32 *updptr, int nr_inst)
{
	cb_seen.calls++;
	cb_seen.origptr = origptr;
	cb_seen.updptr = updptr;
	cb_seen.nr_inst = nr_inst;
	if (nr_inst == 2) {
		updptr[0] = mov_w(0, 20);
		updptr[1] = mov_w(1, 22);
	}
}

KTEST(alternative, present_capability_gets_its_replacement_absent_keeps_the_default)
{
	test_sites sites;

	ASSERT_EQ(alt_test_cap_set(), 1);
	ASSERT_EQ(alt_test_cap_clear(), 1);
	u32 clear_before = *text_of(reinterpret_cast<void *>(alt_test_cap_clear));
	sites.apply_all();
	EXPECT_EQ(alt_test_cap_set(), 2);
	EXPECT_EQ(*text_of(reinterpret_cast<void *>(alt_test_cap_set)), mov_w(0, 2));
	EXPECT_EQ(alt_test_cap_clear(), 1);
	EXPECT_EQ(*text_of(reinterpret_cast<void *>(alt_test_cap_clear)), clear_before);
}

/* The callback sees the site, a buffer to fill and the length; what it fills runs. */
KTEST(alternative, callback_rewrites_its_site)
{
	test_sites sites;
	u32 *site = text_of(reinterpret_cast<void *>(alt_test_cb));

	ASSERT_EQ(alt_test_cb(), 2);
	sites.apply_all();
	EXPECT_EQ(cb_seen.calls, 1);
	EXPECT_TRUE(cb_seen.origptr == site);
	// Kernel text is read-only: the callback writes a buffer, not the text.
	EXPECT_TRUE(cb_seen.updptr != site);
	EXPECT_EQ(cb_seen.nr_inst, 2);
	EXPECT_EQ(alt_test_cb(), 42);
	EXPECT_EQ(site[0], mov_w(0, 20));
	EXPECT_EQ(site[1], mov_w(1, 22));
}

/* A BL to kernel text is re-aimed from the site; it returns through the link. */
KTEST(alternative, moved_call_reaches_its_target)
{
	test_sites sites;
	const struct alt_instr *alt = nullptr;

	for (const struct alt_instr *a = alt_test_entries; a < alt_test_entries_end; a++) {
		unsigned long site = addr_of(alt_test_orig(a));
		if (site > addr_of(reinterpret_cast<void *>(alt_test_bl)) &&
		    site < addr_of(reinterpret_cast<void *>(alt_test_target)))
			alt = a;
	}
	ASSERT_TRUE(alt != nullptr);
	u32 *site = alt_test_orig(alt);

	ASSERT_EQ(alt_test_bl(), 0);
	sites.apply_all();
	EXPECT_EQ(*site, aarch64_insn_gen_branch_imm(addr_of(site),
						     addr_of(reinterpret_cast<void *>(alt_test_target)),
						     AARCH64_INSN_BRANCH_LINK));
	EXPECT_EQ(alt_test_bl(), 0x7a);
}

/* B to the sequence's end and CBZ within it keep their offsets. */
KTEST(alternative, branches_inside_the_replacement_are_kept)
{
	test_sites sites;
	u32 *site = text_of(reinterpret_cast<void *>(alt_test_local_branch));
	const struct alt_instr *alt = test_record_at(site);

	ASSERT_TRUE(alt != nullptr);
	ASSERT_EQ(alt_test_local_branch(), 6);
	sites.apply_all();
	const u32 *repl = reinterpret_cast<const u32 *>(alt_test_repl(alt));
	for (int i = 0; i < alt->orig_len / 4; i++)
		EXPECT_EQ(site[i], repl[i]);
	EXPECT_EQ(alt_test_local_branch(), 5);
}

KTEST(alternative, moved_adrp_keeps_its_target_page)
{
	test_sites sites;
	const struct alt_instr *alt = nullptr;
	unsigned long fn = addr_of(reinterpret_cast<void *>(alt_test_adrp));

	for (const struct alt_instr *a = alt_test_entries; a < alt_test_entries_end; a++)
		if (addr_of(alt_test_orig(a)) >= fn && addr_of(alt_test_orig(a)) < fn + 64)
			alt = a;
	ASSERT_TRUE(alt != nullptr);
	// The layout the test relies on: distinct offsets within the 4 KB page.
	ASSERT_EQ(addr_of(alt_test_orig(alt)) & 0xfff, 0x10UL);
	ASSERT_EQ(alt_test_repl(alt) & 0xfff, 0xffcUL);

	ASSERT_EQ(alt_test_adrp(), 0ULL);
	sites.apply_all();
	EXPECT_EQ(alt_test_adrp(), static_cast<u64>(addr_of(&alt_test_datum)));
}

/*
 * Which records each kernel pass takes: the boot pass the boot
 * capabilities only, the late pass everything else and the callbacks.
 */
static const struct {
	const char *name;
	bool late_pass;
	bool boot_capability;	// ALT_TEST_CAP_SET found on the boot CPU
	int cap_site;		// alt_test_cap_set() afterwards
	int callbacks;
} pass_cases[] = {
	{ "boot pass, boot capability", false, true, 2, 0 },
	{ "boot pass, capability found later", false, false, 1, 0 },
	{ "late pass, boot capability: not patched twice", true, true, 1, 1 },
	{ "late pass, capability found later", true, false, 2, 1 },
};

KTEST_TABLE(alternative, each_pass_takes_its_records, pass_cases, c)
{
	test_sites sites;
	DECLARE_BITMAP(mask, ARM64_NPATCHABLE);

	if (c.boot_capability)
		set_bit(ALT_TEST_CAP_SET, boot_capabilities);
	if (c.late_pass)
		alt_late_pass_mask(mask);
	else
		alt_boot_pass_mask(mask);
	__apply_alternatives(&test_table, false, mask);
	EXPECT_EQ(alt_test_cap_set(), c.cap_site);
	EXPECT_EQ(cb_seen.calls, c.callbacks);
	EXPECT_EQ(alt_test_cap_clear(), 1);
}

/* Present but not yet patched is not applied; the bit follows the pass. */
KTEST(alternative, applied_only_once_a_pass_has_run)
{
	test_sites sites;

	EXPECT_FALSE(alternative_is_applied(ALT_TEST_CAP_SET));
	sites.apply_all();
	EXPECT_TRUE(alternative_is_applied(ALT_TEST_CAP_SET));
	EXPECT_FALSE(alternative_is_applied(ALT_TEST_CAP_CLEAR));
}

/*
 * A module's table: writable text patched in place (no alias, no buffer),
 * every capability the system has, callbacks too. Image data stands in for
 * module memory so that the records reach the callback.
 */
namespace {
struct fake_module {
	u32 text[5];	// site a, site b, callback site (2), replacement a
	u32 repl_b;
	struct alt_instr alts[3];
} module;

void set_record(struct alt_instr *alt, const void *orig, unsigned long alt_addr, u16 cap,
		u8 orig_len, u8 alt_len)
{
	alt->orig_offset = static_cast<s32>(addr_of(orig) - addr_of(&alt->orig_offset));
	alt->alt_offset = static_cast<s32>(alt_addr - addr_of(&alt->alt_offset));
	alt->cpufeature = cap;
	alt->orig_len = orig_len;
	alt->alt_len = alt_len;
}
} // namespace

KTEST(alternative, module_table_is_patched_in_place)
{
	test_sites sites;

	module.text[0] = mov_w(0, 1);
	module.text[1] = mov_w(0, 1);
	module.text[2] = mov_w(0, 1);
	module.text[3] = mov_w(1, 1);
	module.text[4] = mov_w(0, 2);
	module.repl_b = mov_w(0, 3);
	set_record(&module.alts[0], &module.text[0], addr_of(&module.text[4]), ALT_TEST_CAP_SET, 4, 4);
	set_record(&module.alts[1], &module.text[1], addr_of(&module.repl_b), ALT_TEST_CAP_CLEAR, 4, 4);
	set_record(&module.alts[2], &module.text[2], addr_of(reinterpret_cast<void *>(alt_test_callback)),
		   ARM64_CB_PATCH, 8, 0);

	apply_alternatives_module(module.alts, sizeof(module.alts));
	EXPECT_EQ(module.text[0], mov_w(0, 2));
	EXPECT_EQ(module.text[1], mov_w(0, 1));
	EXPECT_EQ(cb_seen.calls, 1);
	EXPECT_TRUE(cb_seen.origptr == &module.text[2]);
	EXPECT_TRUE(cb_seen.updptr == &module.text[2]);
	EXPECT_EQ(module.text[2], mov_w(0, 20));
	EXPECT_EQ(module.text[3], mov_w(1, 22));
	// Module passes say nothing about the kernel's sites.
	EXPECT_FALSE(alternative_is_applied(ALT_TEST_CAP_SET));
}

/* ---------------------------------------------------- the kernel's table */

namespace {
bool in_text(unsigned long addr)
{
	return (addr >= addr_of(_stext) && addr < addr_of(_etext)) ||
	       (addr >= addr_of(__inittext_begin) && addr < addr_of(__inittext_end));
}

/* The word at site means what the replacement word at repl meant there. */
bool site_holds(const struct alt_instr *alt, unsigned long site, unsigned long repl)
{
	u32 s = *reinterpret_cast<const u32 *>(site), r = *reinterpret_cast<const u32 *>(repl);

	if (aarch64_insn_is_branch_imm(r)) {
		unsigned long target = repl + aarch64_get_branch_offset(r);
		unsigned long start = alt_test_repl(alt);
		if (target >= start && target <= start + alt->alt_len)
			return s == r;
		return aarch64_insn_is_branch_imm(s) && site + aarch64_get_branch_offset(s) == target;
	}
	if ((r & 0x9f000000) == 0x90000000) {
		return (s & 0x9f000000) == 0x90000000 &&
		       (site & ~0xfffUL) + aarch64_insn_adrp_get_offset(s) ==
			       (repl & ~0xfffUL) + aarch64_insn_adrp_get_offset(r) &&
		       (s & 0x1f) == (r & 0x1f);
	}
	return s == r;
}
} // namespace

/*
 * Every record is well formed, and every site whose capability the boot
 * passes applied now holds its replacement, re-aimed where needed.
 */
KTEST(alternative, kernel_sites_hold_what_the_boot_passes_applied)
{
	int records = 0;

	for (const struct alt_instr *alt = __alt_instructions; alt < __alt_instructions_end; alt++) {
		records++;
		unsigned long site = addr_of(alt_test_orig(alt));
		if (!EXPECT_TRUE(alt->cpufeature <= ARM64_CB_PATCH) ||
		    !EXPECT_EQ(alt->orig_len % 4, 0) || !EXPECT_TRUE(alt->orig_len > 0) ||
		    !EXPECT_EQ(alt->alt_len, alt->cpufeature == ARM64_CB_PATCH ? 0 : alt->orig_len) ||
		    !EXPECT_TRUE(in_text(site)))
			return;
		if (alt->cpufeature == ARM64_CB_PATCH || !alternative_is_applied(alt->cpufeature))
			continue;
		for (int i = 0; i < alt->orig_len / 4; i++)
			if (!EXPECT_TRUE(site_holds(alt, site + 4 * i, alt_test_repl(alt) + 4 * i))) {
				ktest_check(t, __FILE__, __LINE__, false, "capability %u, site %pS, word %d",
					    alt->cpufeature, reinterpret_cast<void *>(site), i);
				return;
			}
	}
	EXPECT_GE(records, 1);
}

/* An atomic site: the LSE instruction after patching, the LL/SC call without LSE. */
extern "C" noinline __used void alt_test_atomic_add(atomic_t *v)
{
	atomic_add(3, v);
}

KTEST(alternative, atomics_use_lse_where_the_system_has_it)
{
	unsigned long fn = addr_of(reinterpret_cast<void *>(alt_test_atomic_add));
	const struct alt_instr *site_alt = nullptr;

	for (const struct alt_instr *alt = __alt_instructions; alt < __alt_instructions_end; alt++) {
		unsigned long site = addr_of(alt_test_orig(alt));
		if (alt->cpufeature == ARM64_FEAT_LSE_ATOMICS && site >= fn && site < fn + 64)
			site_alt = alt;
	}
	ASSERT_TRUE(site_alt != nullptr);
	ASSERT_EQ(site_alt->orig_len, 4);
	u32 *site = alt_test_orig(site_alt);

	unsigned long long expect;
	bool lse = ktest_param_ull("ktest.expect.lse", &expect) ? expect != 0
								 : cpus_have_cap(ARM64_FEAT_LSE_ATOMICS);
	if (lse)
		EXPECT_EQ(*site, aarch64_insn_gen_stadd(AARCH64_INSN_REG_1, AARCH64_INSN_REG_0,
							AARCH64_INSN_SIZE_32));
	else
		EXPECT_EQ(*site, aarch64_insn_gen_branch_imm(addr_of(site),
							     addr_of(reinterpret_cast<void *>(__ll_sc_atomic_add)),
							     AARCH64_INSN_BRANCH_LINK));
	EXPECT_EQ(alternative_is_applied(ARM64_FEAT_LSE_ATOMICS), lse);

	atomic_t v = ATOMIC_INIT(4);
	alt_test_atomic_add(&v);
	EXPECT_EQ(atomic_read(&v), 7);
}
