/*
 * Waiting for children: do_wait scans the caller's children and tracees
 * under the task-list lock, reports the first state change it may (an
 * exit, which reaps the zombie, a stop or a continue), or sleeps on the
 * group's wait_chldexit queue until a child changes. wait4 and waitid
 * are its user-facing forms.
 */
#include <asm/uaccess.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/resource.h>
#include <tovek/sched.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/thread_group.h>
#include <tovek/seqlock.h>
#include <tovek/signal.h>
#include <tovek/syscalls.h>
#include <tovek/user_namespace.h>
#include <tovek/wait_child.h>

namespace {

/* A tracee waiting in the "listening" job-control state reports no stop. */
constexpr unsigned long JOBCTL_LISTENING = 0x400000;

struct pid *task_pid_type(struct task_struct *p, enum pid_type type)
{
	return type == PIDTYPE_PID ? task_pid(p) : p->signal->pids[type];
}

bool eligible_pid(const struct wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

int eligible_child(const struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	if (ptrace || (wo->wo_flags & __WALL))
		return 1;
	// A "clone" child (another exit signal) only for __WCLONE, and only it then.
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
		return 0;
	return 1;
}

/* Traced by someone outside its real parent's group. */
bool ptrace_reparented(struct task_struct *p)
{
	return !same_thread_group(p->real_parent, p->parent);
}

/* A leader whose threads still run: its exit is not reportable yet. */
bool delay_group_leader(struct task_struct *p)
{
	return thread_group_leader(p) && !thread_group_empty(p);
}

uid_t child_uid(struct task_struct *p)
{
	return from_kuid_munged(current_user_ns(), task_uid(p));
}

/* The child's own usage and that of the children it reaped. */
void fill_rusage(struct wait_opts *wo, struct task_struct *p)
{
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
}

/* The stop code to report for p, or NULL. */
int *task_stopped_code(struct task_struct *p, bool ptrace)
{
	if (ptrace) {
		if ((READ_ONCE(p->__state) & TSTATE_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
			return &p->exit_code;
	} else {
		if (p->signal->flags & SGF_STOPPED)
			return &p->signal->group_exit_code;
	}
	return nullptr;
}

/* The dead group's CPU time and counts join the reaper's "children" totals. */
void account_reaped_group(struct task_struct *p)
{
	struct signal_struct *sig = p->signal;
	struct signal_struct *psig = current->signal;
	// The group's times as getrusage reports them: every thread, the
	// split of the sampled ticks scaled to the run time.
	u64 utime, stime;
	thread_group_cputime_adjusted(p, &utime, &stime);

	spin_irq_guard g(&current->sighand->siglock);
	write_seqlock(&psig->stats_lock);
	psig->cutime += utime + sig->cutime;
	psig->cstime += stime + sig->cstime;
	psig->cgtime += task_gtime(p) + sig->gtime + sig->cgtime;
	psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
	psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
	psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
	psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
	psig->cinblock += p->ioac.read_bytes / 512 + sig->inblock + sig->cinblock;
	psig->coublock += p->ioac.write_bytes / 512 + sig->oublock + sig->coublock;
	unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
	if (psig->cmaxrss < maxrss)
		psig->cmaxrss = maxrss;
	psig->ioac.rchar += p->ioac.rchar + sig->ioac.rchar;
	psig->ioac.wchar += p->ioac.wchar + sig->ioac.wchar;
	psig->ioac.syscr += p->ioac.syscr + sig->ioac.syscr;
	psig->ioac.syscw += p->ioac.syscw + sig->ioac.syscw;
	psig->ioac.read_bytes += p->ioac.read_bytes + sig->ioac.read_bytes;
	psig->ioac.write_bytes += p->ioac.write_bytes + sig->ioac.write_bytes;
	psig->ioac.cancelled_write_bytes += p->ioac.cancelled_write_bytes + sig->ioac.cancelled_write_bytes;
	write_sequnlock(&psig->stats_lock);
}

void set_info(struct wait_opts *wo, pid_t pid, uid_t uid, int cause, int status)
{
	if (struct waitid_info *info = wo->wo_info) {
		info->pid = pid;
		info->uid = uid;
		info->cause = cause;
		info->status = status;
	}
}

/* Reports (and without WNOWAIT reaps) a zombie; drops the task-list lock when it reports. */
int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
	__no_lock_check("drops the task-list read lock its caller took, when it reports")
{
	pid_t pid = task_pid_vnr(p);
	uid_t uid = child_uid(p);
	int status;

	if (!(wo->wo_flags & WEXITED))
		return 0;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		status = p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		fill_rusage(wo, p);
		put_task_struct(p);
	} else {
		// A leader reaped by a tracer outside its real parent's group is
		// kept for the real parent, which must still hear of it.
		int state = ptrace_reparented(p) && thread_group_leader(p) ? TSTATE_EXIT_TRACE : TSTATE_EXIT_DEAD;
		int zombie = TSTATE_EXIT_ZOMBIE;
		if (!__atomic_compare_exchange_n(&p->exit_state, &zombie, state, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST))
			return 0; // another waiter reaps it
		read_unlock(&tasklist_lock);

		if (state == TSTATE_EXIT_DEAD && thread_group_leader(p))
			account_reaped_group(p);
		fill_rusage(wo, p);
		status = (p->signal->flags & SGF_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		wo->wo_stat = status;

		if (state == TSTATE_EXIT_TRACE) {
			write_lock_irq(&tasklist_lock);
			// PENDING(ptrace): __ptrace_unlink; nothing is traced yet.
			p->exit_state = TSTATE_EXIT_ZOMBIE;
			if (thread_group_empty(p) && do_notify_parent(p, p->exit_signal)) {
				p->exit_state = TSTATE_EXIT_DEAD;
				state = TSTATE_EXIT_DEAD;
			}
			write_unlock_irq(&tasklist_lock);
		}
		if (state == TSTATE_EXIT_DEAD)
			release_task(p);
	}

	if ((status & 0x7f) == 0)
		set_info(wo, pid, uid, CLD_EXITED, status >> 8);
	else
		set_info(wo, pid, uid, (status & 0x80) ? CLD_DUMPED : CLD_KILLED, status & 0x7f);
	return pid;
}

/* Reports a job-control or ptrace stop once; drops the task-list lock when it reports. */
int wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
	__no_lock_check("drops the task-list read lock its caller took, when it reports")
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	if (!task_stopped_code(p, ptrace))
		return 0;

	int exit_code = 0;
	uid_t uid = 0;
	{
		spin_irq_guard g(&p->sighand->siglock);
		int *p_code = task_stopped_code(p, ptrace);
		if (p_code && *p_code) {
			exit_code = *p_code;
			if (!(wo->wo_flags & WNOWAIT))
				*p_code = 0; // reported once
			uid = child_uid(p);
		}
	}
	if (!exit_code)
		return 0;

	get_task_struct(p);
	pid_t pid = task_pid_vnr(p);
	read_unlock(&tasklist_lock);
	fill_rusage(wo, p);
	put_task_struct(p);

	if (likely(!(wo->wo_flags & WNOWAIT)))
		wo->wo_stat = (exit_code << 8) | 0x7f;
	set_info(wo, pid, uid, ptrace ? CLD_TRAPPED : CLD_STOPPED, exit_code);
	return pid;
}

/* Reports a continue after a stop; drops the task-list lock when it reports. */
int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
	__no_lock_check("drops the task-list read lock its caller took, when it reports")
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SGF_CONTINUED))
		return 0;

