/*
 * The C side of exception entry: classify each exception by its class,
 * enter the right kernel context, set the interrupt masks the work may
 * run with, hand the exception to its owner and undo the context on the
 * way out. The order is fixed: read ESR and FAR, enter the context,
 * unmask, handle, mask, leave the context.
 *
 * PENDING(context-tracking): context tracking is called at its places.
 * PENDING(trace): so are the hardware-latency and OS-noise tracer hooks.
 *
 * With GIC priority masking the DAIF values below are written through
 * local_daif_restore, which turns masked IRQs into the interrupts-off
 * priority (asm/irqflags.h); only the interrupt entry writes DAIF as is,
 * so that nothing but the root handler opens PSTATE.I.
 */
#include <asm/cpufeature.h>
#include <asm/spectre.h>
#include <asm/esr.h>
#include <asm/irq.h>
#include <asm/exception.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/sysreg.h>
#include <asm/traps.h>
#include <tovek/rcutree.h>
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>

struct nmi_ctx {
	u64 hcr;
	unsigned int cnt;
};

extern "C" {
/* The task whose SP_EL0 an entry from user mode loads. */
__section(PER_CPU_SECTION) struct task_struct *__entry_task = &init_task;
/* Nonzero when this CPU needs the speculative-store-bypass firmware call. */
__section(PER_CPU_SECTION) unsigned long arm64_ssbd_callback_required; // read as 64 bits by entry.S
__section(PER_CPU_SECTION) struct nmi_ctx nmi_contexts;
__section(PER_CPU_SECTION) struct bp_hardening_data bp_hardening_data;
__section(PER_CPU_SECTION) int __in_cortex_a76_erratum_1463225_wa;
}

/* The vectors switch to this stack when a frame would overflow a task stack. */
DEFINE_PER_CPU_ALIGNED(unsigned long[OVERFLOW_STACK_SIZE / sizeof(long)], overflow_stack, 16)

/* The interrupted context's masks, its priority mask included. */
static inline void local_daif_inherit(const struct pt_regs *regs)
{
	if (irqs_masked_by_priority()) {
		gic_write_pmr(static_cast<u32>(regs->pmr_save));
		gic_pmr_sync_barrier();
	}
	write_daif(regs->pstate & DAIF_MASK);
}

/*
 * The branch-predictor invalidation this CPU needs before running code
 * that user space may have trained: only a system with the hardening
 * capability runs the callback the mitigation code installed.
 */
void arm64_apply_bp_hardening(void)
{
	if (!cpus_have_const_cap(ARM64_WORKAROUND_BP_HARDENING))
		return;
	struct bp_hardening_data *d = this_cpu_ptr(&bp_hardening_data);
	if (d->fn)
		d->fn();
}

static void enter_from_kernel_mode(struct pt_regs *regs)
{
	regs->exit_rcu = false;
	if (is_idle_task(current)) {
		// Only the idle task can be in an extended quiescent state here.
		rcu_irq_enter();
		regs->exit_rcu = true;
		return;
	}
	// PENDING(context-tracking): __rcu_irq_enter_check_tick when context tracking is on.
}

static void exit_to_kernel_mode(struct pt_regs *regs)
{
	if (regs->exit_rcu)
		rcu_irq_exit();
}

static void enter_from_user_mode(void)
{
	// PENDING(context-tracking): context tracking (__context_tracking_exit).
}

extern "C" void exit_to_user_mode(void)
{
	// PENDING(context-tracking): context tracking (__context_tracking_enter).
}

static inline bool running_at_el2(void)
{
	return read_sysreg(CurrentEL) == CurrentEL_EL2;
}

