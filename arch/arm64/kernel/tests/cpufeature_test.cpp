/*
 * Sanitised ID registers: two synthetic CPUs folded field by field under
 * each safe-value policy, the variation reports, the 32-bit registers that
 * only count with AArch32, the live and stand-in register reads, and the
 * emulation of user-space ID register reads.
 */
#include "cpufeature_fixture.h"
#include "el0_harness.h"

#include <asm/ptrace.h>
#include <asm/sysreg.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/signal.h>
#include <tovek/string.h>

extern "C" {
extern const char cpufeature_el0_mrs_start[], cpufeature_el0_mrs_end[];
extern const char cpufeature_el0_mrs32_start[], cpufeature_el0_mrs32_end[];
int emulate_mrs(struct pt_regs *regs, u32 insn);
}

namespace {

/* PFR0 with AArch32 at EL0 only. */
constexpr u64 PFR0_AARCH32_EL0_ONLY = 0x12;
/* PFR0 without AArch32 anywhere. */
constexpr u64 PFR0_AARCH64_ONLY = 0x11;

struct fold_case {
	const char *what;
	u32 sys_id;
	const char *name;	// in the variation report
	unsigned int shift, width;
	u64 boot_field, cpu_field;
	u64 expected;		// the sanitised field afterwards
	bool reported;		// a SANITY CHECK line for the register
	u64 pfr0;		// both CPUs' ID_AA64PFR0_EL1, 0: the synthetic one
	bool unseeded;		// the register must keep the value it had
};

const fold_case fold_cases[] = {
	{ "lower safe: the smaller AES", SYS_ID_AA64ISAR0_EL1, "SYS_ID_AA64ISAR0_EL1",
	  ID_AA64ISAR0_EL1_AES_SHIFT, 4, 2, 1, 1, true, 0, false },
	{ "lower safe, boot CPU smaller", SYS_ID_AA64ISAR0_EL1, "SYS_ID_AA64ISAR0_EL1",
	  ID_AA64ISAR0_EL1_AES_SHIFT, 4, 1, 2, 1, true, 0, false },
	{ "non-strict exact: L1Ip becomes VIPT quietly", SYS_CTR_EL0, "SYS_CTR_EL0",
	  CTR_EL0_L1IP_SHIFT, 2, CTR_EL0_L1IP_PIPT, CTR_EL0_L1IP_VPIPT, CTR_EL0_L1IP_VIPT, false, 0, false },
	{ "higher or zero: 4 and 0 give 0", SYS_CTR_EL0, "SYS_CTR_EL0",
	  CTR_EL0_CWG_SHIFT, 4, 4, 0, 0, true, 0, false },
	{ "higher or zero: 3 and 4 give 4", SYS_CTR_EL0, "SYS_CTR_EL0",
	  CTR_EL0_CWG_SHIFT, 4, 3, 4, 4, true, 0, false },
	{ "higher safe: SpecSEI", SYS_ID_AA64MMFR1_EL1, "SYS_ID_AA64MMFR1_EL1",
	  ID_AA64MMFR1_EL1_SPECSEI_SHIFT, 4, 0, 1, 1, true, 0, false },
	{ "exact: differing DebugVer gives 6", SYS_ID_AA64DFR0_EL1, "SYS_ID_AA64DFR0_EL1",
	  ID_AA64DFR0_EL1_DEBUGVER_SHIFT, 4, 8, 9, 6, true, 0, false },
	{ "exact: differing API gives 0", SYS_ID_AA64ISAR1_EL1, "SYS_ID_AA64ISAR1_EL1",
	  ID_AA64ISAR1_EL1_API_SHIFT, 4, 1, 2, 0, true, 0, false },
	{ "signed lower: missing FP wins", SYS_ID_AA64PFR0_EL1, "SYS_ID_AA64PFR0_EL1",
	  ID_AA64PFR0_EL1_FP_SHIFT, 4, 0, 0xf, 0xf, true, 0, false },
	{ "non-strict lower: EL2 quietly", SYS_ID_AA64PFR0_EL1, "SYS_ID_AA64PFR0_EL1",
	  ID_AA64PFR0_EL1_EL2_SHIFT, 4, 1, 0, 0, false, 0, false },
	{ "32-bit register with AArch32", SYS_ID_ISAR5_EL1, "SYS_ID_ISAR5_EL1",
	  4, 4, 2, 1, 1, true, 0, false },
	{ "no AArch32 at EL1: PFR1.Security is not reported", SYS_ID_PFR1_EL1, "SYS_ID_PFR1_EL1",
	  4, 4, 1, 0, 0, false, PFR0_AARCH32_EL0_ONLY, false },
	{ "no AArch32 at EL1: PFR1.GIC still is", SYS_ID_PFR1_EL1, "SYS_ID_PFR1_EL1",
	  28, 4, 1, 0, 0, true, PFR0_AARCH32_EL0_ONLY, false },
	{ "no AArch32: 32-bit registers never seeded or checked", SYS_ID_ISAR5_EL1, "SYS_ID_ISAR5_EL1",
	  4, 4, 2, 1, 0, false, PFR0_AARCH64_ONLY, true },
};

} // namespace

