/*
 * The low-level task state that assembly reaches at fixed offsets: the
 * thread flags, the user-access limit and the preemption count.
 */
#pragma once

#include <tovek/const.h>

#define TI_FLAGS 0
#define TI_ADDR_LIMIT 8
#define TI_PREEMPT 16

/* Thread flag bits: assembly tests them by number. */
#define TF_SIGPENDING 0
#define TF_NEED_RESCHED 1
#define TF_NOTIFY_RESUME 2
#define TF_FOREIGN_FPSTATE 3
#define TF_UPROBE 4
#define TF_FSCHECK 5
#define TF_NOHZ 7
#define TF_SYSCALL_TRACE 8
#define TF_SYSCALL_AUDIT 9
#define TF_SYSCALL_TRACEPOINT 10
#define TF_SECCOMP 11
#define TF_SYSCALL_EMU 12
#define TF_RESTORE_SIGMASK 20
#define TF_SINGLESTEP 21
#define TF_SVE 23
#define TF_SVE_VL_INHERIT 24
#define TF_SSBD 25

#define _TF_WORK_MASK 0x3f
#define _TF_SYSCALL_WORK 0x1f80
#define _TF_SYSCALL_WORK_OR_STEP 0x201f80

/* Highest address the user-access routines accept for user access. */
#define USER_DS _AC(0x0000ffffffffffff, UL)
#define KERNEL_DS (~_AC(0, UL))

#ifndef __ASSEMBLY__
#include <tovek/types.h>

/* A thread flag as a mask. */
#define TF_BIT(flag) (1UL << (flag))

static_assert(_TF_WORK_MASK == (TF_BIT(TF_SIGPENDING) | TF_BIT(TF_NEED_RESCHED) |
				TF_BIT(TF_NOTIFY_RESUME) | TF_BIT(TF_FOREIGN_FPSTATE) |
				TF_BIT(TF_UPROBE) | TF_BIT(TF_FSCHECK)));
static_assert(_TF_SYSCALL_WORK == (TF_BIT(TF_NOHZ) | TF_BIT(TF_SYSCALL_TRACE) |
				   TF_BIT(TF_SYSCALL_AUDIT) | TF_BIT(TF_SYSCALL_TRACEPOINT) |
				   TF_BIT(TF_SECCOMP) | TF_BIT(TF_SYSCALL_EMU)));
static_assert(_TF_SYSCALL_WORK_OR_STEP == (_TF_SYSCALL_WORK | TF_BIT(TF_SINGLESTEP)));

/* Must stay first in task_struct: assembly finds it through SP_EL0. */
struct thread_info {
	unsigned long flags;
	unsigned long addr_limit;
	union {
		u64 preempt_count;
		struct {
			u32 count;
			u32 need_resched;
		} preempt;
	};
	int cpu;
};

static_assert(__builtin_offsetof(struct thread_info, flags) == TI_FLAGS);
static_assert(__builtin_offsetof(struct thread_info, addr_limit) == TI_ADDR_LIMIT);
static_assert(__builtin_offsetof(struct thread_info, preempt_count) == TI_PREEMPT);
#endif
