/*
 * The CPU features the kernel acts on: how each is detected, on which
 * CPUs, and what turning it on means for the CPU that runs the step.
 */
#define pr_fmt(fmt) "CPU features: " fmt

#include "cpufeature_internal.h"

#include <asm/alternative.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/fpsimd.h>
#include <asm/cputype.h>
#include <asm/insn.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/init.h>
#include <tovek/kstrtox.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>

extern "C" {
/* CPUs with activity monitors. */
struct cpumask amu_cpus;
/* Pseudo-NMIs through GIC interrupt priorities, as the command line asks. */
bool enable_pseudo_nmi;
}

#define sysreg_clear_set(reg, clear, set)                               \
	do {                                                            \
		u64 __old = read_sysreg(reg);                           \
		u64 __new = (__old & ~static_cast<u64>(clear)) | (set); \
		if (__new != __old)                                     \
			write_sysreg(__new, reg);                       \
	} while (0)

static bool feature_matches(u64 reg, const struct arm64_cpu_capabilities *entry)
{
	s64 val = cpuid_feature_extract_field(reg, entry->field_pos, entry->sign);

	return val >= entry->min_field_value;
}

extern "C" bool has_cpuid_feature(const struct arm64_cpu_capabilities *entry, int scope)
{
	u64 val;

	if (scope == CAP_SCOPE_SYSTEM)
		val = read_sanitised_ftr_reg(entry->sys_reg);
	else
		val = __read_sysreg_by_encoding(entry->sys_reg);
	return feature_matches(val, entry);
}

/* ---------------------------------------------------- GIC and pseudo-NMI */

static bool gic_enable_sre(void)
{
	u64 val = read_sysreg(SYS_ICC_SRE_EL1);

	if (val & ICC_SRE_EL1_SRE)
		return true;
	write_sysreg(val | ICC_SRE_EL1_SRE, SYS_ICC_SRE_EL1);
	isb();
	// A higher exception level may keep the bit clear.
	return read_sysreg(SYS_ICC_SRE_EL1) & ICC_SRE_EL1_SRE;
}

static bool has_useable_gicv3_cpuif(const struct arm64_cpu_capabilities *entry, int scope)
{
	static bool disabled_reported;

	if (!has_cpuid_feature(entry, scope))
		return false;
	if (gic_enable_sre())
		return true;
	if (!disabled_reported) {
		disabled_reported = true;
		pr_warn("%s present but disabled by higher exception level\n", entry->desc);
	}
	return false;
}

static int __init early_enable_pseudo_nmi(char *p)
{
	// An unparsable value leaves the default.
	(void)kstrtobool(p, &enable_pseudo_nmi);
	return 0;
}
early_param("irqchip.gicv3_pseudo_nmi", early_enable_pseudo_nmi);

static bool can_use_gic_priorities(const struct arm64_cpu_capabilities *entry, int scope)
{
	return enable_pseudo_nmi && has_useable_gicv3_cpuif(entry, scope);
}

/* --------------------------------------------------------------- PAN */

/*
 * PENDING(uaccess): the user-access routines clearing PAN around each
 * access (asm/uaccess.h). Until they do, PAN set would make every
 * kernel access to user memory fault, so it is detected but left off.
 */
static constexpr bool uaccess_toggles_pan = false;

static void cpu_enable_pan(const struct arm64_cpu_capabilities *cap)
{
	// Enabling runs in process context under stop_machine, never from an interrupt.
	WARN_ON_ONCE(in_interrupt());
	if (!uaccess_toggles_pan)
		return;
	// Exceptions taken to EL1 then set PAN themselves.
	sysreg_clear_set(sctlr_el1, SCTLR_EL1_SPAN, 0);
	asm volatile(".inst 0xd500419f" : : : "memory");	// MSR PAN, #1
}

static bool cpufeature_pan_not_uao(const struct arm64_cpu_capabilities *entry, int scope)
{
	// Decided before PAN and UAO (higher numbers) are set: ask their tests.
	return __system_matches_cap(ARM64_FEAT_PAN) && !__system_matches_cap(ARM64_FEAT_UAO);
}

/* --------------------------------------------------------- CPU models */

static bool has_no_hw_prefetch(const struct arm64_cpu_capabilities *entry, int scope)
{
	return midr_is_cpu_model_range(read_cpuid_id(), MIDR_THUNDERX, MIDR_CPU_VAR_REV(0, 0),
				       MIDR_CPU_VAR_REV(1, MIDR_REVISION_MASK));
}

/* ------------------------------------------------------------------ VHE */

static bool runs_at_el2(const struct arm64_cpu_capabilities *entry, int scope)
{
	return read_sysreg(CurrentEL) == CurrentEL_EL2;
}

