/*
 * Sending signals from the kernel to a task.
 * PENDING(signal): signals (queues, handlers, masks, delivery on user stacks).
 * Until they exist a fault signal is kept in the task's pending_signal
 * and acted on at the return to user mode with its default action.
 */
#pragma once

#include <tovek/signal_types.h>
#include <uapi/tovek/signal.h>

struct task_struct;

extern "C" {
int force_sig_fault(int sig, int code, unsigned long addr);
void force_sig(int sig);
int force_sig_mceerr(int code, unsigned long addr, short lsb);
int force_sig_ptrace_errno_trap(int errno, unsigned long addr);
int send_sig(int sig, struct task_struct *p, int priv);
bool unhandled_signal(struct task_struct *tsk, int sig);
bool fatal_signal_pending(struct task_struct *tsk);
/* The siginfo layout of (sig, code) is the fault layout. */
bool siginfo_layout_is_fault(int sig, int code);
/* Acts on pending signals at the return to user mode. */
void do_signal(struct pt_regs *regs);
/* The task starts to exit: it takes no more signals (sets PF_EXITING). */
void exit_signals(struct task_struct *tsk);
/*
 * Tells tsk's parent that tsk ended (sig: the signal it asked for) and
 * wakes the parent's waiters. True when the parent does not want to wait
 * (SIGCHLD ignored or SA_NOCLDWAIT): the caller releases tsk itself.
 */
bool do_notify_parent(struct task_struct *tsk, int sig);
/* Kills every other thread of the caller's group, with siglock held; how many were told. */
int zap_other_threads(struct task_struct *p);
/* Sends sig to the process p leads (a group signal). */
int group_send_sig(int sig, struct task_struct *p);
/* Every handler of the task becomes SIG_IGN and its pending signals go (kernel threads). */
void ignore_signals(struct task_struct *t);
/* Sets the current kernel thread's handler of sig. */
void kernel_sigaction(int sig, __sighandler_t action);
void do_exit(long code) __attribute__((noreturn));
}

/* The pending flag already follows the one kept fault signal: nothing to recompute. */
static inline void recalc_sigpending(void) {}
/* A new thread joins a group stop in progress; no group stops yet. */
static inline void task_join_group_stop(struct task_struct *) {}
