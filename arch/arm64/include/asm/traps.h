/*
 * Traps: undefined-instruction hooks, signalling a user task for a fault,
 * and stopping on a kernel error.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/types.h>

struct pt_regs;
struct task_struct;

struct undef_hook {
	struct list_head node;
	u32 instr_mask;
	u32 instr_val;
	u64 pstate_mask;
	u64 pstate_val;
	int (*fn)(struct pt_regs *regs, u32 instr);
};

extern "C" {
void register_undef_hook(struct undef_hook *hook);
void unregister_undef_hook(struct undef_hook *hook);

void force_signal_inject(int signal, int code, unsigned long address, unsigned long err);
void arm64_notify_die(const char *str, struct pt_regs *regs, int signo, int sicode,
		      unsigned long far, unsigned long err);
void arm64_force_sig_fault(int signo, int code, unsigned long far, const char *str);
void arm64_force_sig_mceerr(int code, unsigned long far, short lsb, const char *str);
void arm64_force_sig_ptrace_errno_trap(int errno, unsigned long far, const char *str);
void arm64_notify_segfault(unsigned long addr);
void arm64_skip_faulting_instruction(struct pt_regs *regs, unsigned long size);

void die(const char *str, struct pt_regs *regs, long err);
void arm64_serror_panic(struct pt_regs *regs, unsigned long esr) __attribute__((noreturn));
bool arm64_is_fatal_ras_serror(struct pt_regs *regs, unsigned long esr);

void __pte_error(const char *file, int line, unsigned long val);
void __pmd_error(const char *file, int line, unsigned long val);
void __pud_error(const char *file, int line, unsigned long val);
void __pgd_error(const char *file, int line, unsigned long val);

void trap_init(void);

extern int show_unhandled_signals;
}
