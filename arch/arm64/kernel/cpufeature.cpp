/*
 * Sanitised ID registers: the boot CPU seeds one value per register;
 * every CPU that comes up later folds its own registers in, field by
 * field, keeping what is safe for all of them, and is compared with the
 * boot CPU.
 */
#define pr_fmt(fmt) "CPU features: " fmt

#include "cpufeature_internal.h"

#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <tovek/bsearch.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/printk.h>

static int search_cmp_ftr_reg(const void *key, const void *elt)
{
	u32 id = static_cast<u32>(reinterpret_cast<uintptr_t>(key));
	u32 entry_id = static_cast<const __ftr_reg_entry *>(elt)->sys_id;

	if (id < entry_id)
		return -1;
	return id > entry_id;
}

struct arm64_ftr_reg *get_arm64_ftr_reg_nowarn(u32 sys_id)
{
	auto *entry = static_cast<const __ftr_reg_entry *>(
		bsearch(reinterpret_cast<const void *>(static_cast<uintptr_t>(sys_id)), arm64_ftr_regs,
			arm64_ftr_regs_count, sizeof(arm64_ftr_regs[0]), search_cmp_ftr_reg));
	return entry ? entry->reg : nullptr;
}

struct arm64_ftr_reg *get_arm64_ftr_reg(u32 sys_id)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg_nowarn(sys_id);

	WARN_ON(!reg);
	return reg;
}

static u64 arm64_ftr_set_value(const struct arm64_ftr_bits *ftrp, u64 reg, s64 ftr_val)
{
	u64 mask = arm64_ftr_mask(ftrp);

	return (reg & ~mask) | ((static_cast<u64>(ftr_val) << ftrp->shift) & mask);
}

s64 arm64_ftr_safe_value(const struct arm64_ftr_bits *ftrp, s64 new_val, s64 cur)
{
	switch (ftrp->type) {
	case FTR_EXACT:
		return ftrp->safe_val;
	case FTR_LOWER_SAFE:
		return new_val < cur ? new_val : cur;
	case FTR_HIGHER_OR_ZERO_SAFE:
		if (!cur || !new_val)
			return 0;
		[[fallthrough]];
	case FTR_HIGHER_SAFE:
		return new_val > cur ? new_val : cur;
	}
	BUG();
}

void validate_ftr_regs(void)
{
	for (size_t i = 0; i < arm64_ftr_regs_count; i++) {
		const struct arm64_ftr_reg *reg = arm64_ftr_regs[i].reg;
		const struct arm64_ftr_bits *prev = nullptr;

		for (const struct arm64_ftr_bits *f = reg->ftr_bits; f->width; prev = f, f++) {
			WARN(f->shift + f->width > 64, "%s has invalid feature at shift %d\n", reg->name,
			     f->shift);
			WARN(prev && f->shift + f->width > prev->shift,
			     "%s has feature overlap at shift %d\n", reg->name, f->shift);
		}
		// The look-ups binary-search the table.
		BUG_ON(i && arm64_ftr_regs[i].sys_id < arm64_ftr_regs[i - 1].sys_id);
	}
}

void init_cpu_ftr_reg(u32 sys_id, u64 new_val)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg(sys_id);
	u64 val = 0, strict_mask = ~0ULL, valid_mask = 0, user_mask = 0;

	if (!reg)
		return;

	for (const struct arm64_ftr_bits *f = reg->ftr_bits; f->width; f++) {
		u64 mask = arm64_ftr_mask(f);

		val = arm64_ftr_set_value(f, val, arm64_ftr_value(f, new_val));
		valid_mask |= mask;
		if (!f->strict)
			strict_mask &= ~mask;
		if (f->visible)
			user_mask |= mask;
		else
			reg->user_val = arm64_ftr_set_value(f, reg->user_val, f->safe_val);
	}

	reg->sys_val = val & valid_mask;
	reg->strict_mask = strict_mask;
	reg->user_mask = user_mask;
}