static void cpu_copy_el2regs(const struct arm64_cpu_capabilities *cap)
{
	// With the VHE alternatives in place the per-CPU offset is read from
	// TPIDR_EL2, which then already holds it.
	if (!alternative_is_applied(ARM64_FEAT_VHE))
		write_sysreg(read_sysreg(tpidr_el1), tpidr_el2);
}

/* -------------------------------------------------------------- FP/SIMD */

static bool has_no_fpsimd(const struct arm64_cpu_capabilities *entry, int scope)
{
	u64 pfr0 = read_sanitised_ftr_reg(SYS_ID_AA64PFR0_EL1);

	return cpuid_feature_extract_signed_field(pfr0, ID_AA64PFR0_EL1_FP_SHIFT) < 0;
}

/* ------------------------------------------------------------------ RAS */

static void cpu_clear_disr(const struct arm64_cpu_capabilities *cap)
{
	// A deferred SError that firmware left behind is not ours to report.
	write_sysreg(0, SYS_DISR_EL1);
}

/* ------------------------------------------------------------------ AMU */

static bool has_amu(const struct arm64_cpu_capabilities *entry, int scope)
{
	// A mix of CPUs with and without activity monitors is fine.
	return true;
}

static void cpu_amu_enable(const struct arm64_cpu_capabilities *cap)
{
	if (!has_cpuid_feature(cap, CAP_SCOPE_LOCAL))
		return;
	pr_info("detected CPU%d: Activity Monitors Unit (AMU)\n", static_cast<int>(smp_processor_id()));
	cpumask_set_cpu(smp_processor_id(), &amu_cpus);
}

/* --------------------------------------------------------------- caches */

static bool has_cache_idc(const struct arm64_cpu_capabilities *entry, int scope)
{
	u64 ctr;

	if (scope == CAP_SCOPE_SYSTEM)
		ctr = arm64_ftr_reg_ctrel0.sys_val;
	else
		ctr = read_cpuid_effective_cachetype();
	return ctr & (1ULL << CTR_EL0_IDC_SHIFT);
}

static void cpu_emulate_effective_ctr(const struct arm64_cpu_capabilities *cap)
{
	// EL0 reads of CTR_EL0 trap and are answered with the effective value.
	if (!(read_sysreg(ctr_el0) & (1ULL << CTR_EL0_IDC_SHIFT)))
		sysreg_clear_set(sctlr_el1, SCTLR_EL1_UCT, 0);
}

static bool has_cache_dic(const struct arm64_cpu_capabilities *entry, int scope)
{
	u64 ctr;

	if (scope == CAP_SCOPE_SYSTEM)
		ctr = arm64_ftr_reg_ctrel0.sys_val;
	else
		ctr = __read_sysreg_by_encoding(SYS_CTR_EL0);
	return ctr & (1ULL << CTR_EL0_DIC_SHIFT);
}

static void cpu_has_fwb(const struct arm64_cpu_capabilities *cap)
{
	u64 clidr = read_sysreg(clidr_el1);

	// Stage-2 write-back forcing relies on no level needing a clean to the PoU.
	WARN_ON(clidr & ((static_cast<u64>(CLIDR_EL1_LEVEL_MASK) << CLIDR_EL1_LOUU_SHIFT) |
			 (static_cast<u64>(CLIDR_EL1_LEVEL_MASK) << CLIDR_EL1_LOUIS_SHIFT)));
}

/* ---------------------------------------------------- hardware dirty bit */

static constexpr struct midr_range cpus_without_usable_dbm[] = {
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A55),
	MIDR_REV(MIDR_QCOM_KRYO_4XX_SILVER, 0xd, 0xe),
	{},
};

static bool cpu_can_use_dbm(const struct arm64_cpu_capabilities *cap)
{
	return !is_midr_in_range_list(read_cpuid_id(), cpus_without_usable_dbm) &&
	       has_cpuid_feature(cap, CAP_SCOPE_LOCAL);
}

static bool has_hw_dbm(const struct arm64_cpu_capabilities *cap, int scope)
{
	static bool detected;

	// Every CPU may take part; say so once, when the first one can.
	if (!detected && cpu_can_use_dbm(cap)) {
		detected = true;
		pr_info("detected: Hardware dirty bit management\n");
	}
	return true;
}

static void cpu_enable_hw_dbm(const struct arm64_cpu_capabilities *cap)
{
	if (!cpu_can_use_dbm(cap))
		return;
	sysreg_clear_set(tcr_el1, 0, TCR_HD);
	isb();
}

/* ----------------------------------------------------------------- SSBS */

static int ssbs_emulation_handler(struct pt_regs *regs, u32 instr)
{
	// User space has no business with this form: leave it undefined.
	if (user_mode(regs))
		return 1;
	if (instr & (1U << 8))
		regs->pstate |= PSR_SSBS_BIT;
	else
		regs->pstate &= ~static_cast<u64>(PSR_SSBS_BIT);
	arm64_skip_faulting_instruction(regs, AARCH64_INSN_SIZE);
	return 0;
}

