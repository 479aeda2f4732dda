/*
 * System registers: names the assembler may not know under -march=armv8-a
 * are given by encoding, and C reaches every register through
 * read_sysreg/write_sysreg so each access is one grep away.
 */
#pragma once

#include <tovek/const.h>

#define SYS_ICC_SRE_EL2 s3_4_c12_c9_5
#define SYS_ICH_HCR_EL2 s3_4_c12_c11_0
#define SYS_ZCR_EL2 s3_4_c1_c2_0
#define SYS_PMBIDR_EL1 s3_0_c9_c10_7
#define SYS_PMSCR_EL2 s3_4_c9_c9_0
#define SYS_LORC_EL1 s3_0_c10_c4_3
#define SYS_AMUSERENR_EL0 s3_3_c13_c2_3
#define SYS_RNDR_EL0 s3_3_c2_c4_0

#define CurrentEL_EL1 (1 << 2)
#define CurrentEL_EL2 (2 << 2)

#define ICC_SRE_EL2_SRE (1 << 0)	/* EL2 uses the GIC system registers */
#define ICC_SRE_EL2_ENABLE (1 << 3)	/* and EL1 may choose to */

/* CNTHCTL_EL2 without E2H: EL1 and EL0 may use the physical counter and timer. */
#define CNTHCTL_EL1PCTEN (1 << 0)
#define CNTHCTL_EL1PCEN (1 << 1)
/* PMCR_EL0.N, bits 15:11: how many event counters there are. */
#define PMCR_EL0_N_SHIFT 11
/* PMBIDR_EL1.P: the profiling buffer is owned by a higher exception level. */
#define PMBIDR_EL1_P_SHIFT 4

/* Arm ARM, SCTLR_EL1: the bits the kernel sets. */
#define SCTLR_ELx_M (_AC(1, UL) << 0)		/* stage 1 translation on */
#define SCTLR_ELx_C (_AC(1, UL) << 2)		/* data accesses may be cached */
#define SCTLR_ELx_SA (_AC(1, UL) << 3)		/* SP alignment checked at EL1 */
#define SCTLR_EL1_SA0 (_AC(1, UL) << 4)		/* and at EL0 */
#define SCTLR_EL1_SED (_AC(1, UL) << 8)		/* no AArch32 SETEND at EL0 */
#define SCTLR_EL1_EOS (_AC(1, UL) << 11)	/* exception return is context synchronising */
#define SCTLR_ELx_I (_AC(1, UL) << 12)		/* instruction fetches may be cached */
#define SCTLR_EL1_DZE (_AC(1, UL) << 14)	/* EL0 may use DC ZVA */
#define SCTLR_EL1_UCT (_AC(1, UL) << 15)	/* EL0 may read CTR_EL0 */
#define SCTLR_EL1_nTWE (_AC(1, UL) << 18)	/* EL0 WFE does not trap */
#define SCTLR_EL1_TSCXT (_AC(1, UL) << 20)	/* EL0 access to SCXTNUM traps */
#define SCTLR_ELx_IESB (_AC(1, UL) << 21)	/* an implicit error barrier on exceptions */
#define SCTLR_EL1_EIS (_AC(1, UL) << 22)	/* exception entry is context synchronising */
#define SCTLR_EL1_SPAN (_AC(1, UL) << 23)	/* exceptions to EL1 keep PSTATE.PAN */
#define SCTLR_EL1_UCI (_AC(1, UL) << 26)	/* EL0 may clean and invalidate caches by VA */
#define SCTLR_EL1_nTLSMD (_AC(1, UL) << 28)	/* AArch32 LDM/STM to Device: no trap */
#define SCTLR_EL1_LSMAOE (_AC(1, UL) << 29)	/* and keep their order */
#define SCTLR_ELx_ITFSB (_AC(1, UL) << 37)	/* tag-check faults synchronised on exceptions */
#define SCTLR_EL1_ATA0 (_AC(1, UL) << 42)	/* EL0 may use allocation tags */
#define SCTLR_ELx_ATA (_AC(1, UL) << 43)	/* and EL1 */