/* NMI context: SErrors, pseudo-NMIs, the bad-stack path, fatal entries. */
void arm64_enter_nmi(struct pt_regs *regs)
{
	regs->lockdep_hardirqs = 0;
	if (running_at_el2()) {
		// Keep TGE set across nested NMIs; only the outermost restores it.
		struct nmi_ctx *nmi = this_cpu_ptr(&nmi_contexts);
		if (nmi->cnt) {
			nmi->cnt++;
		} else {
			u64 hcr = read_sysreg(hcr_el2);
			if (!(hcr & HCR_TGE)) {
				write_sysreg(hcr | HCR_TGE, hcr_el2);
				isb();
			}
			nmi->cnt = 1;
			nmi->hcr = hcr;
		}
	}
	printk_nmi_enter();
	BUG_ON((preempt_count() & NMI_MASK) == NMI_MASK);
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	rcu_nmi_enter();
	// PENDING(trace): trace_hwlat_callback(1), trace_osnoise_callback(1).
}

void arm64_exit_nmi(struct pt_regs *regs)
{
	// PENDING(trace): trace_osnoise_callback(0), trace_hwlat_callback(0).
	rcu_nmi_exit();
	BUG_ON(!in_nmi());
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
	printk_nmi_exit();
	if (running_at_el2()) {
		struct nmi_ctx *nmi = this_cpu_ptr(&nmi_contexts);
		if (!--nmi->cnt && !(nmi->hcr & HCR_TGE)) {
			write_sysreg(nmi->hcr, hcr_el2);
			isb();
		}
	}
}

static __noreturn void __panic_unhandled(struct pt_regs *regs, const char *vector, unsigned long esr)
{
	arm64_enter_nmi(regs);
	console_verbose();
	pr_crit("Unhandled %s exception on CPU%d, ESR 0x%08lx -- %s\n", vector,
		smp_processor_id(), esr, esr_get_class_string(static_cast<u32>(esr)));
	__show_regs(regs);
	panic("Unhandled exception");
}

extern "C" void handle_bad_stack(struct pt_regs *regs)
{
	unsigned long esr = read_sysreg(esr_el1);
	unsigned long far = read_sysreg(far_el1);

	arm64_enter_nmi(regs);
	panic_bad_stack(regs, esr, far);
}

/* ---------------------------------------------------- from the kernel */

/*
 * An ordinary exception from the kernel: the owner runs with the masks of
 * the interrupted context, and everything is masked again before the
 * context is left.
 */
template <typename Owner>
static __always_inline void el1_ordinary(struct pt_regs *regs, Owner owner)
{
	enter_from_kernel_mode(regs);
	local_daif_inherit(regs);
	owner();
	local_daif_mask();
	exit_to_kernel_mode(regs);
}

static void el1_abort(struct pt_regs *regs, unsigned long esr)
{
	unsigned long far = read_sysreg(far_el1);

	el1_ordinary(regs, [&] { do_mem_abort(untagged_addr(far), esr, regs); });
}

static void el1_pc(struct pt_regs *regs, unsigned long esr)
{
	unsigned long far = read_sysreg(far_el1);

	el1_ordinary(regs, [&] { do_sp_pc_abort(far, esr, regs); });
}

static void el1_undef(struct pt_regs *regs)
{
	el1_ordinary(regs, [&] { do_undefinstr(regs); });
}

static void el1_fpac(struct pt_regs *regs, unsigned long esr)
{
	el1_ordinary(regs, [&] { do_ptrauth_fault(regs, esr); });
}

static void el1_dbg(struct pt_regs *regs, unsigned long esr)
{
	unsigned long far = read_sysreg(far_el1);

	regs->lockdep_hardirqs = 0;
	rcu_nmi_enter();
	if (__this_cpu_read(__in_cortex_a76_erratum_1463225_wa))
		regs->pstate |= PSR_D_BIT;	// the erratum's step: just stop stepping
	else
		do_debug_exception(far, esr, regs);
	rcu_nmi_exit();
}

/*
 * ESR_EL1.EC, bits 31:26, is the class of a synchronous exception; what
 * the ISS below it holds depends on the class, read by its handler.
 */
