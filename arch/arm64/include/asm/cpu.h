/*
 * Per-CPU snapshots of the identification registers, taken once as each
 * CPU starts; the feature code folds them into the sanitised values.
 */
#pragma once

#include <tovek/percpu.h>
#include <tovek/types.h>

/*
 * PENDING(sysfs): the CPU device and its "regs" kobject (the driver core's CPU
 * devices and the sysfs identification files).
 */
struct cpuinfo_arm64 {
	u32 reg_ctr;	// effective: IDC set when CLIDR_EL1 makes it redundant
	u32 reg_cntfrq;
	u32 reg_dczid;
	u32 reg_midr;
	u32 reg_revidr;

	u64 reg_id_aa64dfr0;
	u64 reg_id_aa64dfr1;
	u64 reg_id_aa64isar0;
	u64 reg_id_aa64isar1;
	u64 reg_id_aa64isar2;
	u64 reg_id_aa64mmfr0;
	u64 reg_id_aa64mmfr1;
	u64 reg_id_aa64mmfr2;
	u64 reg_id_aa64pfr0;
	u64 reg_id_aa64pfr1;
	u64 reg_id_aa64zfr0;

	// Only when the CPU has AArch32 at EL0.
	u32 reg_id_dfr0;
	u32 reg_id_dfr1;
	u32 reg_id_isar0;
	u32 reg_id_isar1;
	u32 reg_id_isar2;
	u32 reg_id_isar3;
	u32 reg_id_isar4;
	u32 reg_id_isar5;
	u32 reg_id_isar6;
	u32 reg_id_mmfr0;
	u32 reg_id_mmfr1;
	u32 reg_id_mmfr2;
	u32 reg_id_mmfr3;
	u32 reg_id_mmfr4;
	u32 reg_id_mmfr5;
	u32 reg_id_pfr0;
	u32 reg_id_pfr1;
	u32 reg_id_pfr2;
	u32 reg_mvfr0;
	u32 reg_mvfr1;
	u32 reg_mvfr2;

	// Only when the CPU has SVE: the vector-length information.
	u64 reg_zcr;
};

DECLARE_PER_CPU(struct cpuinfo_arm64, cpu_data);

extern "C" {
extern struct cpuinfo_arm64 boot_cpu_data;

/* Boot CPU: its snapshot, the copy in boot_cpu_data, then the features. */
void cpuinfo_store_boot_cpu(void);
/* Each secondary: its snapshot folded into the system's values. */
void cpuinfo_store_cpu(void);
/* Reads the calling CPU's registers into info. */
void __cpuinfo_store_cpu(struct cpuinfo_arm64 *info);

/*
 * Test seam: while set, the feature code's reads of "this CPU" (its ID
 * registers, MIDR, REVIDR, effective CTR) answer from this snapshot, so
 * a test can stand in any CPU for the one it runs on.
 */
extern const struct cpuinfo_arm64 *cpuinfo_local_override;
}

/* The register of a snapshot by its identifier; 0 for one it does not hold. */
u64 cpuinfo_read_reg(const struct cpuinfo_arm64 *info, u32 sys_id);
