/*
 * Per-CPU snapshots of the identification registers, taken as each CPU
 * starts, and the instruction-cache policy they reveal.
 */
#include "cpufeature_internal.h"

#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/cputype.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/sched.h>

DEFINE_PER_CPU(struct cpuinfo_arm64, cpu_data);

extern "C" {
struct cpuinfo_arm64 boot_cpu_data;
const struct cpuinfo_arm64 *cpuinfo_local_override;
}

/* Indexed by CTR_EL0.L1Ip. */
static constexpr const char *icache_policy_str[] = { "VPIPT", "RESERVED/UNKNOWN", "VIPT", "PIPT" };
static_assert(CTR_EL0_L1IP_VPIPT == 0 && CTR_EL0_L1IP_AIVIVT == 1 && CTR_EL0_L1IP_VIPT == 2 &&
	      CTR_EL0_L1IP_PIPT == 3);

static void cpuinfo_detect_icache_policy(const struct cpuinfo_arm64 *info)
{
	unsigned int l1ip = static_cast<unsigned int>(cpuid_feature_extract_unsigned_field_width(
		info->reg_ctr, CTR_EL0_L1IP_SHIFT, CTR_EL0_L1IP_WIDTH));

	switch (l1ip) {
	case CTR_EL0_L1IP_PIPT:
		break;
	case CTR_EL0_L1IP_VPIPT:
		set_bit(ICACHEF_VPIPT, &__icache_flags);
		break;
	default:
		// VIPT, or a policy we cannot rely on: assume it aliases.
		set_bit(ICACHEF_ALIASING, &__icache_flags);
		break;
	}
	pr_info("Detected %s I-cache on CPU%d\n", icache_policy_str[l1ip],
		static_cast<int>(smp_processor_id()));
}

extern "C" void __cpuinfo_store_cpu(struct cpuinfo_arm64 *info)
{
	info->reg_cntfrq = static_cast<u32>(read_sysreg(cntfrq_el0));
	info->reg_ctr = static_cast<u32>(effective_ctr(read_sysreg(ctr_el0), read_sysreg(clidr_el1)));
	info->reg_dczid = static_cast<u32>(read_sysreg(dczid_el0));
	info->reg_midr = static_cast<u32>(read_sysreg(midr_el1));
	info->reg_revidr = static_cast<u32>(read_sysreg(revidr_el1));

	info->reg_id_aa64dfr0 = read_sysreg(s3_0_c0_c5_0);
	info->reg_id_aa64dfr1 = read_sysreg(s3_0_c0_c5_1);
	info->reg_id_aa64isar0 = read_sysreg(s3_0_c0_c6_0);
	info->reg_id_aa64isar1 = read_sysreg(s3_0_c0_c6_1);
	info->reg_id_aa64isar2 = read_sysreg(s3_0_c0_c6_2);
	info->reg_id_aa64mmfr0 = read_sysreg(s3_0_c0_c7_0);
	info->reg_id_aa64mmfr1 = read_sysreg(s3_0_c0_c7_1);
	info->reg_id_aa64mmfr2 = read_sysreg(s3_0_c0_c7_2);
	info->reg_id_aa64pfr0 = read_sysreg(s3_0_c0_c4_0);
	info->reg_id_aa64pfr1 = read_sysreg(s3_0_c0_c4_1);
	info->reg_id_aa64zfr0 = read_sysreg(s3_0_c0_c4_4);

	// Without AArch32 at EL0 the 32-bit registers hold nothing to rely on.
	if (id_aa64pfr0_32bit_el0(info->reg_id_aa64pfr0)) {
		info->reg_id_dfr0 = static_cast<u32>(read_sysreg(s3_0_c0_c1_2));
		info->reg_id_dfr1 = static_cast<u32>(read_sysreg(s3_0_c0_c3_5));
		info->reg_id_isar0 = static_cast<u32>(read_sysreg(s3_0_c0_c2_0));
		info->reg_id_isar1 = static_cast<u32>(read_sysreg(s3_0_c0_c2_1));
		info->reg_id_isar2 = static_cast<u32>(read_sysreg(s3_0_c0_c2_2));
		info->reg_id_isar3 = static_cast<u32>(read_sysreg(s3_0_c0_c2_3));
		info->reg_id_isar4 = static_cast<u32>(read_sysreg(s3_0_c0_c2_4));
		info->reg_id_isar5 = static_cast<u32>(read_sysreg(s3_0_c0_c2_5));
		info->reg_id_isar6 = static_cast<u32>(read_sysreg(s3_0_c0_c2_7));
		info->reg_id_mmfr0 = static_cast<u32>(read_sysreg(s3_0_c0_c1_4));
		info->reg_id_mmfr1 = static_cast<u32>(read_sysreg(s3_0_c0_c1_5));
		info->reg_id_mmfr2 = static_cast<u32>(read_sysreg(s3_0_c0_c1_6));
		info->reg_id_mmfr3 = static_cast<u32>(read_sysreg(s3_0_c0_c1_7));
		info->reg_id_mmfr4 = static_cast<u32>(read_sysreg(s3_0_c0_c2_6));
		info->reg_id_mmfr5 = static_cast<u32>(read_sysreg(s3_0_c0_c3_6));
		info->reg_id_pfr0 = static_cast<u32>(read_sysreg(s3_0_c0_c1_0));
		info->reg_id_pfr1 = static_cast<u32>(read_sysreg(s3_0_c0_c1_1));
		info->reg_id_pfr2 = static_cast<u32>(read_sysreg(s3_0_c0_c3_4));
		info->reg_mvfr0 = static_cast<u32>(read_sysreg(s3_0_c0_c3_0));
		info->reg_mvfr1 = static_cast<u32>(read_sysreg(s3_0_c0_c3_1));
		info->reg_mvfr2 = static_cast<u32>(read_sysreg(s3_0_c0_c3_2));
	}

	if (id_aa64pfr0_sve(info->reg_id_aa64pfr0))
		info->reg_zcr = read_zcr_features();
	else
		info->reg_zcr = 0;

	cpuinfo_detect_icache_policy(info);
}