static void update_cpu_ftr_reg(struct arm64_ftr_reg *reg, u64 new_val)
{
	for (const struct arm64_ftr_bits *f = reg->ftr_bits; f->width; f++) {
		s64 cur = arm64_ftr_value(f, reg->sys_val);
		s64 val = arm64_ftr_value(f, new_val);

		if (cur == val)
			continue;
		reg->sys_val = arm64_ftr_set_value(f, reg->sys_val, arm64_ftr_safe_value(f, val, cur));
	}
}

int check_update_ftr_reg(u32 sys_id, int cpu, u64 val, u64 boot)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg(sys_id);

	if (!reg)
		return 0;

	update_cpu_ftr_reg(reg, val);
	// Judged against the boot CPU, not the running sanitised value.
	if (!((boot ^ val) & reg->strict_mask))
		return 0;
	pr_warn("SANITY CHECK: Unexpected variation in %s. Boot CPU: %#016llx, CPU%d: %#016llx\n",
		reg->name, static_cast<unsigned long long>(boot), cpu,
		static_cast<unsigned long long>(val));
	return 1;
}

void relax_cpu_ftr_reg(u32 sys_id, int field)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg(sys_id);

	if (!reg)
		return;
	for (const struct arm64_ftr_bits *f = reg->ftr_bits; f->width; f++) {
		if (f->shift == field) {
			reg->strict_mask &= ~arm64_ftr_mask(f);
			return;
		}
	}
	WARN(1, "%s has no feature at shift %d\n", reg->name, field);
}

extern "C" u64 read_sanitised_ftr_reg(u32 id)
{
	struct arm64_ftr_reg *reg = get_arm64_ftr_reg(id);

	return reg ? reg->sys_val : 0;
}

/* ---------------------------------------------------------- boot CPU */

