/*
 * Identification registers by encoding: the 32-bit identifier the
 * feature code keys its tables on, and the positions of the fields it
 * reads. An identifier packs op0, op1, CRn, CRm and op2 as an MRS
 * instruction carries them in bits 20:5.
 */
#pragma once

#include <asm/sysreg.h>

#define sys_reg(op0, op1, crn, crm, op2) \
	(((op0) << 19) | ((op1) << 16) | ((crn) << 12) | ((crm) << 8) | ((op2) << 5))

#define sys_reg_Op0(id) (((id) >> 19) & 0x3)
#define sys_reg_Op1(id) (((id) >> 16) & 0x7)
#define sys_reg_CRn(id) (((id) >> 12) & 0xf)
#define sys_reg_CRm(id) (((id) >> 8) & 0xf)
#define sys_reg_Op2(id) (((id) >> 5) & 0x7)

#define SYS_MIDR_EL1 sys_reg(3, 0, 0, 0, 0)
#define SYS_MPIDR_EL1 sys_reg(3, 0, 0, 0, 5)
#define SYS_REVIDR_EL1 sys_reg(3, 0, 0, 0, 6)

#define SYS_ID_PFR0_EL1 sys_reg(3, 0, 0, 1, 0)
#define SYS_ID_PFR1_EL1 sys_reg(3, 0, 0, 1, 1)
#define SYS_ID_DFR0_EL1 sys_reg(3, 0, 0, 1, 2)
#define SYS_ID_MMFR0_EL1 sys_reg(3, 0, 0, 1, 4)
#define SYS_ID_MMFR1_EL1 sys_reg(3, 0, 0, 1, 5)
#define SYS_ID_MMFR2_EL1 sys_reg(3, 0, 0, 1, 6)
#define SYS_ID_MMFR3_EL1 sys_reg(3, 0, 0, 1, 7)
#define SYS_ID_ISAR0_EL1 sys_reg(3, 0, 0, 2, 0)
#define SYS_ID_ISAR1_EL1 sys_reg(3, 0, 0, 2, 1)
#define SYS_ID_ISAR2_EL1 sys_reg(3, 0, 0, 2, 2)
#define SYS_ID_ISAR3_EL1 sys_reg(3, 0, 0, 2, 3)
#define SYS_ID_ISAR4_EL1 sys_reg(3, 0, 0, 2, 4)
#define SYS_ID_ISAR5_EL1 sys_reg(3, 0, 0, 2, 5)
#define SYS_ID_MMFR4_EL1 sys_reg(3, 0, 0, 2, 6)
#define SYS_ID_ISAR6_EL1 sys_reg(3, 0, 0, 2, 7)
#define SYS_MVFR0_EL1 sys_reg(3, 0, 0, 3, 0)
#define SYS_MVFR1_EL1 sys_reg(3, 0, 0, 3, 1)
#define SYS_MVFR2_EL1 sys_reg(3, 0, 0, 3, 2)
#define SYS_ID_PFR2_EL1 sys_reg(3, 0, 0, 3, 4)
#define SYS_ID_DFR1_EL1 sys_reg(3, 0, 0, 3, 5)
#define SYS_ID_MMFR5_EL1 sys_reg(3, 0, 0, 3, 6)

#define SYS_ID_AA64PFR0_EL1 sys_reg(3, 0, 0, 4, 0)
#define SYS_ID_AA64PFR1_EL1 sys_reg(3, 0, 0, 4, 1)
#define SYS_ID_AA64ZFR0_EL1 sys_reg(3, 0, 0, 4, 4)
#define SYS_ID_AA64DFR0_EL1 sys_reg(3, 0, 0, 5, 0)
#define SYS_ID_AA64DFR1_EL1 sys_reg(3, 0, 0, 5, 1)
#define SYS_ID_AA64ISAR0_EL1 sys_reg(3, 0, 0, 6, 0)
#define SYS_ID_AA64ISAR1_EL1 sys_reg(3, 0, 0, 6, 1)
#define SYS_ID_AA64ISAR2_EL1 sys_reg(3, 0, 0, 6, 2)
#define SYS_ID_AA64MMFR0_EL1 sys_reg(3, 0, 0, 7, 0)
#define SYS_ID_AA64MMFR1_EL1 sys_reg(3, 0, 0, 7, 1)
#define SYS_ID_AA64MMFR2_EL1 sys_reg(3, 0, 0, 7, 2)