extern "C" void __init cpuinfo_store_boot_cpu(void)
{
	struct cpuinfo_arm64 *info = this_cpu_ptr(&cpu_data);

	__cpuinfo_store_cpu(info);
	boot_cpu_data = *info;
	init_cpu_features(&boot_cpu_data);
}

extern "C" void cpuinfo_store_cpu(void)
{
	struct cpuinfo_arm64 *info = this_cpu_ptr(&cpu_data);

	__cpuinfo_store_cpu(info);
	update_cpu_features(static_cast<int>(smp_processor_id()), info, &boot_cpu_data);
}

u64 cpuinfo_read_reg(const struct cpuinfo_arm64 *info, u32 sys_id)
{
	switch (sys_id) {
	case SYS_MIDR_EL1: return info->reg_midr;
	case SYS_REVIDR_EL1: return info->reg_revidr;
	case SYS_CTR_EL0: return info->reg_ctr;
	case SYS_DCZID_EL0: return info->reg_dczid;
	case SYS_CNTFRQ_EL0: return info->reg_cntfrq;
	case SYS_ID_AA64DFR0_EL1: return info->reg_id_aa64dfr0;
	case SYS_ID_AA64DFR1_EL1: return info->reg_id_aa64dfr1;
	case SYS_ID_AA64ISAR0_EL1: return info->reg_id_aa64isar0;
	case SYS_ID_AA64ISAR1_EL1: return info->reg_id_aa64isar1;
	case SYS_ID_AA64ISAR2_EL1: return info->reg_id_aa64isar2;
	case SYS_ID_AA64MMFR0_EL1: return info->reg_id_aa64mmfr0;
	case SYS_ID_AA64MMFR1_EL1: return info->reg_id_aa64mmfr1;
	case SYS_ID_AA64MMFR2_EL1: return info->reg_id_aa64mmfr2;
	case SYS_ID_AA64PFR0_EL1: return info->reg_id_aa64pfr0;
	case SYS_ID_AA64PFR1_EL1: return info->reg_id_aa64pfr1;
	case SYS_ID_AA64ZFR0_EL1: return info->reg_id_aa64zfr0;
	case SYS_ID_DFR0_EL1: return info->reg_id_dfr0;
	case SYS_ID_DFR1_EL1: return info->reg_id_dfr1;
	case SYS_ID_ISAR0_EL1: return info->reg_id_isar0;
	case SYS_ID_ISAR1_EL1: return info->reg_id_isar1;
	case SYS_ID_ISAR2_EL1: return info->reg_id_isar2;
	case SYS_ID_ISAR3_EL1: return info->reg_id_isar3;
	case SYS_ID_ISAR4_EL1: return info->reg_id_isar4;
	case SYS_ID_ISAR5_EL1: return info->reg_id_isar5;
	case SYS_ID_ISAR6_EL1: return info->reg_id_isar6;
	case SYS_ID_MMFR0_EL1: return info->reg_id_mmfr0;
	case SYS_ID_MMFR1_EL1: return info->reg_id_mmfr1;
	case SYS_ID_MMFR2_EL1: return info->reg_id_mmfr2;
	case SYS_ID_MMFR3_EL1: return info->reg_id_mmfr3;
	case SYS_ID_MMFR4_EL1: return info->reg_id_mmfr4;
	case SYS_ID_MMFR5_EL1: return info->reg_id_mmfr5;
	case SYS_ID_PFR0_EL1: return info->reg_id_pfr0;
	case SYS_ID_PFR1_EL1: return info->reg_id_pfr1;
	case SYS_ID_PFR2_EL1: return info->reg_id_pfr2;
	case SYS_MVFR0_EL1: return info->reg_mvfr0;
	case SYS_MVFR1_EL1: return info->reg_mvfr1;
	case SYS_MVFR2_EL1: return info->reg_mvfr2;
	case SYS_ZCR_EL1: return info->reg_zcr;
	}
	return 0;
}

extern "C" u32 read_cpuid_id(void)
{
	if (cpuinfo_local_override)
		return cpuinfo_local_override->reg_midr;
	return static_cast<u32>(read_sysreg(midr_el1));
}

extern "C" u32 read_cpuid_revidr(void)
{
	if (cpuinfo_local_override)
		return cpuinfo_local_override->reg_revidr;
	return static_cast<u32>(read_sysreg(revidr_el1));
}