void seed_sanitised_regs(const struct cpuinfo_arm64 *info)
{
	init_cpu_ftr_reg(SYS_CTR_EL0, info->reg_ctr);
	init_cpu_ftr_reg(SYS_DCZID_EL0, info->reg_dczid);
	init_cpu_ftr_reg(SYS_CNTFRQ_EL0, info->reg_cntfrq);
	init_cpu_ftr_reg(SYS_ID_AA64DFR0_EL1, info->reg_id_aa64dfr0);
	init_cpu_ftr_reg(SYS_ID_AA64DFR1_EL1, info->reg_id_aa64dfr1);
	init_cpu_ftr_reg(SYS_ID_AA64ISAR0_EL1, info->reg_id_aa64isar0);
	init_cpu_ftr_reg(SYS_ID_AA64ISAR1_EL1, info->reg_id_aa64isar1);
	init_cpu_ftr_reg(SYS_ID_AA64ISAR2_EL1, info->reg_id_aa64isar2);
	init_cpu_ftr_reg(SYS_ID_AA64MMFR0_EL1, info->reg_id_aa64mmfr0);
	init_cpu_ftr_reg(SYS_ID_AA64MMFR1_EL1, info->reg_id_aa64mmfr1);
	init_cpu_ftr_reg(SYS_ID_AA64MMFR2_EL1, info->reg_id_aa64mmfr2);
	init_cpu_ftr_reg(SYS_ID_AA64PFR0_EL1, info->reg_id_aa64pfr0);
	init_cpu_ftr_reg(SYS_ID_AA64PFR1_EL1, info->reg_id_aa64pfr1);
	init_cpu_ftr_reg(SYS_ID_AA64ZFR0_EL1, info->reg_id_aa64zfr0);

	if (id_aa64pfr0_32bit_el0(info->reg_id_aa64pfr0)) {
		init_cpu_ftr_reg(SYS_ID_DFR0_EL1, info->reg_id_dfr0);
		init_cpu_ftr_reg(SYS_ID_DFR1_EL1, info->reg_id_dfr1);
		init_cpu_ftr_reg(SYS_ID_ISAR0_EL1, info->reg_id_isar0);
		init_cpu_ftr_reg(SYS_ID_ISAR1_EL1, info->reg_id_isar1);
		init_cpu_ftr_reg(SYS_ID_ISAR2_EL1, info->reg_id_isar2);
		init_cpu_ftr_reg(SYS_ID_ISAR3_EL1, info->reg_id_isar3);
		init_cpu_ftr_reg(SYS_ID_ISAR4_EL1, info->reg_id_isar4);
		init_cpu_ftr_reg(SYS_ID_ISAR5_EL1, info->reg_id_isar5);
		init_cpu_ftr_reg(SYS_ID_ISAR6_EL1, info->reg_id_isar6);
		init_cpu_ftr_reg(SYS_ID_MMFR0_EL1, info->reg_id_mmfr0);
		init_cpu_ftr_reg(SYS_ID_MMFR1_EL1, info->reg_id_mmfr1);
		init_cpu_ftr_reg(SYS_ID_MMFR2_EL1, info->reg_id_mmfr2);
		init_cpu_ftr_reg(SYS_ID_MMFR3_EL1, info->reg_id_mmfr3);
		init_cpu_ftr_reg(SYS_ID_MMFR4_EL1, info->reg_id_mmfr4);
		init_cpu_ftr_reg(SYS_ID_MMFR5_EL1, info->reg_id_mmfr5);
		init_cpu_ftr_reg(SYS_ID_PFR0_EL1, info->reg_id_pfr0);
		init_cpu_ftr_reg(SYS_ID_PFR1_EL1, info->reg_id_pfr1);
		init_cpu_ftr_reg(SYS_ID_PFR2_EL1, info->reg_id_pfr2);
		init_cpu_ftr_reg(SYS_MVFR0_EL1, info->reg_mvfr0);
		init_cpu_ftr_reg(SYS_MVFR1_EL1, info->reg_mvfr1);
		init_cpu_ftr_reg(SYS_MVFR2_EL1, info->reg_mvfr2);
	}

	if (id_aa64pfr0_sve(info->reg_id_aa64pfr0)) {
		init_cpu_ftr_reg(SYS_ZCR_EL1, info->reg_zcr);
		sve_init_vq_map();
	}
}

extern "C" void __init init_cpu_features(struct cpuinfo_arm64 *info)
{
	validate_ftr_regs();
	seed_sanitised_regs(info);
	init_cpu_capabilities();
}

/* ---------------------------------------------------- secondary CPUs */