KTEST_TABLE(cpufeature, two_cpus_fold_by_policy, fold_cases, c)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu(), cpu = synthetic_cpu();
	u64 before = read_sanitised_ftr_reg(c.sys_id);

	if (c.pfr0) {
		boot.reg_id_aa64pfr0 = c.pfr0;
		cpu.reg_id_aa64pfr0 = c.pfr0;
	}
	u64 base = cpuinfo_read_reg(&boot, c.sys_id);
	ASSERT_TRUE(set_snapshot_reg(&boot, c.sys_id, with_field(base, c.shift, c.boot_field, c.width)));
	ASSERT_TRUE(set_snapshot_reg(&cpu, c.sys_id, with_field(base, c.shift, c.cpu_field, c.width)));

	tainted_mask = 0;
	seed_sanitised_regs(&boot);
	ktest_capture_start();
	update_cpu_features(1, &cpu, &boot);
	ktest_capture_stop();

	if (c.unseeded)
		EXPECT_EQ(read_sanitised_ftr_reg(c.sys_id), before);
	else
		EXPECT_EQ(sanitised_field(c.sys_id, c.shift, c.width), c.expected);

	char line[96];
	snprintf(line, sizeof(line), "CPU features: SANITY CHECK: Unexpected variation in %s. ", c.name);
	EXPECT_EQ(ktest_capture_count(line), c.reported ? 1 : 0);
	// Only the register the CPUs differ in is reported.
	EXPECT_EQ(ktest_capture_count("SANITY CHECK"), c.reported ? 1 : 0);
	EXPECT_EQ(test_taint(TAINT_CPU_OUT_OF_SPEC), c.reported ? 1 : 0);
}

/* The report names both values; the summary comes once however many CPUs vary. */
KTEST(cpufeature, variation_report_and_summary)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu(), cpu = synthetic_cpu();

	bool reported_before = cpu_feature_variation_reported;

	cpu.reg_id_aa64isar0 = with_field(boot.reg_id_aa64isar0, ID_AA64ISAR0_EL1_AES_SHIFT, 1);
	seed_sanitised_regs(&boot);
	cpu_feature_variation_reported = false;
	ktest_capture_start();
	update_cpu_features(2, &cpu, &boot);
	update_cpu_features(3, &cpu, &boot);
	ktest_capture_stop();
	cpu_feature_variation_reported = reported_before;

	EXPECT_EQ(ktest_capture_count("Unexpected variation in SYS_ID_AA64ISAR0_EL1. "
				      "Boot CPU: 0x00000000011120, CPU2: 0x00000000011110"), 1);
	EXPECT_EQ(ktest_capture_count("CPU3: 0x00000000011110"), 1);
	EXPECT_EQ(ktest_capture_count("CPU features: Unsupported CPU feature variation detected."), 1);
}

/* Bits outside every field never enter the sanitised value. */
KTEST(cpufeature, seeding_drops_bits_outside_fields)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu();

	boot.reg_id_aa64isar0 |= 0xf;			// bits 3:0 are no field
	boot.reg_ctr |= 1U << 30;			// neither is bit 30
	seed_sanitised_regs(&boot);
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_ID_AA64ISAR0_EL1), 0x11120ULL);
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_CTR_EL0), 0x8444c004ULL);
	EXPECT_EQ(read_sanitised_ftr_reg(SYS_ID_AA64DFR1_EL1), 0ULL);
}

