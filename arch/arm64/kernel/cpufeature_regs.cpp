/*
 * The ID registers the kernel sanitises: per register, its fields from
 * the most significant down, each with the policy that picks a safe value
 * when CPUs differ and whether user space may see it.
 */
#include "cpufeature_internal.h"

#include <tovek/kernel.h>

namespace {

enum : unsigned {
	VISIBLE = 1U << 0,
	SIGNED = 1U << 1,
	NONSTRICT = 1U << 2,
};

constexpr ftr_type EXACT = FTR_EXACT;
constexpr ftr_type LOWER = FTR_LOWER_SAFE;
constexpr ftr_type HIGHER = FTR_HIGHER_SAFE;
constexpr ftr_type HIGHER_OR_ZERO = FTR_HIGHER_OR_ZERO_SAFE;

constexpr arm64_ftr_bits field(ftr_type type, u8 shift, unsigned flags = 0, s64 safe_val = 0,
			       u8 width = 4)
{
	return { .sign = (flags & SIGNED) != 0,
		 .visible = (flags & VISIBLE) != 0,
		 .strict = (flags & NONSTRICT) == 0,
		 .type = type,
		 .shift = shift,
		 .width = width,
		 .safe_val = safe_val };
}

constexpr arm64_ftr_bits FTR_END = {};

/* User tasks get SVE at their first SVE instruction: its fields are theirs to see. */
constexpr unsigned SVE_VISIBLE = VISIBLE;

constexpr arm64_ftr_bits ftr_id_pfr0[] = {
	field(LOWER, 24),			// DIT
	field(LOWER, 16, NONSTRICT),		// CSV2
	field(LOWER, 12),			// State3
	field(LOWER, 8),			// State2
	field(LOWER, 4),			// State1
	field(LOWER, 0),			// State0
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_pfr1[] = {
	field(LOWER, 28),			// GIC
	field(LOWER, 24),			// Virt_frac
	field(LOWER, 20),			// Sec_frac
	field(LOWER, 16),			// GenTimer
	field(LOWER, 12),			// Virtualization
	field(LOWER, 8),			// MProgMod
	field(LOWER, 4),			// Security
	field(LOWER, 0),			// ProgMod
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_dfr0[] = {
	field(LOWER, 24, SIGNED, 0xf),		// PerfMon
	field(LOWER, 20),			// MProfDbg
	field(LOWER, 16),			// MMapTrc
	field(LOWER, 12),			// CopTrc
	field(LOWER, 8),			// MMapDbg
	field(LOWER, 4),			// CopSDbg
	field(LOWER, 0),			// CopDbg
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_mmfr0[] = {
	field(LOWER, 28, SIGNED, 0xf),		// InnerShr
	field(LOWER, 24),			// FCSE
	field(LOWER, 20, NONSTRICT),		// AuxReg
	field(LOWER, 16),			// TCM
	field(LOWER, 12),			// ShareLvl
	field(LOWER, 8, SIGNED, 0xf),		// OuterShr
	field(LOWER, 4),			// PMSA
	field(LOWER, 0),			// VMSA
	FTR_END,
};

/* Registers with eight plain fields that only need to agree. */
constexpr arm64_ftr_bits ftr_generic_32bits[] = {
	field(LOWER, 28), field(LOWER, 24), field(LOWER, 20), field(LOWER, 16),
	field(LOWER, 12), field(LOWER, 8), field(LOWER, 4), field(LOWER, 0),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_isar0[] = {
	field(LOWER, 24),			// Divide
	field(LOWER, 20),			// Debug
	field(LOWER, 16),			// Coproc
	field(LOWER, 12),			// CmpBranch
	field(LOWER, 8),			// BitField
	field(LOWER, 4),			// BitCount
	field(LOWER, 0),			// Swap
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_isar4[] = {
	field(LOWER, 28),			// SWP_frac
	field(LOWER, 24),			// PSR_M
	field(LOWER, 20),			// SynchPrim_frac
	field(LOWER, 16),			// Barrier
	field(LOWER, 12),			// SMC
	field(LOWER, 8),			// Writeback
	field(LOWER, 4),			// WithShifts
	field(LOWER, 0),			// Unpriv
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_isar5[] = {
	field(LOWER, 24),			// RDM
	field(LOWER, 16),			// CRC32
	field(LOWER, 12),			// SHA2
	field(LOWER, 8),			// SHA1
	field(LOWER, 4),			// AES
	field(LOWER, 0),			// SEVL
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_mmfr4[] = {
	field(LOWER, 28),			// EVT
	field(LOWER, 24),			// CCIDX
	field(LOWER, 20),			// LSM
	field(LOWER, 16),			// HPDS
	field(LOWER, 12),			// CnP
	field(LOWER, 8),			// XNX
	field(LOWER, 4),			// AC2
	field(HIGHER, 0),			// SpecSEI
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_isar6[] = {
	field(LOWER, 24),			// I8MM
	field(LOWER, 20),			// BF16
	field(LOWER, 16),			// SPECRES
	field(LOWER, 12),			// SB
	field(LOWER, 8),			// FHM
	field(LOWER, 4),			// DP
	field(LOWER, 0),			// JSCVT
	FTR_END,
};

constexpr arm64_ftr_bits ftr_mvfr2[] = {
	field(LOWER, 4),			// FPMisc
	field(LOWER, 0),			// SIMDMisc
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_pfr2[] = {
	field(LOWER, 4),			// SSBS
	field(LOWER, 0, NONSTRICT),		// CSV3
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_dfr1[] = {
	field(LOWER, 0, SIGNED),		// MTPMU
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_mmfr5[] = {
	field(LOWER, 0),			// ETS
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64pfr0[] = {
	field(LOWER, ID_AA64PFR0_EL1_CSV3_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64PFR0_EL1_CSV2_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64PFR0_EL1_DIT_SHIFT, VISIBLE),
	field(LOWER, ID_AA64PFR0_EL1_AMU_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64PFR0_EL1_MPAM_SHIFT),
	field(LOWER, ID_AA64PFR0_EL1_SEL2_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64PFR0_EL1_SVE_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64PFR0_EL1_RAS_SHIFT),
	field(LOWER, ID_AA64PFR0_EL1_GIC_SHIFT),
	field(LOWER, ID_AA64PFR0_EL1_ADVSIMD_SHIFT, SIGNED | VISIBLE, 0xf),
	field(LOWER, ID_AA64PFR0_EL1_FP_SHIFT, SIGNED | VISIBLE, 0xf),
	field(LOWER, ID_AA64PFR0_EL1_EL3_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64PFR0_EL1_EL2_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64PFR0_EL1_EL1_SHIFT, NONSTRICT, ID_AA64PFR0_EL1_ELx_64BIT_ONLY),
	field(LOWER, ID_AA64PFR0_EL1_EL0_SHIFT, NONSTRICT, ID_AA64PFR0_EL1_ELx_64BIT_ONLY),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64pfr1[] = {
	field(LOWER, ID_AA64PFR1_EL1_MPAM_FRAC_SHIFT),
	field(LOWER, ID_AA64PFR1_EL1_RAS_FRAC_SHIFT),
	field(LOWER, ID_AA64PFR1_EL1_MTE_SHIFT),
	field(LOWER, ID_AA64PFR1_EL1_SSBS_SHIFT, VISIBLE | NONSTRICT),
	field(LOWER, ID_AA64PFR1_EL1_BT_SHIFT),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64zfr0[] = {
	field(LOWER, ID_AA64ZFR0_EL1_F64MM_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_F32MM_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_I8MM_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_SM4_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_SHA3_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_BF16_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_BITPERM_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_AES_SHIFT, SVE_VISIBLE),
	field(LOWER, ID_AA64ZFR0_EL1_SVEVER_SHIFT, SVE_VISIBLE),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64dfr0[] = {
	field(LOWER, ID_AA64DFR0_EL1_DOUBLELOCK_SHIFT, SIGNED),
	field(LOWER, ID_AA64DFR0_EL1_PMSVER_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64DFR0_EL1_CTX_CMPS_SHIFT),
	field(LOWER, ID_AA64DFR0_EL1_WRPS_SHIFT),
	field(LOWER, ID_AA64DFR0_EL1_BRPS_SHIFT),
	field(EXACT, ID_AA64DFR0_EL1_PMUVER_SHIFT, SIGNED | NONSTRICT),
	field(EXACT, ID_AA64DFR0_EL1_DEBUGVER_SHIFT, 0, 6),
	FTR_END,
};

/* Nothing of it is used: it reads as zero everywhere. */
constexpr arm64_ftr_bits ftr_raz[] = {
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64isar0[] = {
	field(LOWER, ID_AA64ISAR0_EL1_RNDR_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_TLB_SHIFT),
	field(LOWER, ID_AA64ISAR0_EL1_TS_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_FHM_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_DP_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_SM4_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_SM3_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_SHA3_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_RDM_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_ATOMIC_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_CRC32_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_SHA2_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_SHA1_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR0_EL1_AES_SHIFT, VISIBLE),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64isar1[] = {
	field(LOWER, ID_AA64ISAR1_EL1_I8MM_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_DGH_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_BF16_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_SPECRES_SHIFT),
	field(LOWER, ID_AA64ISAR1_EL1_SB_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_FRINTTS_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_GPI_SHIFT),
	field(LOWER, ID_AA64ISAR1_EL1_GPA_SHIFT),
	field(LOWER, ID_AA64ISAR1_EL1_LRCPC_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_FCMA_SHIFT, VISIBLE),
	field(LOWER, ID_AA64ISAR1_EL1_JSCVT_SHIFT, VISIBLE),
	field(EXACT, ID_AA64ISAR1_EL1_API_SHIFT),
	field(EXACT, ID_AA64ISAR1_EL1_APA_SHIFT),
	field(LOWER, ID_AA64ISAR1_EL1_DPB_SHIFT, VISIBLE),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64isar2[] = {
	field(HIGHER, ID_AA64ISAR2_EL1_CLRBHB_SHIFT),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64mmfr0[] = {
	field(LOWER, ID_AA64MMFR0_EL1_ECV_SHIFT),
	field(LOWER, ID_AA64MMFR0_EL1_FGT_SHIFT),
	field(LOWER, ID_AA64MMFR0_EL1_EXS_SHIFT),
	field(EXACT, ID_AA64MMFR0_EL1_TGRAN4_2_SHIFT, NONSTRICT, 1),
	field(EXACT, ID_AA64MMFR0_EL1_TGRAN64_2_SHIFT, NONSTRICT, 1),
	field(EXACT, ID_AA64MMFR0_EL1_TGRAN16_2_SHIFT, NONSTRICT, 1),
	field(LOWER, ID_AA64MMFR0_EL1_TGRAN4_SHIFT, SIGNED | NONSTRICT, 0xf),
	field(LOWER, ID_AA64MMFR0_EL1_TGRAN64_SHIFT, SIGNED | NONSTRICT, 0xf),
	field(LOWER, ID_AA64MMFR0_EL1_TGRAN16_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64MMFR0_EL1_BIGENDEL0_SHIFT),
	field(LOWER, ID_AA64MMFR0_EL1_SNSMEM_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64MMFR0_EL1_BIGEND_SHIFT),
	field(LOWER, ID_AA64MMFR0_EL1_ASIDBITS_SHIFT),
	field(LOWER, ID_AA64MMFR0_EL1_PARANGE_SHIFT, NONSTRICT),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64mmfr1[] = {
	field(LOWER, ID_AA64MMFR1_EL1_ETS_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_TWED_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_XNX_SHIFT),
	field(HIGHER, ID_AA64MMFR1_EL1_SPECSEI_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_PAN_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_LO_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_HPDS_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_VH_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_VMIDBITS_SHIFT),
	field(LOWER, ID_AA64MMFR1_EL1_HAFDBS_SHIFT),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_id_aa64mmfr2[] = {
	field(LOWER, ID_AA64MMFR2_EL1_E0PD_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64MMFR2_EL1_EVT_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_BBM_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_TTL_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_FWB_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_IDS_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_AT_SHIFT, VISIBLE),
	field(LOWER, ID_AA64MMFR2_EL1_ST_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_NV_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_CCIDX_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_VARANGE_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_IESB_SHIFT, NONSTRICT),
	field(LOWER, ID_AA64MMFR2_EL1_LSM_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_UAO_SHIFT),
	field(LOWER, ID_AA64MMFR2_EL1_CNP_SHIFT),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_zcr[] = {
	field(LOWER, ZCR_ELx_LEN_SHIFT, NONSTRICT, 0, ZCR_ELx_LEN_WIDTH),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_ctr[] = {
	field(EXACT, CTR_EL0_RES1_SHIFT, VISIBLE, 1, 1),
	field(LOWER, CTR_EL0_DIC_SHIFT, VISIBLE, 1, 1),
	field(LOWER, CTR_EL0_IDC_SHIFT, VISIBLE, 1, 1),
	field(HIGHER_OR_ZERO, CTR_EL0_CWG_SHIFT, VISIBLE),
	field(HIGHER_OR_ZERO, CTR_EL0_ERG_SHIFT, VISIBLE),
	field(LOWER, CTR_EL0_DMINLINE_SHIFT, VISIBLE, 1),
	// An aliasing policy is the one that is safe to assume.
	field(EXACT, CTR_EL0_L1IP_SHIFT, VISIBLE | NONSTRICT, CTR_EL0_L1IP_VIPT, CTR_EL0_L1IP_WIDTH),
	field(LOWER, CTR_EL0_IMINLINE_SHIFT, VISIBLE),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_dczid[] = {
	field(EXACT, DCZID_EL0_DZP_SHIFT, VISIBLE, 1, 1),
	field(LOWER, DCZID_EL0_BS_SHIFT, VISIBLE),
	FTR_END,
};

constexpr arm64_ftr_bits ftr_single32[] = {
	field(EXACT, 0, 0, 0, 32),
	FTR_END,
};

/* Fields within 64 bits, each below the one before it. */
constexpr bool fields_well_formed(const arm64_ftr_bits *f)
{
	for (const arm64_ftr_bits *prev = nullptr; f->width; prev = f, f++) {
		if (f->shift + f->width > 64)
			return false;
		if (prev && f->shift + f->width > prev->shift)
			return false;
	}
	return true;
}

static_assert(fields_well_formed(ftr_id_pfr0) && fields_well_formed(ftr_id_pfr1) &&
	      fields_well_formed(ftr_id_dfr0) && fields_well_formed(ftr_id_mmfr0) &&
	      fields_well_formed(ftr_generic_32bits) && fields_well_formed(ftr_id_isar0) &&
	      fields_well_formed(ftr_id_isar4) && fields_well_formed(ftr_id_isar5) &&
	      fields_well_formed(ftr_id_mmfr4) && fields_well_formed(ftr_id_isar6) &&
	      fields_well_formed(ftr_mvfr2) && fields_well_formed(ftr_id_pfr2) &&
	      fields_well_formed(ftr_id_dfr1) && fields_well_formed(ftr_id_mmfr5) &&
	      fields_well_formed(ftr_id_aa64pfr0) && fields_well_formed(ftr_id_aa64pfr1) &&
	      fields_well_formed(ftr_id_aa64zfr0) && fields_well_formed(ftr_id_aa64dfr0) &&
	      fields_well_formed(ftr_raz) && fields_well_formed(ftr_id_aa64isar0) &&
	      fields_well_formed(ftr_id_aa64isar1) && fields_well_formed(ftr_id_aa64isar2) &&
	      fields_well_formed(ftr_id_aa64mmfr0) && fields_well_formed(ftr_id_aa64mmfr1) &&
	      fields_well_formed(ftr_id_aa64mmfr2) && fields_well_formed(ftr_zcr) &&
	      fields_well_formed(ftr_ctr) && fields_well_formed(ftr_dczid) &&
	      fields_well_formed(ftr_single32));

} // namespace

#define ARM64_FTR_REG(id, table) \
	{ .name = #id, .strict_mask = 0, .user_mask = 0, .sys_val = 0, .user_val = 0, .ftr_bits = table }

/* The registers' states: written at boot and as CPUs come up. */
static struct arm64_ftr_reg ftr_reg_id_pfr0 = ARM64_FTR_REG(SYS_ID_PFR0_EL1, ftr_id_pfr0);
static struct arm64_ftr_reg ftr_reg_id_pfr1 = ARM64_FTR_REG(SYS_ID_PFR1_EL1, ftr_id_pfr1);
static struct arm64_ftr_reg ftr_reg_id_dfr0 = ARM64_FTR_REG(SYS_ID_DFR0_EL1, ftr_id_dfr0);
static struct arm64_ftr_reg ftr_reg_id_mmfr0 = ARM64_FTR_REG(SYS_ID_MMFR0_EL1, ftr_id_mmfr0);
static struct arm64_ftr_reg ftr_reg_id_mmfr1 = ARM64_FTR_REG(SYS_ID_MMFR1_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_id_mmfr2 = ARM64_FTR_REG(SYS_ID_MMFR2_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_id_mmfr3 = ARM64_FTR_REG(SYS_ID_MMFR3_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_id_isar0 = ARM64_FTR_REG(SYS_ID_ISAR0_EL1, ftr_id_isar0);
static struct arm64_ftr_reg ftr_reg_id_isar1 = ARM64_FTR_REG(SYS_ID_ISAR1_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_id_isar2 = ARM64_FTR_REG(SYS_ID_ISAR2_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_id_isar3 = ARM64_FTR_REG(SYS_ID_ISAR3_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_id_isar4 = ARM64_FTR_REG(SYS_ID_ISAR4_EL1, ftr_id_isar4);
static struct arm64_ftr_reg ftr_reg_id_isar5 = ARM64_FTR_REG(SYS_ID_ISAR5_EL1, ftr_id_isar5);
static struct arm64_ftr_reg ftr_reg_id_mmfr4 = ARM64_FTR_REG(SYS_ID_MMFR4_EL1, ftr_id_mmfr4);
static struct arm64_ftr_reg ftr_reg_id_isar6 = ARM64_FTR_REG(SYS_ID_ISAR6_EL1, ftr_id_isar6);
static struct arm64_ftr_reg ftr_reg_mvfr0 = ARM64_FTR_REG(SYS_MVFR0_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_mvfr1 = ARM64_FTR_REG(SYS_MVFR1_EL1, ftr_generic_32bits);
static struct arm64_ftr_reg ftr_reg_mvfr2 = ARM64_FTR_REG(SYS_MVFR2_EL1, ftr_mvfr2);
static struct arm64_ftr_reg ftr_reg_id_pfr2 = ARM64_FTR_REG(SYS_ID_PFR2_EL1, ftr_id_pfr2);
static struct arm64_ftr_reg ftr_reg_id_dfr1 = ARM64_FTR_REG(SYS_ID_DFR1_EL1, ftr_id_dfr1);
static struct arm64_ftr_reg ftr_reg_id_mmfr5 = ARM64_FTR_REG(SYS_ID_MMFR5_EL1, ftr_id_mmfr5);
static struct arm64_ftr_reg ftr_reg_id_aa64pfr0 = ARM64_FTR_REG(SYS_ID_AA64PFR0_EL1, ftr_id_aa64pfr0);
static struct arm64_ftr_reg ftr_reg_id_aa64pfr1 = ARM64_FTR_REG(SYS_ID_AA64PFR1_EL1, ftr_id_aa64pfr1);
static struct arm64_ftr_reg ftr_reg_id_aa64zfr0 = ARM64_FTR_REG(SYS_ID_AA64ZFR0_EL1, ftr_id_aa64zfr0);
static struct arm64_ftr_reg ftr_reg_id_aa64dfr0 = ARM64_FTR_REG(SYS_ID_AA64DFR0_EL1, ftr_id_aa64dfr0);
static struct arm64_ftr_reg ftr_reg_id_aa64dfr1 = ARM64_FTR_REG(SYS_ID_AA64DFR1_EL1, ftr_raz);
static struct arm64_ftr_reg ftr_reg_id_aa64isar0 = ARM64_FTR_REG(SYS_ID_AA64ISAR0_EL1, ftr_id_aa64isar0);
static struct arm64_ftr_reg ftr_reg_id_aa64isar1 = ARM64_FTR_REG(SYS_ID_AA64ISAR1_EL1, ftr_id_aa64isar1);
static struct arm64_ftr_reg ftr_reg_id_aa64isar2 = ARM64_FTR_REG(SYS_ID_AA64ISAR2_EL1, ftr_id_aa64isar2);
static struct arm64_ftr_reg ftr_reg_id_aa64mmfr0 = ARM64_FTR_REG(SYS_ID_AA64MMFR0_EL1, ftr_id_aa64mmfr0);
static struct arm64_ftr_reg ftr_reg_id_aa64mmfr1 = ARM64_FTR_REG(SYS_ID_AA64MMFR1_EL1, ftr_id_aa64mmfr1);
static struct arm64_ftr_reg ftr_reg_id_aa64mmfr2 = ARM64_FTR_REG(SYS_ID_AA64MMFR2_EL1, ftr_id_aa64mmfr2);
static struct arm64_ftr_reg ftr_reg_zcr = ARM64_FTR_REG(SYS_ZCR_EL1, ftr_zcr);
extern "C" {
struct arm64_ftr_reg arm64_ftr_reg_ctrel0 = ARM64_FTR_REG(SYS_CTR_EL0, ftr_ctr);
}
static struct arm64_ftr_reg ftr_reg_dczid = ARM64_FTR_REG(SYS_DCZID_EL0, ftr_dczid);
static struct arm64_ftr_reg ftr_reg_cntfrq = ARM64_FTR_REG(SYS_CNTFRQ_EL0, ftr_single32);

constexpr __ftr_reg_entry arm64_ftr_regs[] = {
	{ SYS_ID_PFR0_EL1, &ftr_reg_id_pfr0 },
	{ SYS_ID_PFR1_EL1, &ftr_reg_id_pfr1 },
	{ SYS_ID_DFR0_EL1, &ftr_reg_id_dfr0 },
	{ SYS_ID_MMFR0_EL1, &ftr_reg_id_mmfr0 },
	{ SYS_ID_MMFR1_EL1, &ftr_reg_id_mmfr1 },
	{ SYS_ID_MMFR2_EL1, &ftr_reg_id_mmfr2 },
	{ SYS_ID_MMFR3_EL1, &ftr_reg_id_mmfr3 },
	{ SYS_ID_ISAR0_EL1, &ftr_reg_id_isar0 },
	{ SYS_ID_ISAR1_EL1, &ftr_reg_id_isar1 },
	{ SYS_ID_ISAR2_EL1, &ftr_reg_id_isar2 },
	{ SYS_ID_ISAR3_EL1, &ftr_reg_id_isar3 },
	{ SYS_ID_ISAR4_EL1, &ftr_reg_id_isar4 },
	{ SYS_ID_ISAR5_EL1, &ftr_reg_id_isar5 },
	{ SYS_ID_MMFR4_EL1, &ftr_reg_id_mmfr4 },
	{ SYS_ID_ISAR6_EL1, &ftr_reg_id_isar6 },
	{ SYS_MVFR0_EL1, &ftr_reg_mvfr0 },
	{ SYS_MVFR1_EL1, &ftr_reg_mvfr1 },
	{ SYS_MVFR2_EL1, &ftr_reg_mvfr2 },
	{ SYS_ID_PFR2_EL1, &ftr_reg_id_pfr2 },
	{ SYS_ID_DFR1_EL1, &ftr_reg_id_dfr1 },
	{ SYS_ID_MMFR5_EL1, &ftr_reg_id_mmfr5 },
	{ SYS_ID_AA64PFR0_EL1, &ftr_reg_id_aa64pfr0 },
	{ SYS_ID_AA64PFR1_EL1, &ftr_reg_id_aa64pfr1 },
	{ SYS_ID_AA64ZFR0_EL1, &ftr_reg_id_aa64zfr0 },
	{ SYS_ID_AA64DFR0_EL1, &ftr_reg_id_aa64dfr0 },
	{ SYS_ID_AA64DFR1_EL1, &ftr_reg_id_aa64dfr1 },
	{ SYS_ID_AA64ISAR0_EL1, &ftr_reg_id_aa64isar0 },
	{ SYS_ID_AA64ISAR1_EL1, &ftr_reg_id_aa64isar1 },
	{ SYS_ID_AA64ISAR2_EL1, &ftr_reg_id_aa64isar2 },
	{ SYS_ID_AA64MMFR0_EL1, &ftr_reg_id_aa64mmfr0 },
	{ SYS_ID_AA64MMFR1_EL1, &ftr_reg_id_aa64mmfr1 },
	{ SYS_ID_AA64MMFR2_EL1, &ftr_reg_id_aa64mmfr2 },
	{ SYS_ZCR_EL1, &ftr_reg_zcr },
	{ SYS_CTR_EL0, &arm64_ftr_reg_ctrel0 },
	{ SYS_DCZID_EL0, &ftr_reg_dczid },
	{ SYS_CNTFRQ_EL0, &ftr_reg_cntfrq },
};

constexpr size_t arm64_ftr_regs_count = ARRAY_SIZE(arm64_ftr_regs);
static_assert(arm64_ftr_regs_count == 36);

/* The look-ups binary-search the table. */
static constexpr bool ftr_regs_sorted()
{
	for (size_t i = 1; i < arm64_ftr_regs_count; i++)
		if (arm64_ftr_regs[i].sys_id <= arm64_ftr_regs[i - 1].sys_id)
			return false;
	return true;
}
static_assert(ftr_regs_sorted());
