/*
 * The C side of exception entry: the handlers the vector stubs call, and
 * the owners they pass each exception to.
 */
#pragma once

#include <tovek/types.h>

struct pt_regs;

extern "C" {
/* Called by the vector stubs with the frame they built. */
void el1t_64_sync_handler(struct pt_regs *regs);
void el1t_64_irq_handler(struct pt_regs *regs);
void el1t_64_fiq_handler(struct pt_regs *regs);
void el1t_64_error_handler(struct pt_regs *regs);
void el1h_64_sync_handler(struct pt_regs *regs);
void el1h_64_irq_handler(struct pt_regs *regs);
void el1h_64_fiq_handler(struct pt_regs *regs);
void el1h_64_error_handler(struct pt_regs *regs);
void el0t_64_sync_handler(struct pt_regs *regs);
void el0t_64_irq_handler(struct pt_regs *regs);
void el0t_64_fiq_handler(struct pt_regs *regs);
void el0t_64_error_handler(struct pt_regs *regs);
void el0t_32_sync_handler(struct pt_regs *regs);
void el0t_32_irq_handler(struct pt_regs *regs);
void el0t_32_fiq_handler(struct pt_regs *regs);
void el0t_32_error_handler(struct pt_regs *regs);
void handle_bad_stack(struct pt_regs *regs) __attribute__((noreturn));
void do_notify_resume(struct pt_regs *regs, unsigned long thread_flags);
void exit_to_user_mode(void);
/* NMI context: also entered by the GIC's root handler around a pseudo-NMI. */
void arm64_enter_nmi(struct pt_regs *regs);
void arm64_exit_nmi(struct pt_regs *regs);

/* Memory aborts and debug exceptions. */
void do_mem_abort(unsigned long far, unsigned long esr, struct pt_regs *regs);
void do_sp_pc_abort(unsigned long addr, unsigned long esr, struct pt_regs *regs);
void do_debug_exception(unsigned long addr_if_watchpoint, unsigned long esr, struct pt_regs *regs);
void hook_debug_fault_code(int nr, int (*fn)(unsigned long, unsigned long, struct pt_regs *),
			   int sig, int code, const char *name);

/* Traps. */
void do_undefinstr(struct pt_regs *regs);
void do_sysinstr(unsigned long esr, struct pt_regs *regs);
void do_bti(struct pt_regs *regs);
void do_ptrauth_fault(struct pt_regs *regs, unsigned long esr);
void bad_el0_sync(struct pt_regs *regs, int reason, unsigned long esr);
void do_serror(struct pt_regs *regs, unsigned long esr);
void panic_bad_stack(struct pt_regs *regs, unsigned long esr, unsigned long far)
	__attribute__((noreturn));

/* FP/SIMD and SVE traps. */
void do_fpsimd_acc(unsigned long esr, struct pt_regs *regs);
void do_sve_acc(unsigned long esr, struct pt_regs *regs);
void do_fpsimd_exc(unsigned long esr, struct pt_regs *regs);

/* System calls. */
void do_el0_svc(struct pt_regs *regs);
}
