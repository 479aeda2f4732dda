/*
 * The errata table on synthetic CPUs: each erratum's models and revision
 * bounds (first and last affected revision, the one past it), REVIDR
 * exemptions, the entries matched by any of a list, and the ones that
 * also depend on the exception level or CTR_EL0.
 */
#include "mitigation_fixture.h"

#include <asm/cpufeature.h>
#include <tovek/ktest.h>

namespace {

constexpr u32 ARM = 0x41, BRCM = 0x42, CAVIUM = 0x43, NVIDIA = 0x4e, QCOM = 0x51, AMPERE = 0xc0;
constexpr u32 CTR_DIC = 1U << 29;

enum expect_kind { NO, YES, AT_EL2 };

struct erratum_case {
	const char *what;
	u16 cap;
	u32 midr;
	u32 revidr;
	u32 ctr_set;
	expect_kind expect;
};

constexpr erratum_case erratum_cases[] = {
	{ "A57 r1p2 832075", ARM64_WORKAROUND_832075, midr_of(ARM, 0xd07, 1, 2), 0, 0, YES },
	{ "A57 r1p3 832075", ARM64_WORKAROUND_832075, midr_of(ARM, 0xd07, 1, 3), 0, 0, NO },
	{ "A72 832075", ARM64_WORKAROUND_832075, midr_of(ARM, 0xd08), 0, 0, NO },
	{ "A57 r0p0 834220", ARM64_WORKAROUND_834220, midr_of(ARM, 0xd07), 0, 0, YES },
	{ "A53 r0p4 fixed", ARM64_WORKAROUND_843419, midr_of(ARM, 0xd03, 0, 4), 1U << 8, 0, NO },
	{ "A53 r0p4 unfixed", ARM64_WORKAROUND_843419, midr_of(ARM, 0xd03, 0, 4), 1U << 7, 0, YES },
	{ "A53 r0p3 bit 8", ARM64_WORKAROUND_843419, midr_of(ARM, 0xd03, 0, 3), 1U << 8, 0, YES },
	{ "A53 r0p5 843419", ARM64_WORKAROUND_843419, midr_of(ARM, 0xd03, 0, 5), 0, 0, NO },
	{ "B53 r0p0 843419", ARM64_WORKAROUND_843419, midr_of(BRCM, 0x100), 0, 0, YES },
	{ "B53 r0p1 843419", ARM64_WORKAROUND_843419, midr_of(BRCM, 0x100, 0, 1), 0, 0, NO },
	{ "A53 r0p2 clean", ARM64_WORKAROUND_CLEAN_CACHE, midr_of(ARM, 0xd03, 0, 2), 0, 0, YES },
	{ "A53 r0p3 clean", ARM64_WORKAROUND_CLEAN_CACHE, midr_of(ARM, 0xd03, 0, 3), 0, 0, NO },
	{ "TX r0p1 23154", ARM64_WORKAROUND_CAVIUM_23154, midr_of(CAVIUM, 0x0a1, 0, 1), 0, 0, YES },
	{ "TX r1p0 23154", ARM64_WORKAROUND_CAVIUM_23154, midr_of(CAVIUM, 0x0a1, 1, 0), 0, 0, NO },
	{ "TX r1p1 27456", ARM64_WORKAROUND_CAVIUM_27456, midr_of(CAVIUM, 0x0a1, 1, 1), 0, 0, YES },
	{ "TX r1p2 27456", ARM64_WORKAROUND_CAVIUM_27456, midr_of(CAVIUM, 0x0a1, 1, 2), 0, 0, NO },
	{ "81xx r0p0 27456", ARM64_WORKAROUND_CAVIUM_27456, midr_of(CAVIUM, 0x0a2), 0, 0, YES },
	{ "81xx r0p1 27456", ARM64_WORKAROUND_CAVIUM_27456, midr_of(CAVIUM, 0x0a2, 0, 1), 0, 0, NO },
	{ "TX r1p2 30115", ARM64_WORKAROUND_CAVIUM_30115, midr_of(CAVIUM, 0x0a1, 1, 2), 0, 0, YES },
	{ "81xx r0p2 30115", ARM64_WORKAROUND_CAVIUM_30115, midr_of(CAVIUM, 0x0a2, 0, 2), 0, 0, YES },
	{ "81xx r0p3 30115", ARM64_WORKAROUND_CAVIUM_30115, midr_of(CAVIUM, 0x0a2, 0, 3), 0, 0, NO },
	{ "83xx r0p0 30115", ARM64_WORKAROUND_CAVIUM_30115, midr_of(CAVIUM, 0x0a3), 0, 0, YES },
	{ "83xx r0p1 30115", ARM64_WORKAROUND_CAVIUM_30115, midr_of(CAVIUM, 0x0a3, 0, 1), 0, 0, NO },
	{ "Falkor r0p0 1003", ARM64_WORKAROUND_QCOM_FALKOR_E1003, midr_of(QCOM, 0x800), 0, 0, YES },
	{ "Falkor r0p1 1003", ARM64_WORKAROUND_QCOM_FALKOR_E1003, midr_of(QCOM, 0x800, 0, 1), 0, 0, NO },
	{ "Kryo 0x2a1 1003", ARM64_WORKAROUND_QCOM_FALKOR_E1003, midr_of(QCOM, 0x2a1, 0xa, 4), 0, 0, YES },
	{ "Kryo 3xx 1003", ARM64_WORKAROUND_QCOM_FALKOR_E1003, midr_of(QCOM, 0x803), 0, 0, NO },
	{ "A76 r4p0 TLBI", ARM64_WORKAROUND_REPEAT_TLBI, midr_of(ARM, 0xd0b, 4, 0), 0, 0, YES },
	{ "N1 TLBI", ARM64_WORKAROUND_REPEAT_TLBI, midr_of(ARM, 0xd0c, 4, 1), 0, 0, YES },
	{ "NVIDIA 0x010 TLBI", ARM64_WORKAROUND_REPEAT_TLBI, midr_of(NVIDIA, 0x010), 0, 0, YES },
	{ "0x6d/0xd49 TLBI", ARM64_WORKAROUND_REPEAT_TLBI, midr_of(0x6d, 0xd49), 0, 0, YES },
	{ "Kryo TLBI", ARM64_WORKAROUND_REPEAT_TLBI, midr_of(QCOM, 0x211), 0, 0, YES },
	{ "A55 TLBI", ARM64_WORKAROUND_REPEAT_TLBI, midr_of(ARM, 0xd05), 0, 0, NO },
	{ "A73 858921", ARM64_WORKAROUND_858921, midr_of(ARM, 0xd09, 2, 1), 0, 0, YES },
	{ "A75 858921", ARM64_WORKAROUND_858921, midr_of(ARM, 0xd0a), 0, 0, NO },
	{ "A72 EL2 vectors", ARM64_WORKAROUND_EL2_VECTORS, midr_of(ARM, 0xd08, 0, 3), 0, 0, YES },
	{ "A73 EL2 vectors", ARM64_WORKAROUND_EL2_VECTORS, midr_of(ARM, 0xd09), 0, 0, NO },
	{ "A76 r2p0 AT", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(ARM, 0xd0b, 2, 0), 0, 0, YES },
	{ "A76 r2p1 AT", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(ARM, 0xd0b, 2, 1), 0, 0, NO },
	{ "A55 r2p0 AT", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(ARM, 0xd05, 2, 0), 0, 0, YES },
	{ "A55 r2p1 AT", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(ARM, 0xd05, 2, 1), 0, 0, NO },
	{ "A57 AT", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(ARM, 0xd07, 1, 3), 0, 0, YES },
	{ "Kryo4 silver r13p14", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(QCOM, 0x805, 0xd, 0xe), 0, 0, YES },
	{ "Kryo4 silver r13p13", ARM64_WORKAROUND_SPECULATIVE_AT, midr_of(QCOM, 0x805, 0xd, 0xd), 0, 0, NO },
	{ "A76 r3p1 1463225", ARM64_WORKAROUND_1463225, midr_of(ARM, 0xd0b, 3, 1), 0, 0, AT_EL2 },
	{ "A76 r3p2 1463225", ARM64_WORKAROUND_1463225, midr_of(ARM, 0xd0b, 3, 2), 0, 0, NO },
	{ "Kryo4 gold r12p14", ARM64_WORKAROUND_1463225, midr_of(QCOM, 0x804, 0xc, 0xe), 0, 0, AT_EL2 },
	{ "Kryo4 gold r12p13", ARM64_WORKAROUND_1463225, midr_of(QCOM, 0x804, 0xc, 0xd), 0, 0, NO },
	{ "Vulcan PRFM", ARM64_WORKAROUND_TX2_219_PRFM, midr_of(BRCM, 0x516), 0, 0, YES },
	{ "TX2 r1p1 PRFM", ARM64_WORKAROUND_TX2_219_PRFM, midr_of(CAVIUM, 0x0af, 1, 1), 0, 0, YES },
	{ "TX PRFM", ARM64_WORKAROUND_TX2_219_PRFM, midr_of(CAVIUM, 0x0a1), 0, 0, NO },
	{ "N1 with DIC", ARM64_WORKAROUND_1542419, midr_of(ARM, 0xd0c, 3, 1), 0, CTR_DIC, YES },
	{ "N1 without DIC", ARM64_WORKAROUND_1542419, midr_of(ARM, 0xd0c, 3, 1), 0, 0, NO },
	{ "A76 with DIC", ARM64_WORKAROUND_1542419, midr_of(ARM, 0xd0b), 0, CTR_DIC, NO },
	{ "A77 r1p0 1508412", ARM64_WORKAROUND_1508412, midr_of(ARM, 0xd0d, 1, 0), 0, 0, YES },
	{ "A77 r1p1 1508412", ARM64_WORKAROUND_1508412, midr_of(ARM, 0xd0d, 1, 1), 0, 0, NO },
	{ "Carmel CNP", ARM64_WORKAROUND_CARMEL_CNP, midr_of(NVIDIA, 0x004, 3, 7), 0, 0, YES },
	{ "AmpereOne AC03", ARM64_WORKAROUND_AMPERE_AC03_CPU_38, midr_of(AMPERE, 0xac3, 1, 2), 0, 0, YES },
	{ "A57 AmpereOne", ARM64_WORKAROUND_AMPERE_AC03_CPU_38, midr_of(ARM, 0xd07), 0, 0, NO },
};

bool kernel_at_el2(void)
{
	return read_sysreg(CurrentEL) == CurrentEL_EL2;
}

} // namespace

