/*
 * setpriority and getpriority: the nice value of one process, of every
 * thread of a process group, or of every thread a user runs.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/thread_group.h>
#include <tovek/sched/user.h>
#include <tovek/security.h>
#include <tovek/syscalls.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/resource.h>

namespace {

/* The caller owns p (by real or effective uid), or has CAP_SYS_NICE over it. */
bool set_one_prio_perm(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = __task_cred(p);
	if (uid_eq(pcred->uid, cred->euid) || uid_eq(pcred->euid, cred->euid))
		return true;
	return ns_capable(pcred->user_ns, CAP_SYS_NICE);
}

/*
 * Gives p the nice value, or says why not. error is the result so far: a
 * success turns a pending -ESRCH into 0 but leaves an earlier refusal.
 */
int set_one_prio(struct task_struct *p, int niceval, int error)
{
	if (!set_one_prio_perm(p))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	int no_nice = security_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	set_user_nice(p, niceval);
	return error == -ESRCH ? 0 : error;
}

/*
 * The tasks which and who select, each handed to visit; the caller holds
 * rcu_read_lock and tasklist_lock. -ESRCH when who names a user without a
 * user record (nobody runs anything as that user), else 0.
 */
template <typename Visit>
int for_each_selected(int which, int who, Visit visit) __must_hold_shared(tasklist_lock)
{
	struct task_struct *g, *p;
	const struct cred *cred = current_cred();

	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			visit(p);
		break;
	case PRIO_PGRP: {
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (!pgrp)
			break;
		hlist_for_each_entry_rcu(g, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
			for_each_thread(g, p)
				visit(p);
		break;
	}
	case PRIO_USER: {
		kuid_t uid = who ? make_kuid(cred->user_ns, who) : cred->uid;
		if (!uid_eq(uid, cred->uid)) {
			struct user_struct *user = find_user(uid);
			if (!user)
				return -ESRCH;
			free_uid(user);
		}
		for_each_process(g)
			for_each_thread(g, p)
				if (uid_eq(task_uid(p), uid) && task_pid_vnr(p))
					visit(p);
		break;
	}
	}
	return 0;
}

} // namespace

extern "C" {

long sys_setpriority(int which, int who, int niceval)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	if (niceval < MIN_NICE)
		niceval = MIN_NICE;
	if (niceval > MAX_NICE)
		niceval = MAX_NICE;

	int error = -ESRCH;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	if (for_each_selected(which, who, [&](struct task_struct *p) { error = set_one_prio(p, niceval, error); }))
		error = -ESRCH;
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

/* 20 - the lowest nice value among the selected tasks: 1 to 40, never negative. */
long sys_getpriority(int which, int who)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;

	long retval = -ESRCH;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	if (for_each_selected(which, who, [&](struct task_struct *p) {
		    long niceval = nice_to_rlimit(task_nice(p));
		    if (niceval > retval)
			    retval = niceval;
	    }))
		retval = -ESRCH;
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return retval;
}

} // extern "C"

SYSCALL_WRAPPER(setpriority, sys_setpriority)
SYSCALL_WRAPPER(getpriority, sys_getpriority)