#define SYS_ZCR_EL1 sys_reg(3, 0, 1, 2, 0)
#define SYS_CTR_EL0 sys_reg(3, 3, 0, 0, 1)
#define SYS_DCZID_EL0 sys_reg(3, 3, 0, 0, 7)
#define SYS_CNTFRQ_EL0 sys_reg(3, 3, 14, 0, 0)

/* ID_AA64PFR0_EL1 */
#define ID_AA64PFR0_EL1_CSV3_SHIFT 60
#define ID_AA64PFR0_EL1_CSV2_SHIFT 56
#define ID_AA64PFR0_EL1_DIT_SHIFT 48
#define ID_AA64PFR0_EL1_AMU_SHIFT 44
#define ID_AA64PFR0_EL1_MPAM_SHIFT 40
#define ID_AA64PFR0_EL1_SEL2_SHIFT 36
#define ID_AA64PFR0_EL1_SVE_SHIFT 32
#define ID_AA64PFR0_EL1_RAS_SHIFT 28
#define ID_AA64PFR0_EL1_GIC_SHIFT 24
#define ID_AA64PFR0_EL1_ADVSIMD_SHIFT 20
#define ID_AA64PFR0_EL1_FP_SHIFT 16
#define ID_AA64PFR0_EL1_EL3_SHIFT 12
#define ID_AA64PFR0_EL1_EL2_SHIFT 8
#define ID_AA64PFR0_EL1_EL1_SHIFT 4
#define ID_AA64PFR0_EL1_EL0_SHIFT 0
/* EL0 and EL1 fields: 1 AArch64 only, 2 AArch64 and AArch32. */
#define ID_AA64PFR0_EL1_ELx_64BIT_ONLY 1
#define ID_AA64PFR0_EL1_ELx_32BIT_64BIT 2

/* ID_AA64PFR1_EL1 */
#define ID_AA64PFR1_EL1_MPAM_FRAC_SHIFT 16
#define ID_AA64PFR1_EL1_RAS_FRAC_SHIFT 12
#define ID_AA64PFR1_EL1_MTE_SHIFT 8
#define ID_AA64PFR1_EL1_SSBS_SHIFT 4
#define ID_AA64PFR1_EL1_BT_SHIFT 0

/* ID_AA64ZFR0_EL1 */
#define ID_AA64ZFR0_EL1_F64MM_SHIFT 56
#define ID_AA64ZFR0_EL1_F32MM_SHIFT 52
#define ID_AA64ZFR0_EL1_I8MM_SHIFT 44
#define ID_AA64ZFR0_EL1_SM4_SHIFT 40
#define ID_AA64ZFR0_EL1_SHA3_SHIFT 32
#define ID_AA64ZFR0_EL1_BF16_SHIFT 20
#define ID_AA64ZFR0_EL1_BITPERM_SHIFT 16
#define ID_AA64ZFR0_EL1_AES_SHIFT 4
#define ID_AA64ZFR0_EL1_SVEVER_SHIFT 0

/* ID_AA64DFR0_EL1 */
#define ID_AA64DFR0_EL1_DOUBLELOCK_SHIFT 36
#define ID_AA64DFR0_EL1_PMSVER_SHIFT 32
#define ID_AA64DFR0_EL1_CTX_CMPS_SHIFT 28
#define ID_AA64DFR0_EL1_WRPS_SHIFT 20
#define ID_AA64DFR0_EL1_BRPS_SHIFT 12
#define ID_AA64DFR0_EL1_PMUVER_SHIFT 8
#define ID_AA64DFR0_EL1_DEBUGVER_SHIFT 0