KTEST(cpufeature, register_outside_table_reads_zero_with_warning)
{
	cpufeature_state_saver saved;

	ktest_capture_start();
	u64 val = read_sanitised_ftr_reg(sys_reg(3, 0, 0, 4, 2));
	ktest_capture_stop();
	EXPECT_EQ(val, 0ULL);
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
}

/* Every register of the table reads live as the snapshot read it. */
KTEST(cpufeature, live_reads_match_snapshot)
{
	struct cpuinfo_arm64 info;

	memset(&info, 0, sizeof(info));
	ktest_capture_start();
	__cpuinfo_store_cpu(&info);
	ktest_capture_stop();

	bool aarch32 = id_aa64pfr0_32bit_el0(info.reg_id_aa64pfr0);
	for (size_t i = 0; i < arm64_ftr_regs_count; i++) {
		u32 id = arm64_ftr_regs[i].sys_id;

		// The snapshot keeps CTR_EL0 effective and SVE lengths probed.
		if (id == SYS_CTR_EL0 || id == SYS_ZCR_EL1)
			continue;
		if (!aarch32 && sys_reg_CRm(id) <= 3)
			continue;
		u64 live = __read_sysreg_by_encoding(id);
		if (id == SYS_CNTFRQ_EL0 || sys_reg_CRm(id) <= 3)
			live &= 0xffffffffULL;
		if (!EXPECT_EQ(live, cpuinfo_read_reg(&info, id)))
			break;
	}
	EXPECT_EQ(read_cpuid_effective_cachetype(), cpuinfo_read_reg(&info, SYS_CTR_EL0));
}

KTEST(cpufeature, stand_in_cpu_answers_local_reads)
{
	struct cpuinfo_arm64 cpu = synthetic_cpu();

	cpu.reg_id_aa64isar0 = 0x1234000;
	cpu.reg_revidr = 0x100;
	{
		local_cpu_as as(&cpu);
		EXPECT_EQ(__read_sysreg_by_encoding(SYS_ID_AA64ISAR0_EL1), 0x1234000ULL);
		EXPECT_EQ(read_cpuid_id(), 0x411fd070U);
		EXPECT_EQ(read_cpuid_revidr(), 0x100U);
		EXPECT_EQ(read_cpuid_effective_cachetype(), 0x8444c004ULL);
	}
	EXPECT_EQ(read_cpuid_id(), static_cast<u32>(read_sysreg(midr_el1)));
}

/* ------------------------------------------------------- MRS emulation */

namespace {

struct mrs_case {
	const char *what;
	u32 sys_reg;
	int rc;
	u64 val;	// ~0: this CPU's MIDR_EL1
};

constexpr u64 MIDR = ~0ULL;

/*
 * The user view of the seeded PFR0 below: DIT, AdvSIMD and FP as they are,
 * EL0 and EL1 as "AArch64 only", SVE as it is.
 */
constexpr u64 PFR0_ALL_ONES = 0x1111111111111122ULL;
constexpr u64 PFR0_USER_VIEW = 0x0001000100110011ULL;

const mrs_case mrs_cases[] = {
	{ "MIDR_EL1 is the real one", SYS_MIDR_EL1, 0, MIDR },
	{ "MPIDR_EL1 hides the topology", SYS_MPIDR_EL1, 0, 0x80000000ULL },
	{ "REVIDR_EL1 reads 0", SYS_REVIDR_EL1, 0, 0 },
	{ "other CRm 0 registers are not emulated", sys_reg(3, 0, 0, 0, 1), -EINVAL, 0 },
	{ "PFR0 shows only the visible fields", SYS_ID_AA64PFR0_EL1, 0, PFR0_USER_VIEW },
	{ "ISAR0 visible fields", SYS_ID_AA64ISAR0_EL1, 0, 0x11120 },
	{ "unallocated ID space reads 0", sys_reg(3, 0, 0, 7, 7), 0, 0 },
	{ "AArch32 registers (CRm 1-3) are not emulated", SYS_ID_PFR0_EL1, -EINVAL, 0 },
	{ "op1 other than 0 is not emulated", sys_reg(3, 1, 0, 4, 0), -EINVAL, 0 },
	{ "CRn other than 0 is not emulated", sys_reg(3, 0, 1, 4, 0), -EINVAL, 0 },
	{ "op0 other than 3 is not emulated", sys_reg(2, 0, 0, 4, 0), -EINVAL, 0 },
};

struct pt_regs kernel_regs_at(u64 pc)
{
	struct pt_regs regs;

