/* The AArch64 register layout user space sees (ptrace, core dumps, signal frames). */
#pragma once

#ifndef __ASSEMBLY__
#include <stdint.h>

struct user_pt_regs {
	uint64_t regs[31];
	uint64_t sp;
	uint64_t pc;
	uint64_t pstate;
};

static_assert(sizeof(struct user_pt_regs) == 272, "user_pt_regs is a fixed ABI layout");

/*
 * The FP/SIMD registers: V0-V31 (each as its low and high 64 bits), then
 * FPSR and FPCR. Eight-byte aligned, so that the kernel's task structure
 * can hold it where its layout puts it.
 */
struct user_fpsimd_state {
	uint64_t vregs[32][2];
	uint32_t fpsr;
	uint32_t fpcr;
	uint32_t __reserved[2];
};

static_assert(__builtin_offsetof(struct user_fpsimd_state, fpsr) == 0x200, "FPSR follows V31");
static_assert(sizeof(struct user_fpsimd_state) == 528, "user_fpsimd_state is a fixed ABI layout");
#endif

/* PSTATE as saved in SPSR_EL1. */
#define PSR_MODE_EL0t 0x00000000
#define PSR_MODE_EL1t 0x00000004
#define PSR_MODE_EL1h 0x00000005
#define PSR_MODE_EL2t 0x00000008
#define PSR_MODE_EL2h 0x00000009
#define PSR_MODE_MASK 0x0000000f
#define PSR_MODE32_BIT 0x00000010
#define PSR_F_BIT 0x00000040
#define PSR_I_BIT 0x00000080
#define PSR_A_BIT 0x00000100
#define PSR_D_BIT 0x00000200
#define PSR_BTYPE_MASK 0x00000c00
#define PSR_BTYPE_SHIFT 10
#define PSR_SSBS_BIT 0x00001000
#define PSR_SS_BIT 0x00200000
#define PSR_PAN_BIT 0x00400000
#define PSR_UAO_BIT 0x00800000
#define PSR_V_BIT 0x10000000
#define PSR_C_BIT 0x20000000
#define PSR_Z_BIT 0x40000000
#define PSR_N_BIT 0x80000000
