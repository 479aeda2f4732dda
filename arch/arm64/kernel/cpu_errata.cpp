/*
 * CPU errata and speculative-execution mitigations as capabilities: for
 * each, the CPU models and revisions it applies to and what a CPU that
 * has it does when the capability is turned on. The workarounds
 * themselves live in the code each erratum concerns (entry code, TLB and
 * cache maintenance, the hypervisor), patched in by the capability.
 */
#include "cpu_errata.h"

#include <asm/boot.h>
#include <asm/cpu.h>
#include <asm/cpufeature.h>
#include <asm/setup.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>

static void clear_sctlr_el1_bits(u64 bits)
{
	u64 old = read_sysreg(sctlr_el1);

	if (old & bits)
		write_sysreg(old & ~bits, sctlr_el1);
}

static bool is_kernel_in_hyp_mode(void)
{
	return read_sysreg(CurrentEL) == CurrentEL_EL2;
}

/* ------------------------------------------------------------ matchers */

extern "C" bool is_affected_midr_range(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);
	u32 midr = read_cpuid_id();

	if (!is_midr_in_range(midr, &entry->midr_range))
		return false;

	u32 rv = midr & MIDR_VARIANT_REVISION_MASK;
	u32 revidr = read_cpuid_revidr();
	// A zero mask ends the list: r0p0 is a revision like any other.
	for (const struct arm64_midr_revidr *fix = entry->fixed_revs; fix && fix->revidr_mask; fix++)
		if (rv == fix->midr_rv && (revidr & fix->revidr_mask))
			return false;
	return true;
}

extern "C" bool is_affected_midr_range_list(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);
	return is_midr_in_range_list(read_cpuid_id(), entry->midr_range_list);
}

/* Implementer Qualcomm, architecture "see ID registers", part 0x2xx. */
static constexpr u32 MIDR_QCOM_KRYO = MIDR_CPU_MODEL(ARM_CPU_IMP_QCOM, 0x200);
static constexpr u32 KRYO_MODEL_MASK =
	MIDR_IMPLEMENTOR_MASK | (0xf00U << MIDR_PARTNUM_SHIFT) | MIDR_ARCHITECTURE_MASK;
static_assert(KRYO_MODEL_MASK == 0xff0ff000 && MIDR_QCOM_KRYO == 0x510f2000);

extern "C" bool is_kryo_midr(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);
	return (read_cpuid_id() & KRYO_MODEL_MASK) == MIDR_QCOM_KRYO;
}

extern "C" bool cpucap_multi_entry_cap_matches(const struct arm64_cpu_capabilities *entry, int scope)
{
	for (const struct arm64_cpu_capabilities *caps = entry->match_list; caps->matches; caps++)
		if (caps->matches(caps, scope))
			return true;
	return false;
}

/*
 * A CPU whose CTR_EL0 user space would see differently from the others.
 * The effective value counts too: a CPU that only lacks IDC because its
 * cache levels make it redundant is consistent already.
 */
static bool has_mismatched_cache_type(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);
	u64 mask = arm64_ftr_reg_ctrel0.strict_mask;
	u64 sys = arm64_ftr_reg_ctrel0.sys_val & mask;
	u64 ctr_raw = __read_sysreg_by_encoding(SYS_CTR_EL0) & mask;
	u64 ctr_real = read_cpuid_effective_cachetype() & mask;

	return ctr_real != sys && ctr_raw != sys;
}

/* EL0 reads of CTR_EL0 then trap and are answered with the sanitised value. */
static void cpu_enable_trap_ctr_access(const struct arm64_cpu_capabilities *cap)
{
	u64 mask = arm64_ftr_reg_ctrel0.strict_mask;
	bool mismatched = (__read_sysreg_by_encoding(SYS_CTR_EL0) & mask) !=
			  (arm64_ftr_reg_ctrel0.sys_val & mask);

	if (mismatched || cap->capability == ARM64_WORKAROUND_1542419)
		clear_sctlr_el1_bits(SCTLR_EL1_UCT);
}

/* EL0 cache maintenance then traps and is done by the kernel. */
static void cpu_enable_cache_maint_trap(const struct arm64_cpu_capabilities *cap)
{
	clear_sctlr_el1_bits(SCTLR_EL1_UCI);
}

