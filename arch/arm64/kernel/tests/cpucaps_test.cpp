/*
 * Capabilities: the number table, detection by scope, enabling, the
 * checks of CPUs that come up late (with fixture entries and with the
 * real feature table on synthetic CPUs), and the ELF hwcaps.
 */
#include <tovek/cpumask.h>
#include "cpufeature_fixture.h"
#include "mitigation_fixture.h"
#include "secondary_harness.h"

#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

/*
 * Fixture entries use numbers that have no entry in this build, so no
 * code tests them and their keys guard nothing.
 */
namespace {

constexpr u16 CAP_A = 1, CAP_B = 6, CAP_C = 7, CAP_D = 8, CAP_E = 18;

struct fake_caps {
	int matched[ARM64_NCAPS];
	int last_scope[ARM64_NCAPS];
	int enabled[ARM64_NCAPS];
	bool answer[ARM64_NCAPS];
};
fake_caps fake;

void fake_reset(void)
{
	memset(&fake, 0, sizeof(fake));
}

bool fake_matches(const struct arm64_cpu_capabilities *cap, int scope)
{
	fake.matched[cap->capability]++;
	fake.last_scope[cap->capability] = scope;
	return fake.answer[cap->capability];
}

/* Every online CPU may count at once. */
void fake_enable(const struct arm64_cpu_capabilities *cap)
{
	__atomic_fetch_add(&fake.enabled[cap->capability], 1, __ATOMIC_RELAXED);
}

constexpr struct arm64_cpu_capabilities fake_entry(const char *desc, u16 num, u16 type)
{
	return { .desc = desc, .capability = num, .type = type, .matches = fake_matches,
		 .cpu_enable = fake_enable };
}

/* The real tables in the number table, from no capabilities at all. */
void install_real_tables(void)
{
	init_cpu_hwcaps_indirect_list_from_array(arm64_features);
	init_cpu_hwcaps_indirect_list_from_array(arm64_errata);
}

} // namespace

