/*
 * Process groups and sessions, and the calls that read a task's ids.
 */
#include <tovek/cn_proc.h>
#include <tovek/errno.h>
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/autogroup.h>
#include <tovek/sched/session.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/thread_group.h>
#include <tovek/security.h>
#include <tovek/spinlock.h>
#include <tovek/syscalls.h>
#include <tovek/tty.h>

namespace {

/* Makes pid the caller's session and process group. */
void set_special_pids(struct pid *pid) __must_hold(tasklist_lock)
{
	struct task_struct *curr = current->group_leader;
	if (task_session(curr) != pid)
		change_pid(curr, PIDTYPE_SID, pid);
	if (task_pgrp(curr) != pid)
		change_pid(curr, PIDTYPE_PGID, pid);
}

/*
 * A new session has no controlling terminal: the group drops its
 * reference. PENDING(tty): the terminal's own record of its session and
 * group, which the TTY layer clears when it lets the session go.
 */
void proc_clear_tty(struct task_struct *p)
{
	struct tty_struct *tty;
	{
		spin_irqsave_guard g(&p->sighand->siglock);
		tty = p->signal->tty;
		p->signal->tty = nullptr;
	}
	tty_kref_put(tty);
}

} // namespace

extern "C" {

long sys_setpgid(pid_t pid, pid_t pgid)
{
	struct task_struct *group_leader = current->group_leader;

	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	rcu_read_lock();
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	struct task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (same_thread_group(p->real_parent, group_leader)) {
		// A child may be moved only within the session and before it runs a program of its own.
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		// Joining a group: it must exist, in the caller's session.
		pgrp = find_vpid(pgid);
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	err = security_task_setpgid(p, pgid);
	if (err)
		goto out;
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

/* The group (PIDTYPE_PGID) or session (PIDTYPE_SID) id of pid, 0 the caller. */
static long get_group_id(pid_t pid, enum pid_type type)
{
	long ret = -ESRCH;
	struct pid *grp;

	rcu_read_lock();
	if (!pid) {
		grp = current->signal->pids[type];
	} else {
		struct task_struct *p = find_task_by_vpid(pid);
		if (!p)
			goto out;
		grp = p->signal->pids[type];
		if (!grp)
			goto out;
		ret = type == PIDTYPE_PGID ? security_task_getpgid(p) : security_task_getsid(p);
		if (ret)
			goto out;
	}
	ret = pid_vnr(grp);
out:
	rcu_read_unlock();
	return ret;
}

long sys_getpgid(pid_t pid)
{
	return get_group_id(pid, PIDTYPE_PGID);
}

long sys_getsid(pid_t pid)
{
	return get_group_id(pid, PIDTYPE_SID);
}

int ksys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	int err = -EPERM;

	write_lock_irq(&tasklist_lock);
	// A leader already leads; and a group with our id would be split across two sessions.
	if (!group_leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
		group_leader->signal->leader = 1;
		set_special_pids(sid);
		proc_clear_tty(group_leader);
		err = session;
	}
	write_unlock_irq(&tasklist_lock);
	if (err < 0)
		return err;
	proc_sid_connector(group_leader);
	sched_autogroup_create_attach(group_leader);
	return err;
}

long sys_setsid(void)
{
	return ksys_setsid();
}

long sys_getpid(void)
{
	return task_tgid_vnr(current);
}

long sys_gettid(void)
{
	return task_pid_vnr(current);
}

long sys_getppid(void)
{
	rcu_read_lock();
	long pid = task_tgid_vnr(READ_ONCE(current->real_parent));
	rcu_read_unlock();
	return pid;
}

}

SYSCALL_WRAPPER(setpgid, sys_setpgid)
SYSCALL_WRAPPER(getpgid, sys_getpgid)
SYSCALL_WRAPPER(getsid, sys_getsid)
SYSCALL_WRAPPER(setsid, sys_setsid)
SYSCALL_WRAPPER(getpid, sys_getpid)
SYSCALL_WRAPPER(gettid, sys_gettid)
SYSCALL_WRAPPER(getppid, sys_getppid)