	uid_t uid;
	{
		spin_irq_guard g(&p->sighand->siglock);
		if (!(p->signal->flags & SGF_CONTINUED))
			return 0;
		if (!(wo->wo_flags & WNOWAIT))
			p->signal->flags &= ~SGF_CONTINUED;
		uid = child_uid(p);
	}

	pid_t pid = task_pid_vnr(p);
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	fill_rusage(wo, p);
	put_task_struct(p);

	if (!wo->wo_info)
		wo->wo_stat = 0xffff;
	else
		set_info(wo, pid, uid, CLD_CONTINUED, SIGCONT);
	return pid;
}

/*
 * What p (a child, or a tracee when ptrace) has to report: its pid (the
 * lock dropped), 0 to go on scanning, or an error. Clears notask_error
 * when p may still change.
 */
int wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p)
	__no_lock_check("called with the task-list read lock, which a report drops")
{
	int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == TSTATE_EXIT_DEAD))
		return 0;
	int ret = eligible_child(wo, ptrace, p);
	if (!ret)
		return ret;
	if (unlikely(exit_state == TSTATE_EXIT_TRACE)) {
		// The tracer passes it on to the real parent: keep waiting.
		if (likely(!ptrace))
			wo->notask_error = 0;
		return 0;
	}
	// Traced by its real parent's own group: reaped and reported as a tracee, once.
	if (likely(!ptrace) && unlikely(p->ptrace) && !ptrace_reparented(p))
		ptrace = true;

	if (exit_state == TSTATE_EXIT_ZOMBIE) {
		if (!delay_group_leader(p) && (unlikely(ptrace) || likely(!p->ptrace)))
			return wait_task_zombie(wo, p);
		if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}

	ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk) __no_lock_check("see wait_consider_task")
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		if (int ret = wait_consider_task(wo, false, p))
			return ret;
	}
	return 0;
}

int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk) __no_lock_check("see wait_consider_task")
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		if (int ret = wait_consider_task(wo, true, p))
			return ret;
	}
	return 0;
}

bool is_effectively_child(const struct wait_opts *wo, bool ptrace, struct task_struct *target)
{
	struct task_struct *parent = !ptrace ? target->real_parent : target->parent;
	return current == parent || (!(wo->wo_flags & __WNOTHREAD) && same_thread_group(current, parent));
}