static struct undef_hook ssbs_emulation_hook = {
	.node = {},
	.instr_mask = 0xfffffeff,
	.instr_val = 0xd503403f,	// MSR SSBS, #imm
	.pstate_mask = 0,
	.pstate_val = 0,
	.fn = ssbs_emulation_handler,
};

static void cpu_enable_ssbs(const struct arm64_cpu_capabilities *cap)
{
	static DEFINE_SPINLOCK(hook_lock);
	static bool undef_hook_registered;

	{
		spin_guard g(&hook_lock);
		if (!undef_hook_registered) {
			register_undef_hook(&ssbs_emulation_hook);
			undef_hook_registered = true;
		}
	}

	if (ssbd_state == ARM64_SSBD_FORCE_DISABLE) {
		// Exceptions then enter the kernel with speculative bypass allowed.
		sysreg_clear_set(sctlr_el1, 0, SCTLR_EL1_DSSBS);
		arm64_set_ssbd_mitigation(false);
	} else {
		arm64_set_ssbd_mitigation(true);
	}
}

/* ------------------------------------------------------------------ CnP */

static bool has_useable_cnp(const struct arm64_cpu_capabilities *entry, int scope)
{
	// A crash-dump kernel would share TLB entries with the crashed one;
	// this kernel never boots as one yet.
	if (cpus_have_cap(ARM64_WORKAROUND_CARMEL_CNP))
		return false;
	return has_cpuid_feature(entry, scope);
}

static void cpu_enable_cnp(const struct arm64_cpu_capabilities *cap)
{
	cpu_replace_ttbr1(swapper_pg_dir);
}

/* ----------------------------------------------------------------- E0PD */

static void cpu_enable_e0pd(const struct arm64_cpu_capabilities *cap)
{
	if (!this_cpu_has_cap(ARM64_FEAT_E0PD))
		return;
	sysreg_clear_set(tcr_el1, 0, TCR_E0PD1);
	isb();
}

/* ---------------------------------------------------------------- table */

#define CPUID_CAP(reg, field, min)                                                   \
	.sys_reg = (reg), .field_pos = (field), .min_field_value = (min), .hwcap_type = 0, \
	.sign = false, .hwcap = 0