static bool has_cortex_a76_erratum_1463225(const struct arm64_cpu_capabilities *entry, int scope)
{
	return is_affected_midr_range_list(entry, scope) && is_kernel_in_hyp_mode();
}

/* Only a host of guests needs it, and only on SMT parts. */
static bool needs_tx2_tvm_workaround(const struct arm64_cpu_capabilities *entry, int scope)
{
	if (!is_affected_midr_range_list(entry, scope) || !is_hyp_mode_available())
		return false;

	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (cpu_logical_map(cpu) & 0xff)	// affinity level 0: a thread number
			return true;
	return false;
}

static bool has_neoverse_n1_erratum_1542419(const struct arm64_cpu_capabilities *entry, int scope)
{
	WARN_ON(scope != CAP_SCOPE_LOCAL);
	const struct midr_range n1 = MIDR_ALL_VERSIONS(MIDR_NEOVERSE_N1);
	bool has_dic = __read_sysreg_by_encoding(SYS_CTR_EL0) & (1ULL << CTR_EL0_DIC_SHIFT);

	return is_midr_in_range(read_cpuid_id(), &n1) && has_dic;
}

/* ------------------------------------------------------- entry forms */

/* Every erratum is local: each CPU is matched by its own model. */
#define ERRATUM(description, cap, match, enable, ...) \
	ARM64_CAP(description, cap, CAP_TYPE_LOCAL_CPU_ERRATUM, match, enable, __VA_ARGS__)

/* One model range, nothing to enable; the revisions that fixed it may follow (.fixed_revs). */
#define MIDR_ERRATUM(description, cap, range, ...) \
	ERRATUM(description, cap, is_affected_midr_range, nullptr, .midr_range = range, __VA_ARGS__)

/* A list of model ranges, read by match. */
#define MIDR_LIST_ERRATUM(description, cap, match, enable, list) \
	ERRATUM(description, cap, match, enable, .midr_range_list = (list))

/* Matched by any of the sub-entries of list. */
#define MULTI_ERRATUM(description, cap, list) \
	ERRATUM(description, cap, cpucap_multi_entry_cap_matches, nullptr, .match_list = (list))

/* --------------------------------------------------------- model lists */

static const struct midr_range workaround_clean_cache[] = {
	MIDR_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 2),	// 826319, 827319, 824069
	MIDR_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 1),	// 819472
	{},
};

static const struct arm64_midr_revidr cortex_a53_843419_fixed[] = {
	{ MIDR_CPU_VAR_REV(0, 4), 1U << 8 },
	{},
};

static const struct arm64_cpu_capabilities erratum_843419_list[] = {
	MIDR_ERRATUM(nullptr, ARM64_WORKAROUND_843419, MIDR_RANGE(MIDR_CORTEX_A53, 0, 0, 0, 4),
		     .fixed_revs = cortex_a53_843419_fixed),
	MIDR_ERRATUM(nullptr, ARM64_WORKAROUND_843419, MIDR_REV(MIDR_BRAHMA_B53, 0, 0)),
	{},
};

const struct midr_range cavium_erratum_27456_cpus[] = {
	MIDR_RANGE(MIDR_THUNDERX, 0, 0, 1, 1),
	MIDR_REV(MIDR_THUNDERX_81XX, 0, 0),
	{},
};

static const struct midr_range cavium_erratum_30115_cpus[] = {
	MIDR_RANGE(MIDR_THUNDERX, 0, 0, 1, 2),
	MIDR_REV_RANGE(MIDR_THUNDERX_81XX, 0, 0, 2),
	MIDR_REV(MIDR_THUNDERX_83XX, 0, 0),
	{},
};

static const struct arm64_cpu_capabilities qcom_erratum_1003_list[] = {
	MIDR_ERRATUM(nullptr, ARM64_WORKAROUND_QCOM_FALKOR_E1003,
		     MIDR_REV(MIDR_QCOM_FALKOR_V1, 0, 0)),
	ERRATUM(nullptr, ARM64_WORKAROUND_QCOM_FALKOR_E1003, is_kryo_midr, nullptr),
	{},
};

#define ARM_ALL(part) MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(ARM_CPU_IMP_ARM, part))