/* ID_AA64ISAR0_EL1 (ATOMIC and CRC32 come with asm/sysreg.h) */
#define ID_AA64ISAR0_EL1_RNDR_SHIFT 60
#define ID_AA64ISAR0_EL1_TLB_SHIFT 56
#define ID_AA64ISAR0_EL1_TS_SHIFT 52
#define ID_AA64ISAR0_EL1_FHM_SHIFT 48
#define ID_AA64ISAR0_EL1_DP_SHIFT 44
#define ID_AA64ISAR0_EL1_SM4_SHIFT 40
#define ID_AA64ISAR0_EL1_SM3_SHIFT 36
#define ID_AA64ISAR0_EL1_SHA3_SHIFT 32
#define ID_AA64ISAR0_EL1_RDM_SHIFT 28
#define ID_AA64ISAR0_EL1_SHA2_SHIFT 12
#define ID_AA64ISAR0_EL1_SHA1_SHIFT 8
#define ID_AA64ISAR0_EL1_AES_SHIFT 4

/* ID_AA64ISAR1_EL1 */
#define ID_AA64ISAR1_EL1_I8MM_SHIFT 52
#define ID_AA64ISAR1_EL1_DGH_SHIFT 48
#define ID_AA64ISAR1_EL1_BF16_SHIFT 44
#define ID_AA64ISAR1_EL1_SPECRES_SHIFT 40
#define ID_AA64ISAR1_EL1_SB_SHIFT 36
#define ID_AA64ISAR1_EL1_FRINTTS_SHIFT 32
#define ID_AA64ISAR1_EL1_GPI_SHIFT 28
#define ID_AA64ISAR1_EL1_GPA_SHIFT 24
#define ID_AA64ISAR1_EL1_LRCPC_SHIFT 20
#define ID_AA64ISAR1_EL1_FCMA_SHIFT 16
#define ID_AA64ISAR1_EL1_JSCVT_SHIFT 12
#define ID_AA64ISAR1_EL1_API_SHIFT 8
#define ID_AA64ISAR1_EL1_APA_SHIFT 4
#define ID_AA64ISAR1_EL1_DPB_SHIFT 0

/* ID_AA64ISAR2_EL1 */
#define ID_AA64ISAR2_EL1_CLRBHB_SHIFT 28

/* ID_AA64MMFR0_EL1 */
#define ID_AA64MMFR0_EL1_ECV_SHIFT 60
#define ID_AA64MMFR0_EL1_FGT_SHIFT 56
#define ID_AA64MMFR0_EL1_EXS_SHIFT 44
#define ID_AA64MMFR0_EL1_TGRAN4_2_SHIFT 40
#define ID_AA64MMFR0_EL1_TGRAN64_2_SHIFT 36
#define ID_AA64MMFR0_EL1_TGRAN16_2_SHIFT 32
#define ID_AA64MMFR0_EL1_TGRAN4_SHIFT 28
#define ID_AA64MMFR0_EL1_TGRAN64_SHIFT 24
#define ID_AA64MMFR0_EL1_TGRAN16_SHIFT 20
#define ID_AA64MMFR0_EL1_BIGENDEL0_SHIFT 16
#define ID_AA64MMFR0_EL1_SNSMEM_SHIFT 12
#define ID_AA64MMFR0_EL1_BIGEND_SHIFT 8
#define ID_AA64MMFR0_EL1_ASIDBITS_SHIFT 4
#define ID_AA64MMFR0_EL1_PARANGE_SHIFT 0

