/*
 * The entries over copy_process: the clone system call and the kernel's
 * own fork, kernel threads, the vfork wait and set_tid_address.
 */
#include <tovek/completion.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/pid.h>
#include <tovek/ptrace.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/syscalls.h>
#include <asm/uaccess.h>
#include <uapi/tovek/ptrace.h>
#include <uapi/tovek/sched.h>
#include <uapi/tovek/signal.h>

/* A vfork parent waits outside the freezer's count of running tasks. */
#define PF_FREEZER_SKIP 0x40000000

namespace {

/* Whether the tracer asked to hear of event on tsk: bit event + 3 of its ptrace word. */
bool ptrace_event_enabled(const struct task_struct *tsk, int event)
{
	return tsk->ptrace & (1U << (event + 3));
}

/* The ptrace event a fork reports, 0 for none. */
int fork_trace_event(unsigned long clone_flags)
{
	if (clone_flags & CLONE_UNTRACED)
		return 0;
	int event;
	if (clone_flags & CLONE_VFORK)
		event = PTRACE_EVENT_VFORK;
	else if ((clone_flags & CSIGNAL) != SIGCHLD)
		event = PTRACE_EVENT_CLONE;
	else
		event = PTRACE_EVENT_FORK;
	return ptrace_event_enabled(current, event) ? event : 0;
}

/*
 * The stop a traced parent makes to tell its tracer of the fork.
 * PENDING(ptrace): the ptrace stop. No task can be traced yet, so no
 * event is ever enabled and nothing is left untold.
 */
void report_fork_event(int event, unsigned long message)
{
	if (!ptrace_event_enabled(current, event))
		return;
	current->ptrace_message = message;
	WARN_ON_ONCE(1);
}

/*
 * The vfork parent sleeps until the child lets go of the borrowed address
 * space, or until the parent is killed. A killed parent unpublishes its
 * completion so that the child's exit does not touch a finished stack.
 */
int wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
	current->flags |= PF_FREEZER_SKIP;
	// PENDING(cgroup): the cgroup freezer counts the wait as frozen.
	int killed = wait_for_completion_killable(vfork);
	current->flags &= ~PF_FREEZER_SKIP;
	// PENDING(pm): try_to_freeze once the freezer exists.
	if (killed) {
		task_lock(child);
		child->vfork_done = nullptr;
		task_unlock(child);
	}
	put_task_struct(child);
	return killed;
}

/* The number of pid as the caller sees it. */
pid_t caller_pid_nr(struct pid *pid)
{
	return pid_vnr(pid);
}

long clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
	   int *child_tidptr)
{
	return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

long set_tid_address(int *tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

} // namespace

extern "C" {

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	      int *parent_tidptr, int *child_tidptr, unsigned long tls)
{
	int trace = fork_trace_event(clone_flags);
	struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr,
					     nullptr, trace, tls, NUMA_NO_NODE);
	if (IS_ERR(p))
		return PTR_ERR(p);
	// PENDING(trace): the sched_process_fork event.

	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	pid_t nr = caller_pid_nr(pid);
	if (clone_flags & CLONE_PARENT_SETTID) {
		// A bad address is the caller's loss, not the fork's failure.
		(void)copy_to_user(parent_tidptr, &nr, sizeof(nr));
	}

	struct completion vfork;
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	wake_up_new_task(p);

	unsigned long message = 0;
	if (trace) {
		struct task_struct *tracer = current->parent;
		message = tracer ? static_cast<unsigned long>(pid_nr_ns(pid, task_active_pid_ns(tracer))) : 0;
		report_fork_event(trace, message);
	}

	if (clone_flags & CLONE_VFORK) {
		if (!wait_for_vfork_done(p, &vfork))
			report_fork_event(PTRACE_EVENT_VFORK_DONE, message);
	}

	put_pid(pid);
	return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
	     int *child_tidptr)
{
	return _do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, 0);
}

/* A kernel thread: the child starts in fn(arg) and shares the kernel's address space. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return static_cast<pid_t>(_do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
					   reinterpret_cast<unsigned long>(arg), nullptr, nullptr, 0));
}

} // extern "C"

SYSCALL_WRAPPER(clone, clone)
SYSCALL_WRAPPER(set_tid_address, set_tid_address)