static const struct midr_range broken_tlbi_cpus[] = {
	MIDR_RANGE(MIDR_CORTEX_A76, 0, 0, 3, 0),
	ARM_ALL(0xd90), ARM_ALL(0xd8c), ARM_ALL(0xd0b), ARM_ALL(0xd0e), ARM_ALL(0xd0d),
	ARM_ALL(0xd41), ARM_ALL(0xd42), ARM_ALL(0xd4b), ARM_ALL(0xd47), ARM_ALL(0xd44),
	ARM_ALL(0xd4c), ARM_ALL(0xd48), ARM_ALL(0xd4e), ARM_ALL(0xd82), ARM_ALL(0xd85),
	ARM_ALL(0xd0c), ARM_ALL(0xd49), ARM_ALL(0xd40), ARM_ALL(0xd4f), ARM_ALL(0xd84),
	ARM_ALL(0xd83),
	MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(ARM_CPU_IMP_NVIDIA, 0x010)),
	MIDR_ALL_VERSIONS(MIDR_CPU_MODEL(0x6d, 0xd49)),
	{},
};

static const struct arm64_cpu_capabilities broken_tlbi_list[] = {
	MIDR_ERRATUM(nullptr, ARM64_WORKAROUND_REPEAT_TLBI,
		     MIDR_REV(MIDR_QCOM_FALKOR_V1, 0, 0)),
	ERRATUM(nullptr, ARM64_WORKAROUND_REPEAT_TLBI, is_kryo_midr, nullptr),
	MIDR_LIST_ERRATUM(nullptr, ARM64_WORKAROUND_REPEAT_TLBI, is_affected_midr_range_list, nullptr,
			  broken_tlbi_cpus),
	{},
};

static const struct midr_range el2_vector_hardening_cpus[] = {
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A57),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
	{},
};

/* Models that never bypass a store speculatively. */
static const struct midr_range arm64_ssb_cpus[] = {
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A35),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A53),
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A55),
	MIDR_ALL_VERSIONS(MIDR_BRAHMA_B53),
	MIDR_ALL_VERSIONS(MIDR_QCOM_KRYO_3XX_SILVER),
	MIDR_ALL_VERSIONS(MIDR_QCOM_KRYO_4XX_SILVER),
	{},
};

static const struct midr_range erratum_speculative_at_cpus[] = {
	MIDR_RANGE(MIDR_CORTEX_A76, 0, 0, 2, 0),	// 1165522
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A57),		// 1319367
	MIDR_ALL_VERSIONS(MIDR_CORTEX_A72),
	MIDR_RANGE(MIDR_CORTEX_A55, 0, 0, 2, 0),	// 1530923
	MIDR_REV(MIDR_QCOM_KRYO_4XX_SILVER, 0xd, 0xe),
	{},
};

static const struct midr_range erratum_1463225_cpus[] = {
	MIDR_RANGE(MIDR_CORTEX_A76, 0, 0, 3, 1),
	MIDR_RANGE(MIDR_QCOM_KRYO_4XX_GOLD, 0xc, 0xe, 0xf, 0xf),
	{},
};

static const struct midr_range tx2_family_cpus[] = {
	MIDR_ALL_VERSIONS(MIDR_BRCM_VULCAN),
	MIDR_ALL_VERSIONS(MIDR_CAVIUM_THUNDERX2),
	{},
};

/* --------------------------------------------------------------- table */

