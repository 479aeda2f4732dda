/*
 * The credentials every task shares for now.
 * PENDING(task): credentials in full; see cred.h. A new task takes two
 * counted references on its creator's set (objective and subjective),
 * which is init_cred, and counts as one more process of its user.
 */
#include <tovek/cred.h>
#include <tovek/sched.h>
#include <tovek/user_namespace.h>

extern "C" {

struct user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.processes = ATOMIC_INIT(1),
	.uid = GLOBAL_ROOT_UID,
};

struct cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.user = &root_user,
	.user_ns = &init_user_ns,
};

int copy_creds(struct task_struct *p, unsigned long)
{
	p->real_cred = get_cred(p->cred);
	get_cred(p->cred);
	atomic_inc(&p->cred->user->processes);
	return 0;
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real = tsk->real_cred, *cred = tsk->cred;
	tsk->real_cred = nullptr;
	tsk->cred = nullptr;
	put_cred(real);
	put_cred(cred);
}

}