static int update_32bit_cpu_features(int cpu, const struct cpuinfo_arm64 *info,
				     const struct cpuinfo_arm64 *boot)
{
	int taint = 0;
	u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);

	// Without AArch32 at EL1 these fields describe nothing the kernel uses.
	if (!id_aa64pfr0_32bit_el1(pfr0)) {
		relax_cpu_ftr_reg(SYS_ID_ISAR4_EL1, 12);	// SMC
		relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 24);	// Virt_frac
		relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 20);	// Sec_frac
		relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 12);	// Virtualization
		relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 4);	// Security
		relax_cpu_ftr_reg(SYS_ID_PFR1_EL1, 0);	// ProgMod
	}

	taint |= check_update_ftr_reg(SYS_ID_DFR0_EL1, cpu, info->reg_id_dfr0, boot->reg_id_dfr0);
	taint |= check_update_ftr_reg(SYS_ID_DFR1_EL1, cpu, info->reg_id_dfr1, boot->reg_id_dfr1);
	taint |= check_update_ftr_reg(SYS_ID_ISAR0_EL1, cpu, info->reg_id_isar0, boot->reg_id_isar0);
	taint |= check_update_ftr_reg(SYS_ID_ISAR1_EL1, cpu, info->reg_id_isar1, boot->reg_id_isar1);
	taint |= check_update_ftr_reg(SYS_ID_ISAR2_EL1, cpu, info->reg_id_isar2, boot->reg_id_isar2);
	taint |= check_update_ftr_reg(SYS_ID_ISAR3_EL1, cpu, info->reg_id_isar3, boot->reg_id_isar3);
	taint |= check_update_ftr_reg(SYS_ID_ISAR4_EL1, cpu, info->reg_id_isar4, boot->reg_id_isar4);
	taint |= check_update_ftr_reg(SYS_ID_ISAR5_EL1, cpu, info->reg_id_isar5, boot->reg_id_isar5);
	taint |= check_update_ftr_reg(SYS_ID_ISAR6_EL1, cpu, info->reg_id_isar6, boot->reg_id_isar6);
	taint |= check_update_ftr_reg(SYS_ID_MMFR0_EL1, cpu, info->reg_id_mmfr0, boot->reg_id_mmfr0);
	taint |= check_update_ftr_reg(SYS_ID_MMFR1_EL1, cpu, info->reg_id_mmfr1, boot->reg_id_mmfr1);
	taint |= check_update_ftr_reg(SYS_ID_MMFR2_EL1, cpu, info->reg_id_mmfr2, boot->reg_id_mmfr2);
	taint |= check_update_ftr_reg(SYS_ID_MMFR3_EL1, cpu, info->reg_id_mmfr3, boot->reg_id_mmfr3);
	taint |= check_update_ftr_reg(SYS_ID_MMFR4_EL1, cpu, info->reg_id_mmfr4, boot->reg_id_mmfr4);
	taint |= check_update_ftr_reg(SYS_ID_MMFR5_EL1, cpu, info->reg_id_mmfr5, boot->reg_id_mmfr5);
	taint |= check_update_ftr_reg(SYS_ID_PFR0_EL1, cpu, info->reg_id_pfr0, boot->reg_id_pfr0);
	taint |= check_update_ftr_reg(SYS_ID_PFR1_EL1, cpu, info->reg_id_pfr1, boot->reg_id_pfr1);
	taint |= check_update_ftr_reg(SYS_ID_PFR2_EL1, cpu, info->reg_id_pfr2, boot->reg_id_pfr2);
	taint |= check_update_ftr_reg(SYS_MVFR0_EL1, cpu, info->reg_mvfr0, boot->reg_mvfr0);
	taint |= check_update_ftr_reg(SYS_MVFR1_EL1, cpu, info->reg_mvfr1, boot->reg_mvfr1);
	taint |= check_update_ftr_reg(SYS_MVFR2_EL1, cpu, info->reg_mvfr2, boot->reg_mvfr2);
	return taint;
}

/* The summary line is printed once per boot, however many CPUs vary. */
bool cpu_feature_variation_reported;