/*
 * MMU off: the bits the first architecture versions reserved as one (later
 * ones gave them the meanings above, keeping 1 the compatible value), but
 * SPAN, which waits for the MMU-on value.
 */
#define INIT_SCTLR_EL1_MMU_OFF (SCTLR_EL1_EOS | SCTLR_EL1_TSCXT | SCTLR_EL1_EIS | \
				SCTLR_EL1_nTLSMD | SCTLR_EL1_LSMAOE)
/* Arm ARM, SCTLR_EL2 without E2H: bits 4, 5, 11, 16, 18, 22, 23, 28 and 29 are RES1. */
#define INIT_SCTLR_EL2_MMU_OFF _AC(0x30c50830, UL)
/* MMU and caches on; EL0 may read CTR_EL0 and maintain caches, its WFE runs and its WFI traps. */
#define INIT_SCTLR_EL1_MMU_ON (SCTLR_ELx_M | SCTLR_ELx_C | SCTLR_ELx_SA | SCTLR_EL1_SA0 |  \
			       SCTLR_EL1_SED | SCTLR_ELx_I | SCTLR_EL1_DZE | SCTLR_EL1_UCT | \
			       SCTLR_EL1_nTWE | SCTLR_ELx_IESB | SCTLR_EL1_SPAN |            \
			       SCTLR_ELx_ITFSB | SCTLR_ELx_ATA | SCTLR_EL1_ATA0 |            \
			       SCTLR_EL1_UCI | INIT_SCTLR_EL1_MMU_OFF)

/* Arm ARM, HCR_EL2. */
#define HCR_TGE (_AC(1, UL) << 27)	/* EL0 exceptions go to EL2: the host runs there */
#define HCR_RW (_AC(1, UL) << 31)	/* EL1 is AArch64 */
#define HCR_E2H (_AC(1, UL) << 34)	/* EL2 host: EL1 register names reach EL2's */
#define HCR_APK (_AC(1, UL) << 40)	/* pointer-authentication keys do not trap */
#define HCR_API (_AC(1, UL) << 41)	/* nor do the instructions */
#define HCR_ATA (_AC(1, UL) << 56)	/* allocation tags do not trap */
/* The kernel at EL1 over a stub at EL2, or itself at EL2 with the host extensions. */
#define HCR_HOST_NVHE_FLAGS (HCR_RW | HCR_API | HCR_APK | HCR_ATA)
#define HCR_HOST_VHE_FLAGS (HCR_RW | HCR_TGE | HCR_E2H)

#define CPTR_EL2_DEFAULT 0x33ff
#define CPTR_EL2_TZ (1 << 8)
#define ZCR_ELx_LEN_MAX 0x1ff
#define MDCR_EL2_E2PB_MASK (3 << 12)
#define MDCR_EL2_TPMS (1 << 14)
#define PMSCR_EL2_PA_TS 0x50
#define INIT_PSTATE_EL1_STUB 0x3c5

/*
 * Arm ARM, TCR_EL1. TxSZ = 64 - the VA bits of the range; IRGNn and ORGNn
 * 1: table walks cached write-back write-allocate; SHn 3: inner shareable.
 * TG0 and TG1 encode the granule differently: 1 and 3 are both 64 KB.
 */
#define TCR_T0SZ(x) ((x) << 0)
#define TCR_IRGN0_WBWA (_AC(1, UL) << 8)
#define TCR_ORGN0_WBWA (_AC(1, UL) << 10)
#define TCR_SH0_INNER (_AC(3, UL) << 12)
#define TCR_TG0_64K (_AC(1, UL) << 14)
#define TCR_T1SZ(x) ((x) << 16)
#define TCR_A1 (_AC(1, UL) << 22)	/* the ASID comes from TTBR1_EL1 */
#define TCR_IRGN1_WBWA (_AC(1, UL) << 24)
#define TCR_ORGN1_WBWA (_AC(1, UL) << 26)
#define TCR_SH1_INNER (_AC(3, UL) << 28)
#define TCR_TG1_64K (_AC(3, UL) << 30)
#define TCR_ASID16 (_AC(1, UL) << 36)	/* AS: 16-bit ASIDs */
#define TCR_TBI0 (_AC(1, UL) << 37)	/* user addresses ignore their top byte */
/*
 * Both halves 48 bits (T0SZ is set again from idmap_t0sz); IPS, HA, HD
 * and E0PD are filled in at run time from what the CPU has.
 */
