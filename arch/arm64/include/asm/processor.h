/* The architecture's per-task state kept outside the exception frame. */
#pragma once

#include <asm/fpsimd.h>
#include <asm/memory.h>
#include <tovek/const.h>
#include <tovek/types.h>

/* The callee-saved registers of a task that is switched out; pc is where it resumes. */
struct cpu_context {
	unsigned long x19, x20, x21, x22, x23, x24, x25, x26, x27, x28;
	unsigned long fp;
	unsigned long sp;
	unsigned long pc;
};

/* PENDING(ptrace): the ptrace debug state (ptrace register sets). */
struct thread_struct {
	struct cpu_context cpu_context;
	/* What user space may see as a block: TLS (TPIDR_EL0, TPIDRRO_EL0 for 32-bit tasks), FP/SIMD. */
	struct {
		unsigned long tp_value;
		unsigned long tp2_value;
		struct user_fpsimd_state fpsimd_state;
	} uw;
	/* The CPU whose registers last held the FP/SIMD state, FPSIMD_NO_CPU for none. */
	unsigned int fpsimd_cpu;
	/* The SVE registers (Z, P, FFR) while the task uses SVE, or null. */
	void *sve_state;
	/* The vector length in bytes, and the one to take at the next exec (0: the default). */
	unsigned int sve_vl;
	unsigned int sve_vl_onexec;
	/* The last fault reported to user space (address and ESR). */
	unsigned long fault_address;
	unsigned long fault_code;
};

#define TASK_SIZE_64 (_AC(1, UL) << 48)

/* The spin-wait hint: lets another hardware thread of this core run. */
static inline void cpu_relax(void)
{
	asm volatile("yield" : : : "memory");
}

/* A task's user-mode frame sits at the top of its kernel stack. */
#define task_pt_regs(p) \
	(reinterpret_cast<struct pt_regs *>(task_stack_page(p) + THREAD_SIZE) - 1)
#define current_pt_regs() task_pt_regs(current)

struct pt_regs;

struct task_struct;

extern "C" {
/* Switches register state and stack; returns the task this CPU ran before next resumed. */
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next);
/* A new task's first frame: a kernel thread runs stack_start(stk_sz), a user task returns 0. */
int copy_thread(unsigned long clone_flags, unsigned long stack_start, unsigned long stk_sz,
		struct task_struct *p);
void tls_preserve_current_state(void);
void flush_thread(void);
void release_thread(struct task_struct *tsk);
void arch_release_task_struct(struct task_struct *tsk);
/* The architecture's part of the task cache set-up. */
void arch_task_cache_init(void);
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);
/* Where a sleeping task waits, or 0 for a running one. */
unsigned long get_wchan(struct task_struct *p);
void cpu_do_idle(void);
void arch_cpu_idle(void);
/* The register dump of every crash report, and the same with a call trace. */
void __show_regs(struct pt_regs *regs);
void show_regs(struct pt_regs *regs);
}