extern "C" void update_cpu_features(int cpu, struct cpuinfo_arm64 *info, struct cpuinfo_arm64 *boot)
{
	int taint = 0;

	taint |= check_update_ftr_reg(SYS_CTR_EL0, cpu, info->reg_ctr, boot->reg_ctr);
	taint |= check_update_ftr_reg(SYS_DCZID_EL0, cpu, info->reg_dczid, boot->reg_dczid);
	taint |= check_update_ftr_reg(SYS_CNTFRQ_EL0, cpu, info->reg_cntfrq, boot->reg_cntfrq);
	taint |= check_update_ftr_reg(SYS_ID_AA64DFR0_EL1, cpu, info->reg_id_aa64dfr0,
				      boot->reg_id_aa64dfr0);
	taint |= check_update_ftr_reg(SYS_ID_AA64DFR1_EL1, cpu, info->reg_id_aa64dfr1,
				      boot->reg_id_aa64dfr1);
	taint |= check_update_ftr_reg(SYS_ID_AA64ISAR0_EL1, cpu, info->reg_id_aa64isar0,
				      boot->reg_id_aa64isar0);
	taint |= check_update_ftr_reg(SYS_ID_AA64ISAR1_EL1, cpu, info->reg_id_aa64isar1,
				      boot->reg_id_aa64isar1);
	taint |= check_update_ftr_reg(SYS_ID_AA64ISAR2_EL1, cpu, info->reg_id_aa64isar2,
				      boot->reg_id_aa64isar2);
	taint |= check_update_ftr_reg(SYS_ID_AA64MMFR0_EL1, cpu, info->reg_id_aa64mmfr0,
				      boot->reg_id_aa64mmfr0);
	taint |= check_update_ftr_reg(SYS_ID_AA64MMFR1_EL1, cpu, info->reg_id_aa64mmfr1,
				      boot->reg_id_aa64mmfr1);
	taint |= check_update_ftr_reg(SYS_ID_AA64MMFR2_EL1, cpu, info->reg_id_aa64mmfr2,
				      boot->reg_id_aa64mmfr2);
	taint |= check_update_ftr_reg(SYS_ID_AA64PFR0_EL1, cpu, info->reg_id_aa64pfr0,
				      boot->reg_id_aa64pfr0);
	taint |= check_update_ftr_reg(SYS_ID_AA64PFR1_EL1, cpu, info->reg_id_aa64pfr1,
				      boot->reg_id_aa64pfr1);
	taint |= check_update_ftr_reg(SYS_ID_AA64ZFR0_EL1, cpu, info->reg_id_aa64zfr0,
				      boot->reg_id_aa64zfr0);

	if (id_aa64pfr0_sve(info->reg_id_aa64pfr0)) {
		taint |= check_update_ftr_reg(SYS_ZCR_EL1, cpu, info->reg_zcr, boot->reg_zcr);
		// Only at boot, and while the sanitised ID_AA64PFR0_EL1 still shows SVE.
		if (id_aa64pfr0_sve(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1)) &&
		    !system_capabilities_finalized())
			sve_update_vq_map();
	}

	// The 32-bit registers matter only while every CPU so far runs AArch32 at EL0.
	if (id_aa64pfr0_32bit_el0(read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1)))
		taint |= update_32bit_cpu_features(cpu, info, boot);

	// A variation never stops the CPU: only capability conflicts do.
	if (taint) {
		if (!cpu_feature_variation_reported) {
			cpu_feature_variation_reported = true;
			pr_warn("Unsupported CPU feature variation detected.\n");
		}
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
	}
}

/* ---------------------------------------------------- live registers */

#define FTR_REG_LIVE(id, enc) \
	case id:              \
		return read_sysreg(enc)