extern "C" {
const struct arm64_cpu_capabilities arm64_features[] = {
	ARM64_CAP("GIC system register CPU interface", ARM64_FEAT_GIC_CPUIF_SYSREGS,
		  CAP_TYPE_STRICT_BOOT_CPU_FEATURE, has_useable_gicv3_cpuif, nullptr,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_GIC_SHIFT, 1)),
	ARM64_CAP("Privileged Access Never", ARM64_FEAT_PAN, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, cpu_enable_pan,
		  CPUID_CAP(SYS_ID_AA64MMFR1_EL1, ID_AA64MMFR1_EL1_PAN_SHIFT, 1)),
	ARM64_CAP("LSE atomic instructions", ARM64_FEAT_LSE_ATOMICS, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_ATOMIC_SHIFT, 2)),
	ARM64_CAP("Software prefetching using PRFM", ARM64_FEAT_NO_HW_PREFETCH,
		  CAP_TYPE_WEAK_LOCAL_CPU_FEATURE, has_no_hw_prefetch, nullptr),
	ARM64_CAP("User Access Override", ARM64_FEAT_UAO, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_UAO_SHIFT, 1)),
	ARM64_CAP(nullptr, ARM64_FEAT_PAN_NOT_UAO, CAP_TYPE_SYSTEM_FEATURE, cpufeature_pan_not_uao,
		  nullptr),
	ARM64_CAP("Virtualization Host Extensions", ARM64_FEAT_VHE,
		  CAP_TYPE_STRICT_BOOT_CPU_FEATURE, runs_at_el2, cpu_copy_el2regs),
	ARM64_CAP("32-bit EL0 Support", ARM64_FEAT_32BIT_EL0, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_EL0_SHIFT, ID_AA64PFR0_EL1_ELx_32BIT_64BIT)),
	ARM64_CAP("32-bit EL1 Support", ARM64_FEAT_32BIT_EL1, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_EL1_SHIFT, ID_AA64PFR0_EL1_ELx_32BIT_64BIT)),
	// Its ID field is CSV3: a CPU with it leaks no kernel data to EL0 by speculation.
	ARM64_CAP("Kernel page table isolation (KPTI)", ARM64_FEAT_KPTI, CAP_TYPE_LOCAL_CPU_ERRATUM,
		  unmap_kernel_at_el0, kpti_install_ng_mappings,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_CSV3_SHIFT, 1)),
	ARM64_CAP(nullptr, ARM64_FEAT_NO_FPSIMD, CAP_TYPE_LOCAL_CPU_ERRATUM, has_no_fpsimd,
		  nullptr),
	ARM64_CAP("Data cache clean to Point of Persistence", ARM64_FEAT_DCPOP,
		  CAP_TYPE_SYSTEM_FEATURE, has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_DPB_SHIFT, 1)),
	ARM64_CAP("Data cache clean to Point of Deep Persistence", ARM64_FEAT_DCPODP,
		  CAP_TYPE_SYSTEM_FEATURE, has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_DPB_SHIFT, 2)),
	ARM64_CAP("Scalable Vector Extension", ARM64_FEAT_SVE, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, sve_kernel_enable,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_SVE_SHIFT, 1)),
	ARM64_CAP("RAS Extension Support", ARM64_FEAT_RAS, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, cpu_clear_disr,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_RAS_SHIFT, 1)),
	ARM64_CAP(nullptr, ARM64_FEAT_AMU, CAP_TYPE_WEAK_LOCAL_CPU_FEATURE, has_amu, cpu_amu_enable,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_AMU_SHIFT, 1)),
	ARM64_CAP("Data cache clean to the PoU not required for I/D coherence",
		  ARM64_FEAT_CACHE_IDC, CAP_TYPE_SYSTEM_FEATURE, has_cache_idc,
		  cpu_emulate_effective_ctr),
	ARM64_CAP("Instruction cache invalidation not required for I/D coherence",
		  ARM64_FEAT_CACHE_DIC, CAP_TYPE_SYSTEM_FEATURE, has_cache_dic, nullptr),
	ARM64_CAP("Stage-2 Force Write-Back", ARM64_FEAT_STAGE2_FWB, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, cpu_has_fwb,
		  CPUID_CAP(SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_FWB_SHIFT, 1)),
	ARM64_CAP("ARMv8.4 Translation Table Level", ARM64_FEAT_TTL, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_TTL_SHIFT, 1)),
	ARM64_CAP("TLB range maintenance instructions", ARM64_FEAT_TLB_RANGE,
		  CAP_TYPE_SYSTEM_FEATURE, has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_TLB_SHIFT, 2)),
	ARM64_CAP(nullptr, ARM64_FEAT_HW_DBM, CAP_TYPE_WEAK_LOCAL_CPU_FEATURE, has_hw_dbm,
		  cpu_enable_hw_dbm,
		  CPUID_CAP(SYS_ID_AA64MMFR1_EL1, ID_AA64MMFR1_EL1_HAFDBS_SHIFT, ID_AA64MMFR1_EL1_HAFDBS_DBS)),
	ARM64_CAP("CRC32 instructions", ARM64_FEAT_CRC32, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_CRC32_SHIFT, 1)),
	ARM64_CAP("Speculative Store Bypassing Safe (SSBS)", ARM64_FEAT_SSBS,
		  CAP_TYPE_SYSTEM_FEATURE, has_cpuid_feature, cpu_enable_ssbs,
		  CPUID_CAP(SYS_ID_AA64PFR1_EL1, ID_AA64PFR1_EL1_SSBS_SHIFT, 1)),
	ARM64_CAP("Common not Private translations", ARM64_FEAT_CNP, CAP_TYPE_SYSTEM_FEATURE,
		  has_useable_cnp, cpu_enable_cnp,
		  CPUID_CAP(SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_CNP_SHIFT, 1)),
	ARM64_CAP("Speculation barrier (SB)", ARM64_FEAT_SB, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR1_EL1, ID_AA64ISAR1_EL1_SB_SHIFT, 1)),
	ARM64_CAP("IRQ priority masking", ARM64_FEAT_IRQ_PRIO_MASKING,
		  CAP_TYPE_STRICT_BOOT_CPU_FEATURE, can_use_gic_priorities, nullptr,
		  CPUID_CAP(SYS_ID_AA64PFR0_EL1, ID_AA64PFR0_EL1_GIC_SHIFT, 1)),
	ARM64_CAP("E0PD", ARM64_FEAT_E0PD, CAP_TYPE_SYSTEM_FEATURE, has_cpuid_feature,
		  cpu_enable_e0pd, CPUID_CAP(SYS_ID_AA64MMFR2_EL1, ID_AA64MMFR2_EL1_E0PD_SHIFT, 1)),
	ARM64_CAP("Random Number Generator", ARM64_FEAT_RNG, CAP_TYPE_SYSTEM_FEATURE,
		  has_cpuid_feature, nullptr,
		  CPUID_CAP(SYS_ID_AA64ISAR0_EL1, ID_AA64ISAR0_EL1_RNDR_SHIFT, 1)),
	{},
};
}

static_assert(ARRAY_SIZE(arm64_features) == 29 + 1);
