/* The system registers a CPU saves before a sleep that loses its state. */
#pragma once

#define NR_CTX_REGS 12

/* Byte offsets of the pairs cpu_do_suspend and cpu_do_resume store and load. */
#define CPU_CTX_TPIDR_EL0 0
#define CPU_CTX_CONTEXTIDR_EL1 16
#define CPU_CTX_CPACR_EL1 32
#define CPU_CTX_VBAR_EL1 48
#define CPU_CTX_OSLSR_EL1 64
#define CPU_CTX_TPIDR_EL1 80
#define CPU_CTX_SP 96

#ifndef __ASSEMBLY__
#include <tovek/types.h>

/* Index of each register in ctx_regs. */
enum cpu_ctx_reg {
	CTX_TPIDR_EL0,
	CTX_TPIDRRO_EL0,
	CTX_CONTEXTIDR_EL1,
	CTX_OSDLR_EL1,
	CTX_CPACR_EL1,
	CTX_TCR_EL1,
	CTX_VBAR_EL1,
	CTX_MDSCR_EL1,
	CTX_OSLSR_EL1,
	CTX_SCTLR_EL1,
	CTX_TPIDR_EL1,
	CTX_SP_EL0,
};

struct alignas(16) cpu_suspend_ctx {
	u64 ctx_regs[NR_CTX_REGS];
	u64 sp;
};
static_assert(CTX_SP_EL0 + 1 == NR_CTX_REGS);
static_assert(sizeof(struct cpu_suspend_ctx) == 112);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, ctx_regs[CTX_TPIDR_EL0]) == CPU_CTX_TPIDR_EL0);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, ctx_regs[CTX_CONTEXTIDR_EL1]) ==
	      CPU_CTX_CONTEXTIDR_EL1);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, ctx_regs[CTX_CPACR_EL1]) == CPU_CTX_CPACR_EL1);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, ctx_regs[CTX_VBAR_EL1]) == CPU_CTX_VBAR_EL1);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, ctx_regs[CTX_OSLSR_EL1]) == CPU_CTX_OSLSR_EL1);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, ctx_regs[CTX_TPIDR_EL1]) == CPU_CTX_TPIDR_EL1);
static_assert(__builtin_offsetof(struct cpu_suspend_ctx, sp) == CPU_CTX_SP);

extern "C" {
void cpu_do_suspend(struct cpu_suspend_ctx *ctx);
void cpu_do_resume(struct cpu_suspend_ctx *ctx);
}
#endif
