/*
 * The access policy for one task inspecting or controlling another:
 * the same ids as the target, or CAP_SYS_PTRACE over it; a target that
 * is not dumpable by its owner needs the capability as well; and the
 * security modules have the last word.
 */
#include <asm/barrier.h>
#include <tovek/bug.h>
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/mm_types.h>
#include <tovek/ptrace.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/coredump.h>
#include <tovek/sched/task.h>
#include <tovek/security.h>
#include <tovek/user_namespace.h>

namespace {

/* Asked of the caller's subjective set; does not mark it as having used privilege. */
bool ptrace_has_cap(struct user_namespace *ns, unsigned int mode)
{
	unsigned int opts = (mode & PTRACE_MODE_NOAUDIT) ? CAP_OPT_NOAUDIT : CAP_OPT_NONE;
	return security_capable(current->cred, ns, CAP_SYS_PTRACE, opts) == 0;
}

bool ids_match(const struct cred *caller, const struct cred *target, unsigned int mode)
{
	kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? caller->fsuid : caller->uid;
	kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? caller->fsgid : caller->gid;
	return uid_eq(uid, target->euid) && uid_eq(uid, target->suid) && uid_eq(uid, target->uid) &&
	       gid_eq(gid, target->egid) && gid_eq(gid, target->sgid) && gid_eq(gid, target->gid);
}

} // namespace

extern "C" {

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	// Which ids count must be said: there is no safe default.
	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	// A thread may always look at its own process.
	if (task->signal == current->signal)
		return 0;

	rcu_read_lock();
	const struct cred *tcred = rcu_dereference(task->real_cred);
	bool allowed = ids_match(current->cred, tcred, mode) || ptrace_has_cap(tcred->user_ns, mode);
	rcu_read_unlock();
	if (!allowed)
		return -EPERM;

	// The dumpable mode is read after the credentials: a set-id exec
	// changes the ids first and then makes the address space non-dumpable.
	smp_rmb();
	struct mm_struct *mm = task->mm;
	if (mm) {
		if (get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode))
			return -EPERM;
	} else if (!task->user_dumpable && !ptrace_has_cap(&init_user_ns, mode)) {
		return -EPERM;
	}
	return security_ptrace_access_check(task, mode);
}

/*
 * Whether whoever attached to tsk held CAP_SYS_PTRACE in ns at the time
 * (the credentials saved then); true when nobody is attached.
 */
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(tsk->ptracer_cred);
	if (cred)
		ret = security_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT);
	rcu_read_unlock();
	return ret == 0;
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	task_lock(task);
	int err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

} // extern "C"