int do_wait_pid(struct wait_opts *wo) __no_lock_check("see wait_consider_task")
{
	struct task_struct *target = pid_task(wo->wo_pid, PIDTYPE_TGID);
	if (target && is_effectively_child(wo, false, target)) {
		if (int ret = wait_consider_task(wo, false, target))
			return ret;
	}
	target = pid_task(wo->wo_pid, PIDTYPE_PID);
	if (target && target->ptrace && is_effectively_child(wo, true, target)) {
		if (int ret = wait_consider_task(wo, true, target))
			return ret;
	}
	return 0;
}

/* Wakes the waiter only for a child it may report. */
int child_wait_callback(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
	auto *p = static_cast<struct task_struct *>(key);
	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

struct pid *get_task_pgrp(struct task_struct *t)
{
	rcu_read_lock();
	struct pid *pid = get_pid(task_pgrp(t));
	rcu_read_unlock();
	return pid;
}

constexpr unsigned int WAIT4_OPTIONS = WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL;
constexpr unsigned int WAITID_OPTIONS =
	WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL;

/* The start of the user siginfo that waitid writes: the six fields it fills. */
struct waitid_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	int pad;
	int si_pid;
	unsigned int si_uid;
	int si_status;
};
static_assert(__builtin_offsetof(waitid_siginfo, si_pid) == 16);
static_assert(__builtin_offsetof(waitid_siginfo, si_status) == 24);
constexpr unsigned long USER_SIGINFO_SIZE = 128;

} // namespace

extern "C" {

long do_wait(struct wait_opts *wo) __no_lock_check("the scan's reports drop the task-list lock")
{
	long retval;

	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.private_ = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
	wo->notask_error = -ECHILD;
	// A specific pid or group that has nobody of that kind can never match.
	if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_has_task(wo->wo_pid, wo->wo_type)))
		goto notask;

	set_current_state(TSTATE_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	if (wo->wo_type == PIDTYPE_PID) {
		retval = do_wait_pid(wo);
		if (retval)
			goto end;
	} else {
		struct task_struct *tsk = current;
		do {
			retval = do_wait_thread(wo, tsk);
			if (retval)
				goto end;
			retval = ptrace_do_wait(wo, tsk);
			if (retval)
				goto end;
			if (wo->wo_flags & __WNOTHREAD)
				break;
			tsk = next_thread(tsk);
		} while (tsk != current);
	}
	read_unlock(&tasklist_lock);

notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TSTATE_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	struct wait_opts wo = {};
	struct pid *pid = nullptr;
	enum pid_type type;

	if (static_cast<unsigned int>(options) & ~WAIT4_OPTIONS)
		return -EINVAL;
	if (upid == -__INT_MAX__ - 1)
		return -ESRCH;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pgrp(current);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	if (ret > 0 && stat_addr && copy_to_user(stat_addr, &wo.wo_stat, sizeof(int)))
		ret = -EFAULT;
	return ret;
}

long kernel_waitid(int which, pid_t upid, struct waitid_info *infop, int options, struct rusage *ru)
{
	struct wait_opts wo = {};
	struct pid *pid = nullptr;
	enum pid_type type;

	if (static_cast<unsigned int>(options) & ~WAITID_OPTIONS)
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
	case P_PGID:
		if (upid <= 0)
			return -EINVAL;
		type = which == P_PID ? PIDTYPE_PID : PIDTYPE_PGID;
		pid = find_get_pid(upid);
		break;
	case P_PIDFD:
		if (upid < 0)
			return -EINVAL;
		// PENDING(vfs): the pid of a pidfd. Without descriptor tables no
		// descriptor is open, which is what a closed one answers.
		return -EBADF;
	default:
		return -EINVAL;
	}

	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

pid_t kernel_wait(pid_t pid, int *stat)
{
	struct wait_opts wo = {};
	wo.wo_type = PIDTYPE_PID;
	wo.wo_pid = find_get_pid(pid);
	wo.wo_flags = WEXITED;
	long ret = do_wait(&wo);
	if (ret > 0 && wo.wo_stat)
		*stat = wo.wo_stat;
	put_pid(wo.wo_pid);
	return static_cast<pid_t>(ret);
}

static long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru)
{
	struct rusage r;
	long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
	if (err > 0 && ru && copy_to_user(ru, &r, sizeof(struct rusage)))
		return -EFAULT;
	return err;
}

static long sys_waitid(int which, pid_t upid, void *infop, int options, struct rusage *ru)
{
	struct rusage r;
	struct waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;

	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(struct rusage)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	if (!access_ok(infop, USER_SIGINFO_SIZE))
		return -EFAULT;
	struct waitid_siginfo si = {};
	si.si_signo = signo;
	si.si_code = info.cause;
	si.si_pid = info.pid;
	si.si_uid = info.uid;
	si.si_status = info.status;
	// Only these fields are written: the rest of the record is the caller's.
	if (copy_to_user(infop, &si.si_signo, 3 * sizeof(int)) ||
	    copy_to_user(static_cast<char *>(infop) + 16, &si.si_pid, 3 * sizeof(int)))
		return -EFAULT;
	return err;
}

}

SYSCALL_WRAPPER(wait4, sys_wait4)
SYSCALL_WRAPPER(waitid, sys_waitid)
