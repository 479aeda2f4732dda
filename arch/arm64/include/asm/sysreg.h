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

#define ICC_SRE_EL2_SRE (1 << 0)
#define ICC_SRE_EL2_ENABLE (1 << 3)

/* SCTLR values: the reserved-one bits only (MMU off), and the MMU-on value. */
#define INIT_SCTLR_EL1_MMU_OFF _AC(0x30500800, UL)
#define INIT_SCTLR_EL2_MMU_OFF _AC(0x30c50830, UL)
#define INIT_SCTLR_EL1_MMU_ON _AC(0x00000c2034f4d91d, UL)

#define HCR_HOST_NVHE_FLAGS _AC(0x0100030080000000, UL)
#define HCR_HOST_VHE_FLAGS _AC(0x0000000488000000, UL)

#define CPTR_EL2_DEFAULT 0x33ff
#define CPTR_EL2_TZ (1 << 8)
#define ZCR_ELx_LEN_MAX 0x1ff
#define MDCR_EL2_E2PB_MASK (3 << 12)
#define MDCR_EL2_TPMS (1 << 14)
#define PMSCR_EL2_PA_TS 0x50
#define INIT_PSTATE_EL1_STUB 0x3c5

#define MAIR_EL1_INIT _AC(0x0000bbff440c0400, UL)
#define TCR_EL1_INIT _AC(0x00400030f5507510, UL)
#define TCR_NFD0 (_AC(1, UL) << 53)
#define TCR_NFD1 (_AC(1, UL) << 54)
#define TCR_HA (_AC(1, UL) << 39)
#define TCR_IPS_SHIFT 32
#define TCR_IPS_MAX 6
#define TCR_T0SZ_MASK 0x3f

#define CPACR_EL1_FPEN (3 << 20)
#define MDSCR_EL1_TDCC (1 << 12)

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
