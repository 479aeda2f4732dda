/*
 * Shared by the CPU-feature files: the register table, the field
 * operations behind it, and the ELF hwcap tables.
 */
#pragma once

#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <tovek/types.h>

/* One register of the table, keyed by its identifier. */
struct __ftr_reg_entry {
	u32 sys_id;
	struct arm64_ftr_reg *reg;
};

/* Sorted by ascending sys_id: the look-ups search it. */
extern const struct __ftr_reg_entry arm64_ftr_regs[];
extern const size_t arm64_ftr_regs_count;

/* NULL, after a warning, for a register outside the table. */
struct arm64_ftr_reg *get_arm64_ftr_reg(u32 sys_id);
/* The same without the warning: for ids that user space chooses. */
struct arm64_ftr_reg *get_arm64_ftr_reg_nowarn(u32 sys_id);

void init_cpu_ftr_reg(u32 sys_id, u64 new_val);
/* 1 when the CPU's value differs from the boot CPU's in a strict field. */
int check_update_ftr_reg(u32 sys_id, int cpu, u64 val, u64 boot);
void relax_cpu_ftr_reg(u32 sys_id, int field);
/* Set once the "Unsupported CPU feature variation" summary has been printed. */
extern bool cpu_feature_variation_reported;
s64 arm64_ftr_safe_value(const struct arm64_ftr_bits *ftrp, s64 new_val, s64 cur);

/* CTR_EL0 with IDC set when CLIDR_EL1 shows no level to clean for I/D coherence. */
u64 effective_ctr(u64 ctr, u64 clidr);

/* Warns about fields out of range or overlapping; stops on an unsorted table. */
void validate_ftr_regs(void);

/* Seeds every register from the boot CPU's snapshot (the 32-bit ones with AArch32 at EL0). */
void seed_sanitised_regs(const struct cpuinfo_arm64 *info);

/* Capability detection on the boot CPU (the second half of init_cpu_features). */
void init_cpu_capabilities(void);

/* ELF hwcaps: end with an entry whose matches is NULL. */
extern const struct arm64_cpu_capabilities arm64_elf_hwcaps[];
extern const struct arm64_cpu_capabilities compat_elf_hwcaps[];
void setup_elf_hwcaps(const struct arm64_cpu_capabilities *hwcaps);