extern "C" void el1h_64_sync_handler(struct pt_regs *regs)
{
	unsigned long esr = read_sysreg(esr_el1);

	switch (ESR_ELx_EC(esr)) {
	case ESR_ELx_EC_DABT_CUR:
	case ESR_ELx_EC_IABT_CUR:
		el1_abort(regs, esr);
		break;
	case ESR_ELx_EC_PC_ALIGN:
		el1_pc(regs, esr);
		break;
	case ESR_ELx_EC_SYS64:
	case ESR_ELx_EC_UNKNOWN:
		el1_undef(regs);
		break;
	case ESR_ELx_EC_BREAKPT_CUR:
	case ESR_ELx_EC_SOFTSTP_CUR:
	case ESR_ELx_EC_WATCHPT_CUR:
	case ESR_ELx_EC_BRK64:
		el1_dbg(regs, esr);
		break;
	case ESR_ELx_EC_FPAC:
		el1_fpac(regs, esr);
		break;
	default:
		__panic_unhandled(regs, "64-bit el1h sync", esr);
	}
}

/* Interrupt handlers run on the IRQ stack unless already off the task stack. */
static void do_interrupt_handler(struct pt_regs *regs, void (*handler)(struct pt_regs *))
{
	unsigned long sp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));

	if (on_task_stack(current, sp))
		call_on_irq_stack(regs, handler);
	else
		handler(regs);
}

/*
 * With priority masking an interrupt that arrives while the interrupted
 * context had interrupts off can only be a pseudo-NMI: it runs in NMI
 * context. Without it every interrupt is an ordinary one.
 */
static void el1_interrupt(struct pt_regs *regs, void (*handler)(struct pt_regs *))
{
	bool nmi = irqs_masked_by_priority() && !interrupts_enabled(regs);

	write_daif(DAIF_PROCCTX_NOIRQ);
	if (nmi)
		arm64_enter_nmi(regs);
	else
		enter_from_kernel_mode(regs);
	do_interrupt_handler(regs, handler);
	if (nmi)
		arm64_exit_nmi(regs);
	else
		exit_to_kernel_mode(regs);
}

extern "C" void el1h_64_irq_handler(struct pt_regs *regs)
{
	el1_interrupt(regs, handle_arch_irq);
}

extern "C" void el1h_64_fiq_handler(struct pt_regs *regs)
{
	el1_interrupt(regs, handle_arch_fiq);
}

extern "C" void el1h_64_error_handler(struct pt_regs *regs)
{
	unsigned long esr = read_sysreg(esr_el1);

	local_daif_restore(DAIF_ERRCTX);
	arm64_enter_nmi(regs);
	do_serror(regs, esr);
	arm64_exit_nmi(regs);
}

/* ---------------------------------------------------- from user mode */

/* An ordinary exception from user mode: its owner runs in process context. */
static __always_inline void el0_enter_process_context(void)
{
	enter_from_user_mode();
	local_daif_restore(DAIF_PROCCTX);
}

static void el0_da(struct pt_regs *regs, unsigned long esr)
{
	unsigned long far = read_sysreg(far_el1);

	el0_enter_process_context();
	do_mem_abort(untagged_addr(far), esr, regs);
}

static void el0_ia(struct pt_regs *regs, unsigned long esr)
{
	unsigned long far = read_sysreg(far_el1);

	// User code jumped to a kernel address: it may have trained the predictor.
	if (far >= TASK_SIZE_64)
		arm64_apply_bp_hardening();
	el0_enter_process_context();
	do_mem_abort(far, esr, regs);
}

static void el0_pc(struct pt_regs *regs, unsigned long esr)
{
	unsigned long far = read_sysreg(far_el1);

	if (regs->pc >= TASK_SIZE_64)
		arm64_apply_bp_hardening();
	el0_enter_process_context();
	do_sp_pc_abort(far, esr, regs);
}

static void el0_dbg(struct pt_regs *regs, unsigned long esr)
{
	// Only watchpoints give a meaningful FAR.
	unsigned long far = read_sysreg(far_el1);

	enter_from_user_mode();
	do_debug_exception(far, esr, regs);
	local_daif_restore(DAIF_PROCCTX);
}

