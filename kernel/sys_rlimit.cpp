/*
 * Resource limits: do_prlimit reads and replaces a process's limits,
 * which all its threads share in signal_struct; getrlimit, setrlimit and
 * prlimit64 are its user-facing forms.
 */
#include <asm/uaccess.h>
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/fdtable.h>
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/resource.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/security.h>
#include <tovek/syscalls.h>
#include <tovek/uidgid.h>

namespace {

/*
 * Whether the caller may read or change task's limits: its own always;
 * another's when the caller's real ids are every one of the target's, or
 * with CAP_SYS_RESOURCE over the target's user namespace. Called under
 * rcu_read_lock, which keeps the target's credentials.
 */
int check_prlimit_permission(struct task_struct *task, unsigned int flags)
{
	const struct cred *cred = current_cred();
	const struct cred *tcred = __task_cred(task);
	if (task == current)
		return 0;
	bool id_match = uid_eq(cred->uid, tcred->uid) && uid_eq(cred->uid, tcred->euid) &&
			uid_eq(cred->uid, tcred->suid) && gid_eq(cred->gid, tcred->gid) &&
			gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid);
	if (!id_match && !ns_capable(tcred->user_ns, CAP_SYS_RESOURCE))
		return -EPERM;
	return security_task_prlimit(cred, tcred, flags);
}

} // namespace

extern "C" {

int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
	       struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > READ_ONCE(sysctl_nr_open))
			return -EPERM;
	}

	int retval = 0;
	// The task-list lock keeps the group's signal_struct from going while
	// we look; a task without handlers is being reaped.
	read_lock(&tasklist_lock);
	if (!tsk->sighand) {
		read_unlock(&tasklist_lock);
		return -ESRCH;
	}
	struct rlimit *rlim = tsk->signal->rlim + resource;
	// Every change of the group's limits is made under its leader's task
	// lock; readers take single words with READ_ONCE.
	task_lock(tsk->group_leader);
	if (new_rlim) {
		if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			retval = -EPERM;
		if (!retval)
			retval = security_task_setrlimit(tsk, resource, new_rlim);
	}
	if (!retval) {
		if (old_rlim)
			*old_rlim = *rlim;
		if (new_rlim) {
			WRITE_ONCE(rlim->rlim_cur, new_rlim->rlim_cur);
			WRITE_ONCE(rlim->rlim_max, new_rlim->rlim_max);
		}
	}
	task_unlock(tsk->group_leader);
	read_unlock(&tasklist_lock);

	// PENDING(signal): re-arm the process CPU timer at a finite new
	// RLIMIT_CPU soft limit (update_rlimit_cpu); with no POSIX CPU timers
	// the limit is not enforced yet.
	return retval;
}

long sys_getrlimit(unsigned int resource, struct rlimit *rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		ret = -EFAULT;
	return ret;
}

long sys_setrlimit(unsigned int resource, struct rlimit *rlim)
{
	struct rlimit new_rlim;
	if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit *new_rlim, struct rlimit *old_rlim)
{
	struct rlimit new_value, old_value;
	unsigned int checkflags = 0;
	if (new_rlim) {
		if (copy_from_user(&new_value, new_rlim, sizeof(new_value)))
			return -EFAULT;
		checkflags |= LSM_PRLIMIT_WRITE;
	}
	if (old_rlim)
		checkflags |= LSM_PRLIMIT_READ;

	rcu_read_lock();
	struct task_struct *tsk = pid ? find_task_by_vpid(pid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	int ret = check_prlimit_permission(tsk, checkflags);
	if (ret) {
		rcu_read_unlock();
		return ret;
	}
	get_task_struct(tsk);
	rcu_read_unlock();

	ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old_value : nullptr);
	if (!ret && old_rlim && copy_to_user(old_rlim, &old_value, sizeof(old_value)))
		ret = -EFAULT;
	put_task_struct(tsk);
	return ret;
}

} // extern "C"

SYSCALL_WRAPPER(getrlimit, sys_getrlimit)
SYSCALL_WRAPPER(setrlimit, sys_setrlimit)
SYSCALL_WRAPPER(prlimit64, sys_prlimit64)
