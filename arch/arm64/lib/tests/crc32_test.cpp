/*
 * CRC-32 and CRC-32C on the instruction path (crc32_le, __crc32c_le) and
 * the table path (the _base routines) against a bit-at-a-time reference,
 * over lengths that exercise every head and loop case, and check values;
 * and the boot-time choice between the two, the entry's first word.
 */
#include "guard_page.h"

#include <asm/insn.h>
#include <asm/patching.h>
#include <asm/sysreg.h>
#include <tovek/crc32.h>
#include <tovek/ktest.h>

namespace {
u32 ref_crc(u32 crc, const unsigned char *p, size_t len, u32 poly)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

bool cpu_has_crc32(void)
{
	return cpuid_field(read_sysreg(id_aa64isar0_el1), ID_AA64ISAR0_EL1_CRC32_SHIFT) != 0;
}

alignas(64) unsigned char crc_buf[256];

constexpr u32 crc32_poly = 0xedb88320, crc32c_poly = 0x82f63b78;
} // namespace

typedef u32 crc_fn(u32, const unsigned char *, size_t);

struct crc_routine {
	const char *name;
	crc_fn *fn;
	u32 poly;
	bool instructions; // this routine is the instruction path
	u32 check;	   // of "123456789", with ~0 before and after
	crc_fn *tables;	   // where the instruction path branches without them
};

static const crc_routine crc_routines[] = {
	{ "crc32_le", crc32_le, crc32_poly, true, 0xcbf43926, crc32_le_base },
	{ "crc32_le_base", crc32_le_base, crc32_poly, false, 0xcbf43926, nullptr },
	{ "__crc32c_le", __crc32c_le, crc32c_poly, true, 0xe3069283, __crc32c_le_base },
	{ "__crc32c_le_base", __crc32c_le_base, crc32c_poly, false, 0xe3069283, nullptr },
};

static u32 *entry_word(crc_fn *fn)
{
	return reinterpret_cast<u32 *>(reinterpret_cast<unsigned long>(fn));
}

static u32 branch_to_tables(const crc_routine &r)
{
	return aarch64_insn_gen_branch_imm(reinterpret_cast<unsigned long>(r.fn),
					   reinterpret_cast<unsigned long>(r.tables),
					   AARCH64_INSN_BRANCH_NOLINK);
}

static bool skipped_without_instructions(struct ktest *t, const crc_routine &r)
{
	if (!r.instructions || cpu_has_crc32())
		return false;
	ktest_skip(t, "no CRC32 instructions");
	return true;
}

KTEST_TABLE(crc32, check_values_and_empty_input, crc_routines, r)
{
	if (skipped_without_instructions(t, r))
		return;
	static const unsigned char msg[] = "123456789";
	EXPECT_EQ(~r.fn(~0u, msg, 9), r.check);
	EXPECT_EQ(r.fn(0x12345678, msg, 0), 0x12345678u);
	EXPECT_EQ(r.fn(0, nullptr, 0), 0u);
}

KTEST_TABLE(crc32, matches_bitwise_reference, crc_routines, r)
{
	if (skipped_without_instructions(t, r))
		return;
	for (size_t i = 0; i < sizeof(crc_buf); i++)
		crc_buf[i] = static_cast<unsigned char>(i * 151 + 7);
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len <= 160; len++) {
			const unsigned char *p = crc_buf + off;
			u32 seed = 0x9e3779b9 * static_cast<u32>(len + 1);
			u32 want = ref_crc(seed, p, len, r.poly), got = r.fn(seed, p, len);
			if (got != want) {
				ktest_check(t, __FILE__, __LINE__, false, "%s(buf+%zu, %zu): %#x, want %#x",
					    r.name, off, len, got, want);
				return;
			}
		}
}

KTEST_TABLE(crc32, reads_only_the_buffer, crc_routines, r)
{
	if (skipped_without_instructions(t, r))
		return;
	guard_page guard(t);
	if (!guard.end)
		return;
	for (size_t len = 1; len <= 80; len++) {
		unsigned char *p = guard.end - len;
		for (size_t i = 0; i < len; i++)
			p[i] = static_cast<unsigned char>(len + i);
		EXPECT_EQ(r.fn(~0u, p, len), ref_crc(~0u, p, len, r.poly));
	}
}

/*
 * The instruction path is taken exactly when the CPU has the instructions:
 * the entry's branch to the tables became a NOP.
 */
KTEST(crc32, instructions_chosen_at_boot_match_the_cpu)
{
	for (const crc_routine &r : crc_routines) {
		if (!r.instructions)
			continue;
		u32 first = *entry_word(r.fn);
		if (cpu_has_crc32())
			EXPECT_EQ(first, aarch64_insn_gen_nop());
		else
			EXPECT_EQ(first, branch_to_tables(r));
	}
}

/*
 * With the tables chosen (the entry's unpatched branch put back for the
 * test), the entry points give the same CRCs through them.
 */
KTEST(crc32, entry_points_fall_back_to_the_tables)
{
	static const size_t lens[] = { 0, 31, 200 };

	for (size_t i = 0; i < sizeof(crc_buf); i++)
		crc_buf[i] = static_cast<unsigned char>(i * 77 + 1);
	for (const crc_routine &r : crc_routines) {
		if (!r.instructions)
			continue;
		for (size_t len : lens) {
			u32 *entry = entry_word(r.fn);
			u32 saved = *entry;
			ASSERT_EQ(aarch64_insn_patch_text_nosync(entry, branch_to_tables(r)), 0);
			u32 got = r.fn(0x5a5a5a5a, crc_buf + 3, len);
			ASSERT_EQ(aarch64_insn_patch_text_nosync(entry, saved), 0);
			if (!EXPECT_EQ(got, ref_crc(0x5a5a5a5a, crc_buf + 3, len, r.poly)))
				ktest_check(t, __FILE__, __LINE__, false, "%s of %zu bytes", r.name, len);
		}
	}
}