#define TCR_EL1_INIT (TCR_T0SZ(64 - 48) | TCR_IRGN0_WBWA | TCR_ORGN0_WBWA | TCR_SH0_INNER |     \
		      TCR_TG0_64K | TCR_T1SZ(64 - 48) | TCR_A1 | TCR_IRGN1_WBWA | TCR_ORGN1_WBWA | \
		      TCR_SH1_INNER | TCR_TG1_64K | TCR_ASID16 | TCR_TBI0 | TCR_NFD1)
/* NFD0 and NFD1: SVE non-faulting accesses to that half do not walk the tables. */
#define TCR_NFD0 (_AC(1, UL) << 53)
#define TCR_NFD1 (_AC(1, UL) << 54)
#define TCR_HA (_AC(1, UL) << 39)
/* TCR_EL1.IPS, bits 34:32: the physical address size, as ID_AA64MMFR0_EL1.PARange encodes it. */
#define TCR_IPS_SHIFT 32
#define TCR_IPS_MAX 6
#define TCR_T0SZ_MASK 0x3f

#define CPACR_EL1_FPEN (3 << 20)	/* CPACR_EL1.FPEN 3: FP/SIMD does not trap at EL0 or EL1 */
#define MDSCR_EL1_SS (1 << 0)		/* MDSCR_EL1.SS: software step on */
#define MDSCR_EL1_TDCC (1 << 12)	/* EL0 access to the debug comms channel traps */

#define MIDR_A64FX 0x460f0010
#define MIDR_A64FX_IGNORED (1 << 20)

#define MPIDR_HWID_BITMASK _AC(0xff00ffffff, UL)

#define ID_AA64ISAR0_EL1_CRC32_SHIFT 16
#define ID_AA64ISAR0_EL1_ATOMIC_SHIFT 20

#ifndef __ASSEMBLY__
#include <asm/alternative-macros.h>
#include <tovek/types.h>

#define read_sysreg(r) ({                                  \
	u64 __val;                                         \
	asm volatile("mrs %0, " __stringify(r) : "=r"(__val)); \
	__val; })

#define write_sysreg(v, r) do {                                   \
	u64 __val = (u64)(v);                                     \
	asm volatile("msr " __stringify(r) ", %x0" : : "rZ"(__val)); \
} while (0)

#define isb() asm volatile("isb" : : : "memory")
#define dsb(opt) asm volatile("dsb " #opt : : : "memory")
#define dmb(opt) asm volatile("dmb " #opt : : : "memory")
#define wfe() asm volatile("wfe" : : : "memory")
#define sev() asm volatile("sev" : : : "memory")
#define wfi() asm volatile("wfi" : : : "memory")

/* Bits [shift, shift + width) of a register value, unsigned and signed. */
static inline unsigned int cpuid_field(u64 reg, unsigned int shift)
{
	return (reg >> shift) & 0xf;
}

static inline int cpuid_signed_field(u64 reg, unsigned int shift)
{
	return (int)((s64)(reg << (60 - shift)) >> 60);
}

/*
 * Everything masked. With GIC priority masking PMR then holds 0xf0 (see
 * asm/irqflags.h), so that a saved mask reads as interrupts off.
 */
static inline void local_daif_mask(void)
{
	asm volatile("msr daifset, #0xf\n"
		     ALTERNATIVE("nop", "msr s3_0_c4_c6_0, %0", ARM64_FEAT_IRQ_PRIO_MASKING) // ICC_PMR_EL1
		     : : "r"(0xf0UL) : "memory");
}
#endif