	memset(&regs, 0, sizeof(regs));
	regs.pc = pc;
	regs.pstate = PSR_MODE_EL1h;
	return regs;
}

} // namespace

KTEST_TABLE(cpufeature_mrs, emulated_reads, mrs_cases, c)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu();

	boot.reg_id_aa64pfr0 = PFR0_ALL_ONES;
	seed_sanitised_regs(&boot);

	struct pt_regs regs = kernel_regs_at(0x1000);
	regs.regs[5] = 0x5555;
	EXPECT_EQ(do_emulate_mrs(&regs, c.sys_reg, 5), c.rc);
	if (c.rc) {
		EXPECT_EQ(regs.pc, 0x1000ULL);
		EXPECT_EQ(regs.regs[5], 0x5555ULL);
		return;
	}
	EXPECT_EQ(regs.pc, 0x1004ULL);
	EXPECT_EQ(regs.regs[5], c.val == MIDR ? static_cast<u64>(read_cpuid_id()) : c.val);
}

/* The instruction's fields pick the register and Rt; XZR writes nothing. */
KTEST(cpufeature_mrs, hook_decodes_the_instruction)
{
	cpufeature_state_saver saved;
	struct cpuinfo_arm64 boot = synthetic_cpu();

	seed_sanitised_regs(&boot);
	struct pt_regs regs = kernel_regs_at(0x2000);
	// MRS X7, ID_AA64ISAR0_EL1
	EXPECT_EQ(emulate_mrs(&regs, 0xd5200000U | SYS_ID_AA64ISAR0_EL1 | 7), 0);
	EXPECT_EQ(regs.regs[7], 0x11120ULL);

	regs = kernel_regs_at(0x2000);
	regs.sp = 0x1234;
	// MRS XZR, MPIDR_EL1: Rt 31 is no register, least of all SP.
	EXPECT_EQ(emulate_mrs(&regs, 0xd5200000U | SYS_MPIDR_EL1 | 31), 0);
	EXPECT_EQ(regs.sp, 0x1234ULL);
	EXPECT_EQ(regs.pc, 0x2004ULL);
}

/*
 * From user space: the reads are answered, whether the CPU reports them as
 * undefined instructions or (with FEAT_IDST) as trapped system registers;
 * an AArch32 register stays undefined.
 */
KTEST(cpufeature_mrs, user_reads_through_the_trap)
{
	struct el0_result res;

	ASSERT_TRUE(el0_run_code(cpufeature_el0_mrs_start, cpufeature_el0_mrs_end, 0, &res));
	const u64 *dump = el0_data() + EL0_PAGE_SIZE / 2 / sizeof(u64);

	EXPECT_EQ(res.signo, SIGTRAP);
	EXPECT_EQ(dump[0], arm64_ftr_reg_user_value(get_arm64_ftr_reg(SYS_ID_AA64ISAR0_EL1)));
	EXPECT_EQ(dump[1], arm64_ftr_reg_user_value(get_arm64_ftr_reg(SYS_ID_AA64PFR0_EL1)));
	EXPECT_EQ(dump[2], 0x80000000ULL);
	EXPECT_EQ(dump[3], static_cast<u64>(read_cpuid_id()));
	EXPECT_EQ(dump[4], 0ULL);			// unallocated
	EXPECT_EQ(dump[5], dump[6]);			// MRS XZR left SP alone

	ASSERT_TRUE(el0_run_code(cpufeature_el0_mrs32_start, cpufeature_el0_mrs32_end, 0, &res));
	EXPECT_EQ(res.signo, SIGILL);
	EXPECT_EQ(res.addr, EL0_CODE_VA);
}
