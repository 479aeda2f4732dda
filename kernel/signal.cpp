/*
 * Signals sent by the kernel to the current task.
 * PENDING(signal): signals (queues, masks, handlers, delivery on user stacks,
 * group exit). Until they exist there are no handlers, so every signal
 * sent here takes its default action: a fault signal is kept in the
 * task's pending_signal, TF_SIGPENDING is set, and the return to user
 * mode ends the task's process with that signal. The first signal wins,
 * except that SIGKILL always replaces another. A parent is told of a
 * child's end only by the wake-up of its waiters.
 */
#include <tovek/kernel.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/jobctl.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/thread_group.h>
#include <tovek/signal.h>
#include <tovek/spinlock.h>
#include <tovek/task_work.h>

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

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
	__no_lock_check("returns holding the lock of the table it found")
{
	struct sighand_struct *sighand;

	// The tables are freed by RCU; a table that changed while we waited is not the task's.
	rcu_read_lock();
	for (;;) {
		sighand = READ_ONCE(tsk->sighand);
		if (!sighand)
			break;
		spin_lock_irqsave(&sighand->siglock, *flags);
		if (sighand == READ_ONCE(tsk->sighand))
			break;
		spin_unlock_irqrestore(&sighand->siglock, *flags);
	}
	rcu_read_unlock();
	return sighand;
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TF_SIGPENDING);
	// A task that was not asleep may be running elsewhere: make it look.
	if (!wake_up_state(t, state | TSTATE_INTERRUPTIBLE))
		kick_process(t);
}

/*
 * The default action of every signal kept is to end the whole process;
 * a thread killed by a group exit takes the group's status.
 */
void do_signal(struct pt_regs *regs)
{
	struct task_struct *tsk = current;

	// Work queued in signal mode; the bit is clear before the queue is read.
	if (READ_ONCE(tsk->jobctl) & JC_TASK_WORK) {
		{
			spin_irq_guard g(&tsk->sighand->siglock);
			tsk->jobctl &= ~JC_TASK_WORK;
			smp_mb();
		}
		if (READ_ONCE(tsk->task_works))
			task_work_run();
	}

	int sig = tsk->pending_signal.signo;

	clear_tsk_thread_flag(tsk, TF_SIGPENDING);
	if (sig)
		do_group_exit(sig);
}

void exit_signals(struct task_struct *tsk)
{
	// PENDING(signal): group signals still pending for this thread go to
	// another thread of the group, and a group stop in progress is left.
	tsk->flags |= PF_EXITING;
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	struct task_struct *parent = tsk->parent;
	struct sighand_struct *psig = parent->sighand;
	bool autoreap = false;

	{
		spin_irqsave_guard g(&psig->siglock);
		const struct k_sigaction *ka = &psig->action[SIGCHLD - 1];
		if (!tsk->ptrace && sig == SIGCHLD &&
		    (ka->sa.sa_handler == SIG_IGN || (ka->sa.sa_flags & SA_NOCLDWAIT)))
			autoreap = true;
		// PENDING(signal): sig queued to the parent's group with the
		// child's pid, uid, status and CPU times, unless ignored.
	}
	__wake_up_parent(tsk, parent);
	return autoreap;
}

int zap_other_threads(struct task_struct *p)
{
	int count = 0;
	p->signal->group_stop_count = 0;
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
		count++;
		// A thread already past its exit needs no kill.
		if (t->exit_state)
			continue;
		// PENDING(signal): SIGKILL added to the thread's pending set.
		record_signal(t, SIGKILL, SI_KERNEL, 0);
	}
	return count;
}

int group_send_sig(int sig, struct task_struct *p)
{
	// PENDING(signal): a group signal, taken by whichever thread can.
	return record_signal(p, sig, SI_KERNEL, 0);
}

void ignore_signals(struct task_struct *t)
{
	{
		spin_irq_guard g(&t->sighand->siglock);
		for (auto &ka : t->sighand->action)
			ka.sa.sa_handler = SIG_IGN;
	}
	t->pending_signal = {};
	clear_tsk_thread_flag(t, TF_SIGPENDING);
}

void kernel_sigaction(int sig, __sighandler_t action)
{
	struct task_struct *t = current;
	spin_irq_guard g(&t->sighand->siglock);
	t->sighand->action[sig - 1].sa.sa_handler = action;
	// An ignored signal already pending is dropped.
	if (action == SIG_IGN && t->pending_signal.signo == sig) {
		t->pending_signal = {};
		clear_tsk_thread_flag(t, TF_SIGPENDING);
	}
}

}