extern "C" {
const struct arm64_cpu_capabilities arm64_errata[] = {
	MIDR_LIST_ERRATUM("ARM errata 826319, 827319, 824069, or 819472",
			  ARM64_WORKAROUND_CLEAN_CACHE, is_affected_midr_range_list,
			  cpu_enable_cache_maint_trap, workaround_clean_cache),
	MIDR_ERRATUM("ARM erratum 832075", ARM64_WORKAROUND_832075,
		     MIDR_RANGE(MIDR_CORTEX_A57, 0, 0, 1, 2)),
	MIDR_ERRATUM("ARM erratum 834220", ARM64_WORKAROUND_834220,
		     MIDR_RANGE(MIDR_CORTEX_A57, 0, 0, 1, 2)),
	MULTI_ERRATUM("ARM erratum 843419", ARM64_WORKAROUND_843419, erratum_843419_list),
	MIDR_ERRATUM("Cavium erratum 23154", ARM64_WORKAROUND_CAVIUM_23154,
		     MIDR_REV_RANGE(MIDR_THUNDERX, 0, 0, 1)),
	MIDR_LIST_ERRATUM("Cavium erratum 27456", ARM64_WORKAROUND_CAVIUM_27456,
			  is_affected_midr_range_list, nullptr, cavium_erratum_27456_cpus),
	MIDR_LIST_ERRATUM("Cavium erratum 30115", ARM64_WORKAROUND_CAVIUM_30115,
			  is_affected_midr_range_list, nullptr, cavium_erratum_30115_cpus),
	ERRATUM("Mismatched cache type (CTR_EL0)", ARM64_WORKAROUND_MISMATCHED_CTR,
		has_mismatched_cache_type, cpu_enable_trap_ctr_access),
	MULTI_ERRATUM("Qualcomm Technologies Falkor/Kryo erratum 1003",
		      ARM64_WORKAROUND_QCOM_FALKOR_E1003, qcom_erratum_1003_list),
	MULTI_ERRATUM("Broken broadcast TLBI completion", ARM64_WORKAROUND_REPEAT_TLBI,
		      broken_tlbi_list),
	MIDR_ERRATUM("ARM erratum 858921", ARM64_WORKAROUND_858921,
		     MIDR_ALL_VERSIONS(MIDR_CORTEX_A73)),
	ERRATUM("Branch predictor hardening", ARM64_WORKAROUND_BP_HARDENING, check_branch_predictor,
		cpu_enable_branch_predictor_hardening),
	MIDR_LIST_ERRATUM("EL2 vector hardening", ARM64_WORKAROUND_EL2_VECTORS,
			  is_affected_midr_range_list, nullptr, el2_vector_hardening_cpus),
	MIDR_LIST_ERRATUM("Speculative Store Bypass Disable", ARM64_WORKAROUND_SSBD,
			  has_ssbd_mitigation, cpu_enable_ssbd_mitigation, arm64_ssb_cpus),
	MIDR_LIST_ERRATUM("ARM errata 1165522, 1319367 or 1530923",
			  ARM64_WORKAROUND_SPECULATIVE_AT, is_affected_midr_range_list, nullptr,
			  erratum_speculative_at_cpus),
	ERRATUM("Spectre-BHB", ARM64_WORKAROUND_SPECTRE_BHB, is_spectre_bhb_affected,
		spectre_bhb_enable_mitigation),
	MIDR_LIST_ERRATUM("ARM erratum 1463225", ARM64_WORKAROUND_1463225,
			  has_cortex_a76_erratum_1463225, nullptr, erratum_1463225_cpus),
	MIDR_LIST_ERRATUM("Cavium ThunderX2 erratum 219 (KVM guest sysreg trapping)",
			  ARM64_WORKAROUND_TX2_219_TVM, needs_tx2_tvm_workaround, nullptr,
			  tx2_family_cpus),
	MIDR_LIST_ERRATUM("Cavium ThunderX2 erratum 219 (PRFM removal)",
			  ARM64_WORKAROUND_TX2_219_PRFM, is_affected_midr_range_list, nullptr,
			  tx2_family_cpus),
	ERRATUM("ARM erratum 1542419 (kernel portion)", ARM64_WORKAROUND_1542419,
		has_neoverse_n1_erratum_1542419, cpu_enable_trap_ctr_access),
	MIDR_ERRATUM("ARM erratum 1508412 (kernel portion)", ARM64_WORKAROUND_1508412,
		     MIDR_RANGE(MIDR_CORTEX_A77, 0, 0, 1, 0)),
	MIDR_ERRATUM("NVIDIA Carmel CNP erratum", ARM64_WORKAROUND_CARMEL_CNP,
		     MIDR_ALL_VERSIONS(MIDR_NVIDIA_CARMEL)),
	MIDR_ERRATUM("AmpereOne erratum AC03_CPU_38", ARM64_WORKAROUND_AMPERE_AC03_CPU_38,
		     MIDR_ALL_VERSIONS(MIDR_AMPERE1)),
	{},
};
}
