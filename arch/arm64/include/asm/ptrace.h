/*
 * The exception frame every entry stub builds on the kernel stack. Its
 * first 272 bytes are the user-visible register layout; the offsets below
 * are what the assembly uses, and the static_asserts tie them to the
 * structure.
 */
#pragma once

#include <uapi/asm/ptrace.h>

#define S_X0 0
#define S_X2 16
#define S_X4 32
#define S_X6 48
#define S_X8 64
#define S_X10 80
#define S_X12 96
#define S_X14 112
#define S_X16 128
#define S_X18 144
#define S_X20 160
#define S_X22 176
#define S_X24 192
#define S_X26 208
#define S_X28 224
#define S_LR 240
#define S_SP 248
#define S_PC 256
#define S_PSTATE 264
#define S_ORIG_X0 272
#define S_SYSCALLNO 280
#define S_LOCKDEP_HARDIRQS 284
#define S_EXIT_RCU 286
#define S_ORIG_ADDR_LIMIT 288
#define S_PMR_SAVE 296
#define S_STACKFRAME 304
#define S_FRAME_SIZE 320

#define NO_SYSCALL (-1)

/* PSTATE bits of AArch32 state that the register dump decodes. */
#define PSR_AA32_MODE_USR 0x00000010
#define PSR_AA32_T_BIT 0x00000020
#define PSR_AA32_F_BIT 0x00000040
#define PSR_AA32_I_BIT 0x00000080
#define PSR_AA32_A_BIT 0x00000100
#define PSR_AA32_E_BIT 0x00000200
#define PSR_AA32_Q_BIT 0x08000000

#ifndef __ASSEMBLY__
#include <asm/irqflags.h>
#include <tovek/types.h>

struct pt_regs {
	union {
		struct user_pt_regs user_regs;
		struct {
			u64 regs[31];
			u64 sp;
			u64 pc;
			u64 pstate;
		};
	};
	u64 orig_x0;
	s32 syscallno;
	u16 lockdep_hardirqs;
	u16 exit_rcu;
	u64 orig_addr_limit;
	u64 pmr_save;
	u64 stackframe[2];
};

static_assert(sizeof(struct pt_regs) == S_FRAME_SIZE);
static_assert(__builtin_offsetof(struct pt_regs, regs) == S_X0);
static_assert(__builtin_offsetof(struct pt_regs, regs[30]) == S_LR);
static_assert(__builtin_offsetof(struct pt_regs, sp) == S_SP);
static_assert(__builtin_offsetof(struct pt_regs, pc) == S_PC);
static_assert(__builtin_offsetof(struct pt_regs, pstate) == S_PSTATE);
static_assert(__builtin_offsetof(struct pt_regs, orig_x0) == S_ORIG_X0);
static_assert(__builtin_offsetof(struct pt_regs, syscallno) == S_SYSCALLNO);
static_assert(__builtin_offsetof(struct pt_regs, lockdep_hardirqs) == S_LOCKDEP_HARDIRQS);
static_assert(__builtin_offsetof(struct pt_regs, exit_rcu) == S_EXIT_RCU);
static_assert(__builtin_offsetof(struct pt_regs, orig_addr_limit) == S_ORIG_ADDR_LIMIT);
static_assert(__builtin_offsetof(struct pt_regs, pmr_save) == S_PMR_SAVE);
static_assert(__builtin_offsetof(struct pt_regs, stackframe) == S_STACKFRAME);

static inline bool user_mode(const struct pt_regs *regs)
{
	return (regs->pstate & PSR_MODE_MASK) == PSR_MODE_EL0t;
}

static inline bool compat_user_mode(const struct pt_regs *regs)
{
	return (regs->pstate & (PSR_MODE32_BIT | PSR_MODE_MASK)) == PSR_MODE32_BIT;
}

static inline unsigned long instruction_pointer(const struct pt_regs *regs)
{
	return regs->pc;
}

/*
 * The interrupted context had interrupts on: PSTATE.I clear and, with GIC
 * priority masking, its priority mask fully open.
 */
static inline bool interrupts_enabled(const struct pt_regs *regs)
{
	if (regs->pstate & PSR_I_BIT)
		return false;
	return !irqs_masked_by_priority() || regs->pmr_save == GIC_PRIO_IRQON;
}
#endif
