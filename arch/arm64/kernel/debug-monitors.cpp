/*
 * Debug monitors: the BRK hook lists and the BRK exception handler, and
 * the single-step state of user tasks that emulated instructions must
 * respect.
 * PENDING(ptrace): MDSCR_EL1 and its MDE/KDE reference counts, kernel and
 * user single-step with the step-hook lists, the single-step handler and
 * clearing the OS lock on each CPU.
 * PENDING(compat): the AArch32 breakpoint handler.
 * PENDING(debugfs): the "nodebugmon" option with its debugfs file.
 */
#include <asm/debug-monitors.h>
#include <asm/esr.h>
#include <asm/exception.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/rcupdate.h>
#include <tovek/rculist.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/spinlock.h>

/*
 * The lists are walked in exception context without a lock (debug
 * exceptions run with interrupts masked); writers serialise on the lock.
 */
static LIST_HEAD(user_break_hook);
static LIST_HEAD(kernel_break_hook);
static DEFINE_RAW_SPINLOCK(debug_hook_lock);

static void register_debug_hook(struct list_head *node, struct list_head *list)
{
	raw_spin_lock(&debug_hook_lock);
	list_add_rcu(node, list);
	raw_spin_unlock(&debug_hook_lock);
}

static void unregister_debug_hook(struct list_head *node)
{
	raw_spin_lock(&debug_hook_lock);
	list_del_rcu(node);
	raw_spin_unlock(&debug_hook_lock);
	// A handler walking the list may still stand on the hook.
	synchronize_rcu();
}

extern "C" {

void register_user_break_hook(struct break_hook *hook)
{
	register_debug_hook(&hook->node, &user_break_hook);
}

void unregister_user_break_hook(struct break_hook *hook)
{
	unregister_debug_hook(&hook->node);
}

void register_kernel_break_hook(struct break_hook *hook)
{
	register_debug_hook(&hook->node, &kernel_break_hook);
}

void unregister_kernel_break_hook(struct break_hook *hook)
{
	unregister_debug_hook(&hook->node);
}

/* An emulated instruction completes a pending step: no step exception for it. */
void user_fastforward_single_step(struct task_struct *task)
{
	if (test_tsk_thread_flag(task, TF_SINGLESTEP))
		task_pt_regs(task)->pstate &= ~static_cast<u64>(PSR_SS_BIT);
}

}

/* The matching hook of the origin's list; only one is called. */
static int call_break_hook(struct pt_regs *regs, unsigned long esr)
{
	struct list_head *list = user_mode(regs) ? &user_break_hook : &kernel_break_hook;
	int (*fn)(struct pt_regs *regs, unsigned long esr) = nullptr;
	unsigned int comment = esr & ESR_ELx_BRK64_ISS_COMMENT_MASK;
	struct break_hook *hook;

	// Hooks are added at the head: the last match is the earliest registered.
	list_for_each_entry_rcu(hook, list, node)
		if ((comment & ~static_cast<unsigned int>(hook->mask)) == hook->imm)
			fn = hook->fn;

	return fn ? fn(regs, esr) : DBG_HOOK_ERROR;
}

static void send_user_sigtrap(int si_code)
{
	struct pt_regs *regs = current_pt_regs();

	if (WARN_ON(!user_mode(regs)))
		return;

	if (interrupts_enabled(regs))
		local_irq_enable();

	arm64_force_sig_fault(SIGTRAP, si_code, instruction_pointer(regs), "User debug trap");
}

extern "C" int brk_handler(unsigned long unused, unsigned long esr, struct pt_regs *regs)
{
	// PENDING(kprobes): kprobes (BRK #0x004 goes to kprobe_breakpoint_handler first).
	if (call_break_hook(regs, esr) == DBG_HOOK_HANDLED)
		return 0;

	if (user_mode(regs)) {
		send_user_sigtrap(TRAP_BRKPT);
	} else {
		pr_warn("Unexpected kernel BRK exception at EL1\n");
		return -EFAULT;
	}
	return 0;
}

extern "C" void __init debug_traps_init(void)
{
	// PENDING(ptrace): the single-step handler for DBG_ESR_EVT_HWSS (SIGTRAP, TRAP_TRACE).
	hook_debug_fault_code(DBG_ESR_EVT_BRK, brk_handler, SIGTRAP, TRAP_BRKPT, "BRK handler");
}