static u64 read_id_reg_live(u32 sys_id)
{
	switch (sys_id) {
		FTR_REG_LIVE(SYS_ID_PFR0_EL1, s3_0_c0_c1_0);
		FTR_REG_LIVE(SYS_ID_PFR1_EL1, s3_0_c0_c1_1);
		FTR_REG_LIVE(SYS_ID_DFR0_EL1, s3_0_c0_c1_2);
		FTR_REG_LIVE(SYS_ID_MMFR0_EL1, s3_0_c0_c1_4);
		FTR_REG_LIVE(SYS_ID_MMFR1_EL1, s3_0_c0_c1_5);
		FTR_REG_LIVE(SYS_ID_MMFR2_EL1, s3_0_c0_c1_6);
		FTR_REG_LIVE(SYS_ID_MMFR3_EL1, s3_0_c0_c1_7);
		FTR_REG_LIVE(SYS_ID_ISAR0_EL1, s3_0_c0_c2_0);
		FTR_REG_LIVE(SYS_ID_ISAR1_EL1, s3_0_c0_c2_1);
		FTR_REG_LIVE(SYS_ID_ISAR2_EL1, s3_0_c0_c2_2);
		FTR_REG_LIVE(SYS_ID_ISAR3_EL1, s3_0_c0_c2_3);
		FTR_REG_LIVE(SYS_ID_ISAR4_EL1, s3_0_c0_c2_4);
		FTR_REG_LIVE(SYS_ID_ISAR5_EL1, s3_0_c0_c2_5);
		FTR_REG_LIVE(SYS_ID_MMFR4_EL1, s3_0_c0_c2_6);
		FTR_REG_LIVE(SYS_ID_ISAR6_EL1, s3_0_c0_c2_7);
		FTR_REG_LIVE(SYS_MVFR0_EL1, s3_0_c0_c3_0);
		FTR_REG_LIVE(SYS_MVFR1_EL1, s3_0_c0_c3_1);
		FTR_REG_LIVE(SYS_MVFR2_EL1, s3_0_c0_c3_2);
		FTR_REG_LIVE(SYS_ID_PFR2_EL1, s3_0_c0_c3_4);
		FTR_REG_LIVE(SYS_ID_DFR1_EL1, s3_0_c0_c3_5);
		FTR_REG_LIVE(SYS_ID_MMFR5_EL1, s3_0_c0_c3_6);
		FTR_REG_LIVE(SYS_ID_AA64PFR0_EL1, s3_0_c0_c4_0);
		FTR_REG_LIVE(SYS_ID_AA64PFR1_EL1, s3_0_c0_c4_1);
		FTR_REG_LIVE(SYS_ID_AA64ZFR0_EL1, s3_0_c0_c4_4);
		FTR_REG_LIVE(SYS_ID_AA64DFR0_EL1, s3_0_c0_c5_0);
		FTR_REG_LIVE(SYS_ID_AA64DFR1_EL1, s3_0_c0_c5_1);
		FTR_REG_LIVE(SYS_ID_AA64ISAR0_EL1, s3_0_c0_c6_0);
		FTR_REG_LIVE(SYS_ID_AA64ISAR1_EL1, s3_0_c0_c6_1);
		FTR_REG_LIVE(SYS_ID_AA64ISAR2_EL1, s3_0_c0_c6_2);
		FTR_REG_LIVE(SYS_ID_AA64MMFR0_EL1, s3_0_c0_c7_0);
		FTR_REG_LIVE(SYS_ID_AA64MMFR1_EL1, s3_0_c0_c7_1);
		FTR_REG_LIVE(SYS_ID_AA64MMFR2_EL1, s3_0_c0_c7_2);
		FTR_REG_LIVE(SYS_CTR_EL0, s3_3_c0_c0_1);
		FTR_REG_LIVE(SYS_DCZID_EL0, s3_3_c0_c0_7);
		FTR_REG_LIVE(SYS_CNTFRQ_EL0, s3_3_c14_c0_0);
	case SYS_ZCR_EL1:
		return read_zcr_features();
	}
	BUG();
}

extern "C" u64 __read_sysreg_by_encoding(u32 sys_id)
{
	if (cpuinfo_local_override) {
		// Only the table's registers are known, whichever CPU answers.
		BUG_ON(!get_arm64_ftr_reg_nowarn(sys_id));
		return cpuinfo_read_reg(cpuinfo_local_override, sys_id);
	}
	return read_id_reg_live(sys_id);
}

/* IDC is redundant when no cache level needs cleaning for I/D coherence. */
u64 effective_ctr(u64 ctr, u64 clidr)
{
	unsigned int loc = (clidr >> CLIDR_EL1_LOC_SHIFT) & CLIDR_EL1_LEVEL_MASK;
	unsigned int louis = (clidr >> CLIDR_EL1_LOUIS_SHIFT) & CLIDR_EL1_LEVEL_MASK;
	unsigned int louu = (clidr >> CLIDR_EL1_LOUU_SHIFT) & CLIDR_EL1_LEVEL_MASK;

	if (!loc || (!louis && !louu))
		ctr |= 1ULL << CTR_EL0_IDC_SHIFT;
	return ctr;
}

extern "C" u64 read_cpuid_effective_cachetype(void)
{
	if (cpuinfo_local_override)
		return cpuinfo_local_override->reg_ctr;
	return effective_ctr(read_sysreg(ctr_el0), read_sysreg(clidr_el1));
}
