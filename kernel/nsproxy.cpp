/*
 * Namespace sets.
 * PENDING(task): new namespaces (mount, UTS, IPC, pid, network, time,
 * cgroup). Every task shares init_nsproxy; a request for a new namespace
 * is refused, as a kernel built without that namespace refuses it.
 */
#include <tovek/errno.h>
#include <tovek/nsproxy.h>
#include <tovek/pid.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/utsname.h>
#include <uapi/tovek/sched.h>

#define CLONE_NEW_ANY                                                                              \
	(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | \
	 CLONE_NEWCGROUP)

extern "C" {

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = &init_uts_ns,
	.pid_ns_for_children = &init_pid_ns,
};

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
	__no_lock_check("the new task is not yet visible to other CPUs")
{
	// A new user namespace alone would need no new set, but none exists yet either.
	if (flags & CLONE_NEW_ANY)
		return -EINVAL;
	struct nsproxy *ns = tsk->nsproxy;
	refcount_inc(&ns->count);
	return 0;
}

void exit_task_namespaces(struct task_struct *tsk)
{
	struct nsproxy *ns;
	{
		spin_guard g(&tsk->alloc_lock);
		ns = tsk->nsproxy;
		tsk->nsproxy = nullptr;
	}
	// The initial set is never freed.
	if (ns)
		WARN_ON(refcount_dec_and_test(&ns->count));
}

void nsproxy_cache_init(void)
{
}

}
