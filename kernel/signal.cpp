/*
 * Signals sent by the kernel to the current task.
 * PENDING(signal): signals (queues, masks, handlers, delivery on user stacks,
 * group exit). Until they exist there are no handlers, so every signal
 * sent here takes its default action: a fault signal is kept in the
 * task's pending_signal, TF_SIGPENDING is set, and the return to user
 * mode ends the task with that signal. The first signal wins, except
 * that SIGKILL always replaces another.
 */
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/signal.h>

static int record_signal(struct task_struct *tsk, int sig, int code, unsigned long addr)
{
	struct pending_fault_signal *p = &tsk->pending_signal;

	if (!p->signo || sig == SIGKILL)
		*p = { sig, code, addr };
	set_tsk_thread_flag(tsk, TF_SIGPENDING);
	// A sleep that the signal may end ends now: any interruptible one,
	// and a killable one for a kill.
	if (tsk != current)
		wake_up_state(tsk, TSTATE_INTERRUPTIBLE | (sig == SIGKILL ? TSTATE_WAKEKILL : 0));
	return 0;
}

extern "C" {

/*
 * Whether (sig, code) carries the plain fault record: the kernel's codes of
 * the fault signals, up to each signal's highest defined code, except the
 * memory-error (SIGBUS 4, 5) and bound/protection-key (SIGSEGV 3, 4) codes,
 * whose records differ.
 */
bool siginfo_layout_is_fault(int sig, int code)
{
	static constexpr struct { int sig, limit; } fault_signals[] = {
		{ SIGILL, 11 }, { SIGTRAP, 5 }, { SIGBUS, 5 }, { SIGFPE, 15 }, { SIGSEGV, 7 },
	};
	if (code <= SI_USER || code >= SI_KERNEL)
		return false;
	if (sig == SIGBUS && (code == BUS_MCEERR_AR || code == BUS_MCEERR_AO))
		return false;
	if (sig == SIGSEGV && (code == 3 || code == 4))
		return false;
	for (auto &f : fault_signals)
		if (f.sig == sig)
			return code <= f.limit;
	return false;
}

int force_sig_fault(int sig, int code, unsigned long addr)
{
	return record_signal(current, sig, code, addr);
}

void force_sig(int sig)
{
	record_signal(current, sig, SI_KERNEL, 0);
}

int force_sig_mceerr(int code, unsigned long addr, short lsb)
{
	return record_signal(current, SIGBUS, code, addr);
}

int force_sig_ptrace_errno_trap(int errno, unsigned long addr)
{
	return record_signal(current, SIGTRAP, TRAP_HWBKPT, addr);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return record_signal(p, sig, priv ? SI_KERNEL : SI_USER, 0);
}

/* No task can install a handler yet. */
bool unhandled_signal(struct task_struct *tsk, int sig)
{
	return true;
}

bool fatal_signal_pending(struct task_struct *tsk)
{
	return tsk->pending_signal.signo == SIGKILL;
}

void do_signal(struct pt_regs *regs)
{
	struct task_struct *tsk = current;
	int sig = tsk->pending_signal.signo;

	clear_tsk_thread_flag(tsk, TF_SIGPENDING);
	if (sig)
		do_exit(sig);
}

}