/* ID_AA64MMFR1_EL1 */
#define ID_AA64MMFR1_EL1_ETS_SHIFT 36
#define ID_AA64MMFR1_EL1_TWED_SHIFT 32
#define ID_AA64MMFR1_EL1_XNX_SHIFT 28
#define ID_AA64MMFR1_EL1_SPECSEI_SHIFT 24
#define ID_AA64MMFR1_EL1_PAN_SHIFT 20
#define ID_AA64MMFR1_EL1_LO_SHIFT 16
#define ID_AA64MMFR1_EL1_HPDS_SHIFT 12
#define ID_AA64MMFR1_EL1_VH_SHIFT 8
#define ID_AA64MMFR1_EL1_VMIDBITS_SHIFT 4
#define ID_AA64MMFR1_EL1_HAFDBS_SHIFT 0
/* HAFDBS: 1 access flag only, 2 access flag and dirty state. */
#define ID_AA64MMFR1_EL1_HAFDBS_DBS 2

/* ID_AA64MMFR2_EL1 */
#define ID_AA64MMFR2_EL1_E0PD_SHIFT 60
#define ID_AA64MMFR2_EL1_EVT_SHIFT 56
#define ID_AA64MMFR2_EL1_BBM_SHIFT 52
#define ID_AA64MMFR2_EL1_TTL_SHIFT 48
#define ID_AA64MMFR2_EL1_FWB_SHIFT 40
#define ID_AA64MMFR2_EL1_IDS_SHIFT 36
#define ID_AA64MMFR2_EL1_AT_SHIFT 32
#define ID_AA64MMFR2_EL1_ST_SHIFT 28
#define ID_AA64MMFR2_EL1_NV_SHIFT 24
#define ID_AA64MMFR2_EL1_CCIDX_SHIFT 20
#define ID_AA64MMFR2_EL1_VARANGE_SHIFT 16
#define ID_AA64MMFR2_EL1_IESB_SHIFT 12
#define ID_AA64MMFR2_EL1_LSM_SHIFT 8
#define ID_AA64MMFR2_EL1_UAO_SHIFT 4
#define ID_AA64MMFR2_EL1_CNP_SHIFT 0

/* ZCR_EL1: the vector length field is 9 bits wide. */
#define ZCR_ELx_LEN_SHIFT 0
#define ZCR_ELx_LEN_WIDTH 9

/* CTR_EL0 */
#define CTR_EL0_RES1_SHIFT 31
#define CTR_EL0_DIC_SHIFT 29
#define CTR_EL0_IDC_SHIFT 28
#define CTR_EL0_CWG_SHIFT 24
#define CTR_EL0_ERG_SHIFT 20
#define CTR_EL0_DMINLINE_SHIFT 16
#define CTR_EL0_L1IP_SHIFT 14
#define CTR_EL0_L1IP_WIDTH 2
#define CTR_EL0_IMINLINE_SHIFT 0
/* L1Ip: the instruction-cache indexing policy. */
#define CTR_EL0_L1IP_VPIPT 0
#define CTR_EL0_L1IP_AIVIVT 1
#define CTR_EL0_L1IP_VIPT 2
#define CTR_EL0_L1IP_PIPT 3

/* DCZID_EL0 */
#define DCZID_EL0_DZP_SHIFT 4
#define DCZID_EL0_BS_SHIFT 0

/* CLIDR_EL1: levels of coherence and unification. */
#define CLIDR_EL1_LOUU_SHIFT 27
#define CLIDR_EL1_LOC_SHIFT 24
#define CLIDR_EL1_LOUIS_SHIFT 21
#define CLIDR_EL1_LEVEL_MASK 0x7

/* SCTLR_EL1 bits the capabilities change (UCT and SPAN are in asm/sysreg.h). */
#define SCTLR_EL1_DSSBS (_AC(1, UL) << 44)

/* TCR_EL1 bits the capabilities change. */
#define TCR_HD (_AC(1, UL) << 40)
#define TCR_E0PD1 (_AC(1, UL) << 56)

/* ICC_SRE_EL1.SRE: the GIC CPU interface is reached through system registers. */
#define ICC_SRE_EL1_SRE (1 << 0)
#define SYS_ICC_SRE_EL1 s3_0_c12_c12_5
#define SYS_DISR_EL1 s3_0_c12_c1_1
