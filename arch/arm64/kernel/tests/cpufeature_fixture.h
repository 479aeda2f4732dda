/*
 * Test support for the CPU-feature code: synthetic CPUs stand in for the
 * one the test runs on, and everything a test changes in the system's
 * feature state is put back when its scope ends.
 */
#pragma once

#include "../cpufeature_internal.h"

#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/hwcap.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

/* While in scope, "this CPU" of the feature code is the snapshot. */
struct local_cpu_as {
	explicit local_cpu_as(const struct cpuinfo_arm64 *info) : prev_(cpuinfo_local_override)
	{
		cpuinfo_local_override = info;
	}
	~local_cpu_as() { cpuinfo_local_override = prev_; }
	local_cpu_as(const local_cpu_as &) = delete;
	local_cpu_as &operator=(const local_cpu_as &) = delete;

private:
	const struct cpuinfo_arm64 *prev_;
};

/*
 * The sanitised registers, the capability bitmaps, table and keys, the
 * hwcaps and the taint mask, saved on entry and restored on exit. With
 * empty_caps the test starts from no capabilities and no entries, so it
 * can install a table of its own. Tests switch keys only of numbers
 * without an entry in this build (no code tests those), and never the
 * "capabilities are final" key, which every hot-path test reads.
 */
struct cpufeature_state_saver {
	explicit cpufeature_state_saver(bool empty_caps = false)
	{
		for (size_t i = 0; i < arm64_ftr_regs_count; i++)
			regs_[i] = *arm64_ftr_regs[i].reg;
		memcpy(hwcaps_, cpu_hwcaps, sizeof(hwcaps_));
		memcpy(boot_caps_, boot_capabilities, sizeof(boot_caps_));
		memcpy(ptrs_, cpu_hwcaps_ptrs, sizeof(ptrs_));
		for (unsigned int i = 0; i < ARM64_NCAPS; i++)
			keys_[i] = cpu_hwcap_key_enabled(i);
		elf_hwcap_ = elf_hwcap;
		taint_ = tainted_mask;
		if (empty_caps) {
			memset(cpu_hwcaps, 0, sizeof(hwcaps_));
			memset(boot_capabilities, 0, sizeof(boot_caps_));
			memset(cpu_hwcaps_ptrs, 0, sizeof(ptrs_));
		}
	}
	~cpufeature_state_saver()
	{
		for (size_t i = 0; i < arm64_ftr_regs_count; i++)
			*arm64_ftr_regs[i].reg = regs_[i];
		memcpy(cpu_hwcaps, hwcaps_, sizeof(hwcaps_));
		memcpy(boot_capabilities, boot_caps_, sizeof(boot_caps_));
		memcpy(cpu_hwcaps_ptrs, ptrs_, sizeof(ptrs_));
		for (unsigned int i = 0; i < ARM64_NCAPS; i++) {
			if (keys_[i] == cpu_hwcap_key_enabled(i))
				continue;
			if (keys_[i])
				static_branch_enable(&cpu_hwcap_keys[i]);
			else
				static_branch_disable(&cpu_hwcap_keys[i]);
		}
		elf_hwcap = elf_hwcap_;
		tainted_mask = taint_;
	}
	cpufeature_state_saver(const cpufeature_state_saver &) = delete;
	cpufeature_state_saver &operator=(const cpufeature_state_saver &) = delete;

private:
	struct arm64_ftr_reg regs_[36];
	unsigned long hwcaps_[BITS_TO_LONGS(ARM64_NCAPS)];
	unsigned long boot_caps_[BITS_TO_LONGS(ARM64_NCAPS)];
	const struct arm64_cpu_capabilities *ptrs_[ARM64_NCAPS];
	bool keys_[ARM64_NCAPS];
	u64 elf_hwcap_;
	unsigned long taint_;
};

/*
 * A plain ARMv8.0 CPU with AArch32 at EL0 and EL1 and a PIPT
 * instruction cache: a base to change one field of at a time.
 */
static inline struct cpuinfo_arm64 synthetic_cpu(void)
{
	struct cpuinfo_arm64 info;

	memset(&info, 0, sizeof(info));
	info.reg_midr = 0x411fd070;		// Cortex-A57 r1p0
	info.reg_ctr = 0x8444c004;		// PIPT, 64-byte lines
	info.reg_dczid = 0x4;
	info.reg_cntfrq = 62500000;
	info.reg_id_aa64pfr0 = 0x22;		// EL0 and EL1 with AArch32, FP and AdvSIMD
	info.reg_id_aa64isar0 = 0x11120;	// AES 2, SHA1, SHA2, CRC32
	info.reg_id_aa64mmfr0 = 0x1124;		// 48-bit PA, 16-bit ASID, 4K and 64K pages
	info.reg_id_aa64dfr0 = 0x10305106;	// DebugVer 6
	info.reg_id_pfr0 = 0x131;
	info.reg_id_pfr1 = 0x11011;
	info.reg_id_isar5 = 0x11121;
	return info;
}

/* Writes one register of a snapshot; false for one the tests do not use. */
static inline bool set_snapshot_reg(struct cpuinfo_arm64 *info, u32 sys_id, u64 val)
{
	switch (sys_id) {
	case SYS_MIDR_EL1: info->reg_midr = static_cast<u32>(val); return true;
	case SYS_CTR_EL0: info->reg_ctr = static_cast<u32>(val); return true;
	case SYS_ID_AA64DFR0_EL1: info->reg_id_aa64dfr0 = val; return true;
	case SYS_ID_AA64ISAR0_EL1: info->reg_id_aa64isar0 = val; return true;
	case SYS_ID_AA64ISAR1_EL1: info->reg_id_aa64isar1 = val; return true;
	case SYS_ID_AA64MMFR1_EL1: info->reg_id_aa64mmfr1 = val; return true;
	case SYS_ID_AA64MMFR2_EL1: info->reg_id_aa64mmfr2 = val; return true;
	case SYS_ID_AA64PFR0_EL1: info->reg_id_aa64pfr0 = val; return true;
	case SYS_ID_AA64PFR1_EL1: info->reg_id_aa64pfr1 = val; return true;
	case SYS_ID_AA64ZFR0_EL1: info->reg_id_aa64zfr0 = val; return true;
	case SYS_ID_ISAR5_EL1: info->reg_id_isar5 = static_cast<u32>(val); return true;
	case SYS_ID_PFR1_EL1: info->reg_id_pfr1 = static_cast<u32>(val); return true;
	}
	return false;
}

/* The field at shift (width 4 unless given) of the sanitised register. */
static inline u64 sanitised_field(u32 sys_id, unsigned int shift, unsigned int width = 4)
{
	return cpuid_feature_extract_unsigned_field_width(read_sanitised_ftr_reg(sys_id), shift, width);
}

static inline u64 with_field(u64 reg, unsigned int shift, u64 val, unsigned int width = 4)
{
	u64 mask = (~0ULL >> (64 - width)) << shift;

	return (reg & ~mask) | ((val << shift) & mask);
}