static void el0_svc(struct pt_regs *regs)
{
	enter_from_user_mode();
	// PENDING(ptrace): the Cortex-A76 erratum 1463225 step for tasks being
	// single-stepped (ARM64_WORKAROUND_1463225 is detected; nothing steps
	// a user task yet).
	do_el0_svc(regs);
}

extern "C" void el0t_64_sync_handler(struct pt_regs *regs)
{
	unsigned long esr = read_sysreg(esr_el1);

	switch (ESR_ELx_EC(esr)) {
	case ESR_ELx_EC_SVC64:
		el0_svc(regs);
		return;
	case ESR_ELx_EC_DABT_LOW:
		el0_da(regs, esr);
		return;
	case ESR_ELx_EC_IABT_LOW:
		el0_ia(regs, esr);
		return;
	case ESR_ELx_EC_PC_ALIGN:
		el0_pc(regs, esr);
		return;
	case ESR_ELx_EC_BREAKPT_LOW:
	case ESR_ELx_EC_SOFTSTP_LOW:
	case ESR_ELx_EC_WATCHPT_LOW:
	case ESR_ELx_EC_BRK64:
		el0_dbg(regs, esr);
		return;
	}

	// Every other class: process context, then its owner.
	el0_enter_process_context();
	switch (ESR_ELx_EC(esr)) {
	case ESR_ELx_EC_FP_ASIMD:
		do_fpsimd_acc(esr, regs);
		break;
	case ESR_ELx_EC_SVE:
		do_sve_acc(esr, regs);
		break;
	case ESR_ELx_EC_FP_EXC64:
		do_fpsimd_exc(esr, regs);
		break;
	case ESR_ELx_EC_SYS64:
	case ESR_ELx_EC_WFx:
		do_sysinstr(esr, regs);
		break;
	case ESR_ELx_EC_SP_ALIGN:
		do_sp_pc_abort(regs->sp, esr, regs);
		break;
	case ESR_ELx_EC_UNKNOWN:
		do_undefinstr(regs);
		break;
	case ESR_ELx_EC_BTI:
		do_bti(regs);
		break;
	case ESR_ELx_EC_FPAC:
		do_ptrauth_fault(regs, esr);
		break;
	default:
		bad_el0_sync(regs, 0, esr);
	}
}

static void el0_interrupt(struct pt_regs *regs, void (*handler)(struct pt_regs *))
{
	enter_from_user_mode();
	write_daif(DAIF_PROCCTX_NOIRQ);
	if (regs->pc & (1UL << 55))
		arm64_apply_bp_hardening();
	do_interrupt_handler(regs, handler);
}

extern "C" void el0t_64_irq_handler(struct pt_regs *regs)
{
	el0_interrupt(regs, handle_arch_irq);
}

extern "C" void el0t_64_fiq_handler(struct pt_regs *regs)
{
	el0_interrupt(regs, handle_arch_fiq);
}

extern "C" void el0t_64_error_handler(struct pt_regs *regs)
{
	unsigned long esr = read_sysreg(esr_el1);

	enter_from_user_mode();
	local_daif_restore(DAIF_ERRCTX);
	arm64_enter_nmi(regs);
	do_serror(regs, esr);
	arm64_exit_nmi(regs);
	local_daif_restore(DAIF_PROCCTX);
}

/* ---------------------------------------------- unsupported vectors */

#define UNHANDLED(el, regsize, vector)                                          \
	extern "C" void el##_##regsize##_##vector##_handler(struct pt_regs *regs) \
	{                                                                       \
		const char *desc = #regsize "-bit " #el " " #vector;            \
		__panic_unhandled(regs, desc, read_sysreg(esr_el1));            \
	}

UNHANDLED(el1t, 64, sync)
UNHANDLED(el1t, 64, irq)
UNHANDLED(el1t, 64, fiq)
UNHANDLED(el1t, 64, error)
/* The kernel runs no AArch32 user code. */
UNHANDLED(el0t, 32, sync)
UNHANDLED(el0t, 32, irq)
UNHANDLED(el0t, 32, fiq)
UNHANDLED(el0t, 32, error)