KTEST_TABLE(cpu_errata, models_and_revisions, erratum_cases, c)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = cpu_hwcaps_ptrs[c.cap];
	ASSERT_TRUE(entry);

	struct cpuinfo_arm64 cpu = cpu_model(c.midr, c.revidr);
	cpu.reg_ctr |= c.ctr_set;
	local_cpu_as as(&cpu);

	bool expect = c.expect == YES || (c.expect == AT_EL2 && kernel_at_el2());
	EXPECT_EQ(entry->matches(entry, CAP_SCOPE_LOCAL), expect);
}

/* Every entry is a local erratum reachable by its number: a duplicate would be dropped. */
KTEST(cpu_errata, every_entry_is_a_registered_local_erratum)
{
	mitigation_state_saver state;
	size_t n = 0;

	for (const struct arm64_cpu_capabilities *e = arm64_errata; e->matches; e++, n++) {
		EXPECT_EQ(e->type, CAP_TYPE_LOCAL_CPU_ERRATUM);
		EXPECT_TRUE(cpu_hwcaps_ptrs[e->capability] == e);
		EXPECT_TRUE(e->desc != nullptr);
	}
	EXPECT_EQ(n, 23u);
}

/* A CPU whose cache type differs from the system's in a strict field must trap EL0 reads. */
KTEST(cpu_errata, cache_type_mismatch_is_detected)
{
	mitigation_state_saver state;
	const struct arm64_cpu_capabilities *entry = cpu_hwcaps_ptrs[ARM64_WORKAROUND_MISMATCHED_CTR];
	ASSERT_TRUE(entry);

	struct cpuinfo_arm64 cpu = cpu_model(midr_of(ARM, 0xd07));
	constexpr u64 DMINLINE = 0xfULL << CTR_EL0_DMINLINE_SHIFT;
	ASSERT_TRUE((arm64_ftr_reg_ctrel0.strict_mask & DMINLINE) == DMINLINE);
	arm64_ftr_reg_ctrel0.sys_val = cpu.reg_ctr;
	local_cpu_as as(&cpu);

	EXPECT_FALSE(entry->matches(entry, CAP_SCOPE_LOCAL));
	// Half the smallest data-cache line: an EL0 loop by line would skip lines.
	cpu.reg_ctr -= 1U << CTR_EL0_DMINLINE_SHIFT;
	EXPECT_TRUE(entry->matches(entry, CAP_SCOPE_LOCAL));
}
