/*
 * CPU capabilities: numbered properties of the system the kernel acts on,
 * recorded one bit each in cpu_hwcaps.
 * PENDING: capability detection (the feature and errata tables). Until it
 * runs no bit is ever set, so every caller takes the path that is correct
 * on any CPU.
 */
#pragma once

#include <tovek/bitmap.h>
#include <tovek/types.h>

enum arm64_capability {
	ARM64_FEAT_PAN_NOT_UAO = 0,
	ARM64_WORKAROUND_BP_HARDENING = 2,
	ARM64_WORKAROUND_EL2_VECTORS = 3,
	ARM64_FEAT_32BIT_EL0 = 4,
	ARM64_FEAT_32BIT_EL1 = 5,
	ARM64_FEAT_AMU = 9,
	ARM64_FEAT_TTL = 10,
	ARM64_FEAT_CACHE_DIC = 11,
	ARM64_FEAT_CACHE_IDC = 12,
	ARM64_FEAT_CNP = 13,
	ARM64_FEAT_CRC32 = 14,
	ARM64_FEAT_DCPODP = 15,
	ARM64_FEAT_DCPOP = 16,
	ARM64_FEAT_E0PD = 17,
	ARM64_FEAT_IRQ_PRIO_MASKING = 22,
	ARM64_FEAT_LSE_ATOMICS = 23,
	ARM64_FEAT_NO_FPSIMD = 24,
	ARM64_FEAT_NO_HW_PREFETCH = 25,
	ARM64_FEAT_PAN = 26,
	ARM64_FEAT_RAS = 27,
	ARM64_FEAT_RNG = 28,
	ARM64_FEAT_SB = 29,
	ARM64_FEAT_STAGE2_FWB = 30,
	ARM64_FEAT_GIC_CPUIF_SYSREGS = 31,
	ARM64_FEAT_TLB_RANGE = 32,
	ARM64_FEAT_UAO = 33,
	ARM64_FEAT_VHE = 34,
	ARM64_FEAT_HW_DBM = 35,
	ARM64_WORKAROUND_MISMATCHED_CTR = 36,
	ARM64_WORKAROUND_SPECTRE_BHB = 38,
	ARM64_WORKAROUND_SSBD = 39,
	ARM64_FEAT_SSBS = 40,
	ARM64_FEAT_SVE = 41,
	ARM64_FEAT_KPTI = 42,
	ARM64_WORKAROUND_834220 = 43,
	ARM64_WORKAROUND_843419 = 44,
	ARM64_WORKAROUND_858921 = 46,
	ARM64_WORKAROUND_1463225 = 48,
	ARM64_WORKAROUND_1508412 = 49,
	ARM64_WORKAROUND_1542419 = 50,
	ARM64_WORKAROUND_AMPERE_AC03_CPU_38 = 51,
	ARM64_WORKAROUND_CAVIUM_23154 = 52,
	ARM64_WORKAROUND_CAVIUM_27456 = 53,
	ARM64_WORKAROUND_CAVIUM_30115 = 54,
	ARM64_WORKAROUND_TX2_219_PRFM = 55,
	ARM64_WORKAROUND_TX2_219_TVM = 56,
	ARM64_WORKAROUND_CLEAN_CACHE = 57,
	ARM64_WORKAROUND_832075 = 58,
	ARM64_WORKAROUND_CARMEL_CNP = 59,
	ARM64_WORKAROUND_QCOM_FALKOR_E1003 = 60,
	ARM64_WORKAROUND_REPEAT_TLBI = 61,
	ARM64_WORKAROUND_SPECULATIVE_AT = 62,
	ARM64_NCAPS = 63,
	ARM64_CB_PATCH = 63,
};

extern "C" {
extern DECLARE_BITMAP(cpu_hwcaps, ARM64_NCAPS);
}

static inline bool cpus_have_cap(unsigned int num)
{
	return num < ARM64_NCAPS && test_bit(num, cpu_hwcaps);
}

/* Fast-path form; the same test until static keys carry the capabilities. */
static inline bool cpus_have_const_cap(unsigned int num)
{
	return cpus_have_cap(num);
}

/* Whether the kernel unmaps itself while user space runs (page-table isolation). */
static inline bool arm64_kernel_unmapped_at_el0(void)
{
	return cpus_have_const_cap(ARM64_FEAT_KPTI);
}

static inline bool system_supports_cnp(void)
{
	return cpus_have_const_cap(ARM64_FEAT_CNP);
}