KTEST(cpucaps, number_table_skips_bad_and_duplicate_entries)
{
	cpufeature_state_saver saved(true);
	static const struct arm64_cpu_capabilities caps[] = {
		fake_entry("first", CAP_A, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("out of range", 70, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("second", CAP_A, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("other", CAP_B, CAP_TYPE_SYSTEM_FEATURE),
		{},
	};

	ktest_capture_start();
	init_cpu_hwcaps_indirect_list_from_array(caps);
	ktest_capture_stop();
	EXPECT_TRUE(cpu_hwcaps_ptrs[CAP_A] == &caps[0]);
	EXPECT_TRUE(cpu_hwcaps_ptrs[CAP_B] == &caps[3]);
	EXPECT_EQ(ktest_capture_count("Invalid capability 70"), 1);
	EXPECT_EQ(ktest_capture_count("Duplicate entry for capability 1"), 1);
}

KTEST(cpucaps, detection_follows_scope)
{
	cpufeature_state_saver saved(true);
	static const struct arm64_cpu_capabilities caps[] = {
		fake_entry("fake system", CAP_A, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("fake local", CAP_B, CAP_TYPE_LOCAL_CPU_ERRATUM),
		fake_entry("fake boot", CAP_C, CAP_TYPE_STRICT_BOOT_CPU_FEATURE),
		fake_entry(nullptr, CAP_D, CAP_TYPE_SYSTEM_FEATURE),
		{},
	};

	fake_reset();
	fake.answer[CAP_A] = fake.answer[CAP_B] = fake.answer[CAP_C] = fake.answer[CAP_D] = true;
	init_cpu_hwcaps_indirect_list_from_array(caps);

	ktest_capture_start();
	update_cpu_capabilities(CAP_SCOPE_BOOT | CAP_SCOPE_LOCAL);
	ktest_capture_stop();
	EXPECT_EQ(fake.matched[CAP_A], 0);
	EXPECT_EQ(fake.last_scope[CAP_B], static_cast<int>(CAP_SCOPE_LOCAL));
	EXPECT_EQ(fake.last_scope[CAP_C], static_cast<int>(CAP_SCOPE_BOOT));
	EXPECT_TRUE(cpus_have_cap(CAP_B) && cpus_have_cap(CAP_C) && !cpus_have_cap(CAP_A));
	EXPECT_TRUE(test_bit(CAP_C, boot_capabilities));
	EXPECT_FALSE(test_bit(CAP_B, boot_capabilities));
	EXPECT_EQ(ktest_capture_count("CPU features: detected: fake local\n"), 1);
	EXPECT_EQ(ktest_capture_count("CPU features: detected: fake boot\n"), 1);

	ktest_capture_start();
	update_cpu_capabilities(CAP_SCOPE_SYSTEM);
	update_cpu_capabilities(CAP_SCOPE_LOCAL);
	ktest_capture_stop();
	EXPECT_TRUE(cpus_have_cap(CAP_A) && cpus_have_cap(CAP_D));
	EXPECT_EQ(fake.last_scope[CAP_A], static_cast<int>(CAP_SCOPE_SYSTEM));
	EXPECT_FALSE(test_bit(CAP_A, boot_capabilities));
	// A capability the system has is not looked for again; one without
	// a description is set silently.
	EXPECT_EQ(fake.matched[CAP_B], 1);
	EXPECT_EQ(ktest_capture_count("detected: "), 1);
	EXPECT_EQ(ktest_capture_count("detected: fake system\n"), 1);
}

KTEST(cpucaps, enabling_by_scope)
{
	cpufeature_state_saver saved(true);
	static const struct arm64_cpu_capabilities caps[] = {
		fake_entry("fake system", CAP_A, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("fake local", CAP_B, CAP_TYPE_LOCAL_CPU_ERRATUM),
		fake_entry("fake boot", CAP_C, CAP_TYPE_STRICT_BOOT_CPU_FEATURE),
		fake_entry("fake absent", CAP_D, CAP_TYPE_SYSTEM_FEATURE),
		{},
	};

	fake_reset();
	init_cpu_hwcaps_indirect_list_from_array(caps);
	set_bit(CAP_A, cpu_hwcaps);
	set_bit(CAP_B, cpu_hwcaps);
	set_bit(CAP_C, cpu_hwcaps);

	enable_cpu_capabilities(CAP_SCOPE_BOOT);
	EXPECT_EQ(fake.enabled[CAP_C], 1);
	EXPECT_EQ(fake.enabled[CAP_A] + fake.enabled[CAP_B], 0);
	EXPECT_TRUE(cpu_hwcap_key_enabled(CAP_C));
	EXPECT_FALSE(cpu_hwcap_key_enabled(CAP_A));

	// Every online CPU runs the non-boot enable steps, at once.
	enable_cpu_capabilities(CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM);
	EXPECT_EQ(fake.enabled[CAP_A], static_cast<int>(num_online_cpus()));
	EXPECT_EQ(fake.enabled[CAP_B], static_cast<int>(num_online_cpus()));
	EXPECT_EQ(fake.enabled[CAP_C], 1);	// boot capabilities are enabled once
	EXPECT_EQ(fake.enabled[CAP_D], 0);	// the system does not have it
	EXPECT_TRUE(cpu_hwcap_key_enabled(CAP_A) && cpu_hwcap_key_enabled(CAP_B));
	EXPECT_FALSE(cpu_hwcap_key_enabled(CAP_D));

	// The patched test answers from the key, whatever the bitmap says.
	clear_bit(CAP_A, cpu_hwcaps);
	EXPECT_TRUE(__cpus_have_const_cap(CAP_A));
	EXPECT_FALSE(__cpus_have_const_cap(CAP_D));
	EXPECT_FALSE(__cpus_have_const_cap(ARM64_NCAPS));
}

namespace {

struct late_case {
	const char *what;
	u16 type;
	bool system_has, cpu_has;
	enum cpu_caps_verdict verdict;
	bool enabled;
};

const late_case late_cases[] = {
	{ "system feature missing on the CPU", CAP_TYPE_SYSTEM_FEATURE, true, false, CPU_CAPS_REFUSE, false },
	{ "system feature only on the CPU is permitted", CAP_TYPE_SYSTEM_FEATURE, false, true, CPU_CAPS_OK, false },
	{ "system feature on both is enabled", CAP_TYPE_SYSTEM_FEATURE, true, true, CPU_CAPS_OK, true },
	{ "local erratum may be missing", CAP_TYPE_LOCAL_CPU_ERRATUM, true, false, CPU_CAPS_OK, true },
	{ "local erratum new on the CPU", CAP_TYPE_LOCAL_CPU_ERRATUM, false, true, CPU_CAPS_REFUSE, false },
	{ "weak feature missing", CAP_TYPE_WEAK_LOCAL_CPU_FEATURE, true, false, CPU_CAPS_OK, true },
	{ "weak feature new", CAP_TYPE_WEAK_LOCAL_CPU_FEATURE, false, true, CPU_CAPS_OK, false },
	{ "boot feature missing", CAP_TYPE_STRICT_BOOT_CPU_FEATURE, true, false, CPU_CAPS_PANIC, false },
	{ "boot feature new", CAP_TYPE_STRICT_BOOT_CPU_FEATURE, false, true, CPU_CAPS_PANIC, false },
};

} // namespace

KTEST_TABLE(cpucaps, late_cpu_rules, late_cases, c)
{
	cpufeature_state_saver saved(true);
	const struct arm64_cpu_capabilities caps[] = {
		fake_entry("fake feature", CAP_A, c.type),
		{},
	};

	fake_reset();
	fake.answer[CAP_A] = c.cpu_has;
	init_cpu_hwcaps_indirect_list_from_array(caps);
	if (c.system_has)
		set_bit(CAP_A, cpu_hwcaps);

	ktest_capture_start();
	enum cpu_caps_verdict verdict = __verify_local_cpu_caps(CAP_SCOPE_MASK);
	ktest_capture_stop();

	EXPECT_EQ(verdict, c.verdict);
	EXPECT_EQ(fake.last_scope[CAP_A], static_cast<int>(CAP_SCOPE_LOCAL));
	EXPECT_EQ(fake.enabled[CAP_A], c.enabled ? 1 : 0);
	char line[128];
	snprintf(line, sizeof(line),
		 "CPU features: CPU0: Detected conflict for capability 1 (fake feature), System: %d, CPU: %d\n",
		 c.system_has, c.cpu_has);
	EXPECT_EQ(ktest_capture_count(line), c.verdict == CPU_CAPS_OK ? 0 : 1);
}

/* Checking stops at the first conflict, and only scopes asked for are checked. */
KTEST(cpucaps, late_cpu_first_conflict_only)
{
	cpufeature_state_saver saved(true);
	static const struct arm64_cpu_capabilities caps[] = {
		fake_entry("fake one", CAP_A, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("fake two", CAP_B, CAP_TYPE_SYSTEM_FEATURE),
		fake_entry("fake boot", CAP_C, CAP_TYPE_STRICT_BOOT_CPU_FEATURE),
		{},
	};

	fake_reset();
	init_cpu_hwcaps_indirect_list_from_array(caps);
	set_bit(CAP_A, cpu_hwcaps);
	set_bit(CAP_B, cpu_hwcaps);
	set_bit(CAP_C, cpu_hwcaps);

	ktest_capture_start();
	EXPECT_EQ(__verify_local_cpu_caps(CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM), CPU_CAPS_REFUSE);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Detected conflict"), 1);
	EXPECT_EQ(ktest_capture_count("(fake one)"), 1);
	EXPECT_EQ(fake.matched[CAP_B], 0);
	EXPECT_EQ(fake.matched[CAP_C], 0);
}

namespace {

/* An erratum of one CPU model, r0p0-r0p1, read through the stand-in CPU. */
bool fake_erratum_matches(const struct arm64_cpu_capabilities *cap, int scope)
{
	return is_midr_in_range(read_cpuid_id(), &cap->midr_range);
}

} // namespace

/* An erratum found only on the third boot-time CPU is the system's, reported once. */
KTEST(cpucaps, local_erratum_of_one_boot_cpu)
{
	cpufeature_state_saver saved(true);
	static const struct arm64_cpu_capabilities caps[] = {
		{ .desc = "fake erratum", .capability = CAP_E, .type = CAP_TYPE_LOCAL_CPU_ERRATUM,
		  .matches = fake_erratum_matches, .cpu_enable = nullptr,
		  .midr_range = MIDR_RANGE(MIDR_CPU_MODEL(0x41, 0xd03), 0, 0, 0, 1) },
		{},
	};
	struct cpuinfo_arm64 cpus[4] = { synthetic_cpu(), synthetic_cpu(), synthetic_cpu(),
					 synthetic_cpu() };

	cpus[2].reg_midr = 0x410fd031;	// r0p1 of the model
	cpus[3].reg_midr = 0x410fd030;
	init_cpu_hwcaps_indirect_list_from_array(caps);

	// What each boot-time CPU runs while the capabilities are not final.
	ktest_capture_start();
	for (unsigned int i = 0; i < 4; i++) {
		local_cpu_as as(&cpus[i]);
		update_cpu_capabilities(CAP_SCOPE_LOCAL);
		EXPECT_EQ(cpus_have_cap(CAP_E), i >= 2);
	}
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("CPU features: detected: fake erratum\n"), 1);
}

/* ------------------------------------------- the real feature table */

namespace {

struct feature_case {
	const char *what;
	u16 capability;
	u32 sys_id;
	unsigned int shift;
	u64 field;
	bool expected;
};

const feature_case feature_cases[] = {
	{ "LSE from Atomic 2", ARM64_FEAT_LSE_ATOMICS, SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_ATOMIC_SHIFT, 2, true },
	{ "no LSE from Atomic 1", ARM64_FEAT_LSE_ATOMICS, SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_ATOMIC_SHIFT, 1, false },
	{ "CRC32", ARM64_FEAT_CRC32, SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_CRC32_SHIFT, 1, true },
	{ "TLB range from 2", ARM64_FEAT_TLB_RANGE, SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_TLB_SHIFT, 2, true },
	{ "no TLB range from 1", ARM64_FEAT_TLB_RANGE, SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_TLB_SHIFT, 1, false },
	{ "RNG", ARM64_FEAT_RNG, SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_RNDR_SHIFT, 1, true },
	{ "DC CVAP", ARM64_FEAT_DCPOP, SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_DPB_SHIFT, 1, true },
	{ "no DC CVADP from DPB 1", ARM64_FEAT_DCPODP, SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_DPB_SHIFT, 1, false },
	{ "DC CVADP", ARM64_FEAT_DCPODP, SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_DPB_SHIFT, 2, true },
	{ "SB", ARM64_FEAT_SB, SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_SB_SHIFT, 1, true },
	{ "PAN", ARM64_FEAT_PAN, SYS_ID_AA64MMFR1_EL1, ID_AA64MMFR1_EL1_PAN_SHIFT, 1, true },
	{ "UAO", ARM64_FEAT_UAO, SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_UAO_SHIFT, 1, true },
	{ "CnP", ARM64_FEAT_CNP, SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_CNP_SHIFT, 1, true },
	{ "TTL", ARM64_FEAT_TTL, SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_TTL_SHIFT, 1, true },
	{ "FWB", ARM64_FEAT_STAGE2_FWB, SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_FWB_SHIFT, 1, true },
	{ "E0PD", ARM64_FEAT_E0PD, SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_E0PD_SHIFT, 1, true },
	{ "RAS", ARM64_FEAT_RAS, SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_RAS_SHIFT, 1, true },
	{ "SVE", ARM64_FEAT_SVE, SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_SVE_SHIFT, 1, true },
	{ "no 32-bit EL0 from EL0 1", ARM64_FEAT_32BIT_EL0, SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_EL0_SHIFT, 1, false },
	{ "32-bit EL1", ARM64_FEAT_32BIT_EL1, SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_EL1_SHIFT, 2, true },
	{ "no FP/SIMD from FP 0xf", ARM64_FEAT_NO_FPSIMD, SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_FP_SHIFT, 0xf, true },
	{ "FP/SIMD from FP 0", ARM64_FEAT_NO_FPSIMD, SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_FP_SHIFT, 0, false },
	{ "SSBS", ARM64_FEAT_SSBS, SYS_ID_AA64PFR1_EL1, ID_AA64PFR1_EL1_SSBS_SHIFT, 1, true },
	{ "IDC", ARM64_FEAT_CACHE_IDC, SYS_CTR_EL0, CTR_EL0_IDC_SHIFT, 1, true },
	{ "DIC", ARM64_FEAT_CACHE_DIC, SYS_CTR_EL0, CTR_EL0_DIC_SHIFT, 1, true },
	{ "no DIC", ARM64_FEAT_CACHE_DIC, SYS_CTR_EL0, CTR_EL0_DIC_SHIFT, 0, false },
};

} // namespace

/* Each feature's test reads its own field, on the sanitised values and on one CPU. */
KTEST_TABLE(cpucaps, feature_table_fields, feature_cases, c)
{
	cpufeature_state_saver saved(true);
	struct cpuinfo_arm64 cpu = synthetic_cpu();
	unsigned int width = c.sys_id == SYS_CTR_EL0 ? 1 : 4;

	install_real_tables();
	ASSERT_TRUE(set_snapshot_reg(&cpu, c.sys_id, with_field(cpuinfo_read_reg(&cpu, c.sys_id),
								c.shift, c.field, width)));
	seed_sanitised_regs(&cpu);
	EXPECT_EQ(__system_matches_cap(c.capability), c.expected);
	local_cpu_as as(&cpu);
	EXPECT_EQ(this_cpu_has_cap(c.capability), c.expected);
}

KTEST(cpucaps, model_and_combined_features)
{
	cpufeature_state_saver saved(true);
	struct cpuinfo_arm64 cpu = synthetic_cpu();

	install_real_tables();
	{
		// Cavium ThunderX, variants 0 and 1 only.
		cpu.reg_midr = 0x431f0a13;
		local_cpu_as as(&cpu);
		EXPECT_TRUE(this_cpu_has_cap(ARM64_FEAT_NO_HW_PREFETCH));
		cpu.reg_midr = 0x432f0a10;
		EXPECT_FALSE(this_cpu_has_cap(ARM64_FEAT_NO_HW_PREFETCH));
	}

	cpu.reg_id_aa64mmfr1 = with_field(0, ID_AA64MMFR1_EL1_PAN_SHIFT, 1);
	seed_sanitised_regs(&cpu);
	EXPECT_TRUE(__system_matches_cap(ARM64_FEAT_PAN_NOT_UAO));
	cpu.reg_id_aa64mmfr2 = with_field(0, ID_AA64MMFR2_EL1_UAO_SHIFT, 1);
	seed_sanitised_regs(&cpu);
	EXPECT_FALSE(__system_matches_cap(ARM64_FEAT_PAN_NOT_UAO));

	// The effective IDC: no level to clean for I/D coherence.
	cpu.reg_ctr |= 1U << CTR_EL0_IDC_SHIFT;
	{
		local_cpu_as as(&cpu);
		EXPECT_TRUE(this_cpu_has_cap(ARM64_FEAT_CACHE_IDC));
	}
	EXPECT_EQ(effective_ctr(0x8444c004, 0), 0x9444c004ULL);	// LoC 0
	EXPECT_EQ(effective_ctr(0x8444c004, 0x0a200023), 0x8444c004ULL);
	EXPECT_EQ(effective_ctr(0x8444c004, 0x02000023), 0x9444c004ULL);	// LoUU and LoUIS 0

	EXPECT_FALSE(this_cpu_has_cap(ARM64_NCAPS));
	EXPECT_FALSE(this_cpu_has_cap(CAP_A));	// no entry
	EXPECT_FALSE(__system_matches_cap(CAP_A));
}

/* A late CPU without SSBS is refused; one with PAN the system lacks is taken. */
KTEST(cpucaps, late_cpu_against_real_table)
{
	/* Empty capabilities, both real tables, mitigation state and a fake firmware. */
	mitigation_state_saver state;
	struct cpuinfo_arm64 cpu = synthetic_cpu();
	/* An ARM part in no erratum or mitigation list, safe from Spectre v2, BHB and Meltdown. */
	cpu.reg_midr = 0x410fd990;
	cpu.reg_id_aa64pfr0 = with_field(with_field(cpu.reg_id_aa64pfr0, ID_AA64PFR0_EL1_CSV2_SHIFT, 3),
					 ID_AA64PFR0_EL1_CSV3_SHIFT, 1);
	seed_sanitised_regs(&cpu);
	set_bit(ARM64_FEAT_SSBS, cpu_hwcaps);
	{
		local_cpu_as as(&cpu);
		ktest_capture_start();
		EXPECT_EQ(__verify_local_cpu_caps(CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM), CPU_CAPS_REFUSE);
		ktest_capture_stop();
	}
	EXPECT_EQ(ktest_capture_count("CPU features: CPU0: Detected conflict for capability 40 "
				      "(Speculative Store Bypassing Safe (SSBS)), System: 1, CPU: 0\n"), 1);

	clear_bit(ARM64_FEAT_SSBS, cpu_hwcaps);
	cpu.reg_id_aa64mmfr1 = with_field(0, ID_AA64MMFR1_EL1_PAN_SHIFT, 1);
	{
		local_cpu_as as(&cpu);
		ktest_capture_start();
		EXPECT_EQ(__verify_local_cpu_caps(CAP_SCOPE_LOCAL | CAP_SCOPE_SYSTEM), CPU_CAPS_OK);
		ktest_capture_stop();
	}
	EXPECT_EQ(ktest_capture_count("Detected conflict"), 0);
}

/* The boot CPU has GIC system registers, a secondary does not: the system must stop. */
KTEST(cpucaps, secondary_without_gic_sysregs_panics)
{
	cpufeature_state_saver saved(true);
	struct cpuinfo_arm64 cpu = synthetic_cpu();

	install_real_tables();
	seed_sanitised_regs(&cpu);
	set_bit(ARM64_FEAT_GIC_CPUIF_SYSREGS, cpu_hwcaps);
	{
		local_cpu_as as(&cpu);
		ktest_capture_start();
		EXPECT_EQ(__verify_local_cpu_caps(CAP_SCOPE_BOOT), CPU_CAPS_PANIC);
		ktest_capture_stop();
	}
	EXPECT_EQ(ktest_capture_count("Detected conflict for capability 31 "
				      "(GIC system register CPU interface), System: 1, CPU: 0\n"), 1);
}

/* ------------------------------------------------------------ hwcaps */

namespace {

struct aes_case {
	u64 second_cpu_aes;
	bool pmull;
};

const aes_case aes_cases[] = {
	{ 2, true },
	{ 1, false },
};

/* The boot CPU's registers, the second CPU folded in, then the hwcaps. */
void two_cpu_hwcaps(const struct cpuinfo_arm64 *boot, struct cpuinfo_arm64 *second)
{
	struct cpuinfo_arm64 boot_copy = *boot;

	seed_sanitised_regs(&boot_copy);
	ktest_capture_start();
	update_cpu_features(1, second, &boot_copy);
	ktest_capture_stop();
	elf_hwcap = 0;
	setup_elf_hwcaps(arm64_elf_hwcaps);
}

} // namespace

KTEST_TABLE(hwcap, aes_and_pmull_need_every_cpu, aes_cases, c)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu(), second = synthetic_cpu();

	second.reg_id_aa64isar0 = with_field(second.reg_id_aa64isar0, ID_AA64ISAR0_EL1_AES_SHIFT,
					     c.second_cpu_aes);
	two_cpu_hwcaps(&boot, &second);
	unsigned long hwcap = cpu_get_elf_hwcap();
	EXPECT_TRUE(hwcap & (1UL << 3));			// aes
	EXPECT_EQ(!!(hwcap & (1UL << 4)), c.pmull);		// pmull
	EXPECT_TRUE(hwcap & (1UL << KERNEL_HWCAP_CPUID));
	EXPECT_TRUE(hwcap & (1UL << KERNEL_HWCAP_FP));
	EXPECT_TRUE(hwcap & (1UL << KERNEL_HWCAP_ASIMD));
	EXPECT_FALSE(hwcap & (1UL << KERNEL_HWCAP_ATOMICS));
}

/* Without FP anywhere: no "fp" hwcap, and the no-FP/SIMD capability is set. */
KTEST(hwcap, no_fp_anywhere)
{
	cpufeature_state_saver saved(true);
	// The errata in the real tables detect on this CPU too: keep the
	// booted mitigation state.
	mitigation_state_saver mitigations;
	struct cpuinfo_arm64 boot = synthetic_cpu();

	boot.reg_id_aa64pfr0 = with_field(boot.reg_id_aa64pfr0, ID_AA64PFR0_EL1_FP_SHIFT, 0xf);
	boot.reg_id_aa64pfr0 = with_field(boot.reg_id_aa64pfr0, ID_AA64PFR0_EL1_ADVSIMD_SHIFT, 0xf);
	install_real_tables();
	two_cpu_hwcaps(&boot, &boot);
	{
		local_cpu_as as(&boot);
		ktest_capture_start();
		update_cpu_capabilities(CAP_SCOPE_LOCAL);
		ktest_capture_stop();
	}
	EXPECT_TRUE(cpus_have_cap(ARM64_FEAT_NO_FPSIMD));
	EXPECT_FALSE(cpu_have_feature(KERNEL_HWCAP_FP));
	EXPECT_FALSE(cpu_have_feature(KERNEL_HWCAP_FPHP));
	EXPECT_FALSE(cpu_have_feature(KERNEL_HWCAP_ASIMD));
}

/* User tasks get SVE at their first SVE instruction: SVE CPUs announce it to them. */
KTEST(hwcap, sve_announced_to_user_space)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu();

	boot.reg_id_aa64pfr0 = with_field(boot.reg_id_aa64pfr0, ID_AA64PFR0_EL1_SVE_SHIFT, 1);
	boot.reg_id_aa64zfr0 = 0x1;
	two_cpu_hwcaps(&boot, &boot);
	EXPECT_TRUE(cpu_have_feature(KERNEL_HWCAP_SVE));
	EXPECT_TRUE(cpu_have_feature(KERNEL_HWCAP_SVE2));
	EXPECT_EQ(arm64_ftr_reg_user_value(get_arm64_ftr_reg(SYS_ID_AA64ZFR0_EL1)), 1ULL);
}

KTEST(hwcap, numbers_split_into_two_words)
{
	cpufeature_state_saver saved;

	elf_hwcap = 0;
	cpu_set_feature(KERNEL_HWCAP_RNG);
	cpu_set_feature(KERNEL_HWCAP_SB);
	EXPECT_EQ(cpu_get_elf_hwcap(), 1UL << 29);
	EXPECT_EQ(cpu_get_elf_hwcap2(), 1UL << 16);
	EXPECT_TRUE(cpu_have_feature(KERNEL_HWCAP_RNG));

	ktest_capture_start();
	cpu_set_feature(64);
	bool have = cpu_have_feature(64);
	ktest_capture_stop();
	EXPECT_FALSE(have);
	EXPECT_EQ(elf_hwcap, (1ULL << 48) | (1ULL << 29));
	EXPECT_EQ(ktest_capture_count("WARNING"), 2);
	EXPECT_STREQ(hwcap_str[KERNEL_HWCAP_RNG], "rng");
	EXPECT_STREQ(hwcap_str[KERNEL_HWCAP_MTE], "mte");
}

/* A late CPU must have every hwcap the system reports. */
KTEST(hwcap, late_cpu_missing_hwcap_is_refused)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 cpu = synthetic_cpu();

	elf_hwcap = 1ULL << KERNEL_HWCAP_AES;
	{
		local_cpu_as as(&cpu);
		EXPECT_EQ(verify_local_elf_hwcaps(), CPU_CAPS_OK);
	}
	cpu.reg_id_aa64isar0 = with_field(cpu.reg_id_aa64isar0, ID_AA64ISAR0_EL1_AES_SHIFT, 0);
	{
		local_cpu_as as(&cpu);
		ktest_capture_start();
		EXPECT_EQ(verify_local_elf_hwcaps(), CPU_CAPS_REFUSE);
		ktest_capture_stop();
	}
	EXPECT_EQ(ktest_capture_count("CPU features: CPU0: missing HWCAP: KERNEL_HWCAP_AES\n"), 1);
}

/* A late CPU with shorter SVE vectors than the system relies on is refused. */
KTEST(cpucaps, late_cpu_with_shorter_sve_vectors)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu(), cpu;

	boot.reg_id_aa64pfr0 = with_field(boot.reg_id_aa64pfr0, ID_AA64PFR0_EL1_SVE_SHIFT, 1);
	boot.reg_zcr = 3;			// 512-bit vectors
	seed_sanitised_regs(&boot);
	cpu = boot;
	{
		local_cpu_as as(&cpu);
		EXPECT_EQ(verify_sve_features(), CPU_CAPS_OK);
	}
	cpu.reg_zcr = 1;
	{
		local_cpu_as as(&cpu);
		ktest_capture_start();
		EXPECT_EQ(verify_sve_features(), CPU_CAPS_REFUSE);
		ktest_capture_stop();
	}
	EXPECT_EQ(ktest_capture_count("CPU features: CPU0: SVE: vector length support mismatch\n"), 1);
}

/* ------------------------------------------------------ real CPUs */

namespace {

struct secondary_view {
	struct cpuinfo_arm64 info;
	enum cpu_caps_verdict hwcaps;
};

void store_and_check_hwcaps(void *arg)
{
	auto *view = static_cast<secondary_view *>(arg);

	__cpuinfo_store_cpu(&view->info);
	view->hwcaps = verify_local_elf_hwcaps();
}

} // namespace

/*
 * Another CPU of the same machine, read on itself: folding it in changes
 * nothing and reports nothing, and it has every hwcap the system reports.
 */
KTEST(cpucaps, real_secondary_agrees_with_boot_cpu)
{
	if (!ktest_secondary_cpus()) {
		ktest_skip(t, "no secondary CPU (boot with -smp)");
		return;
	}
	cpufeature_state_saver saved;
	static secondary_view view;
	struct cpuinfo_arm64 boot;

	memset(&view, 0, sizeof(view));
	memset(&boot, 0, sizeof(boot));
	ktest_capture_start();
	__cpuinfo_store_cpu(&boot);
	ktest_capture_stop();
	seed_sanitised_regs(&boot);
	u64 isar0 = read_sanitised_ftr_reg(SYS_ID_AA64ISAR0_EL1);

	ASSERT_EQ(ktest_start_secondary(1, store_and_check_hwcaps, &view), 0);
	ASSERT_TRUE(ktest_wait_secondary(1, 5000));
	EXPECT_EQ(view.info.reg_midr, boot.reg_midr);
	EXPECT_EQ(view.hwcaps, CPU_CAPS_OK);

	ktest_capture_start();
	update_cpu_features(1, &view.info, &boot);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("SANITY CHECK"), 0);
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_ID_AA64ISAR0_EL1), isar0);
}
