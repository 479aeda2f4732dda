/*
 * The capability module: the classic rules of who holds which capability
 * in which user namespace, and what a task may do with its capability
 * sets.
 */
#include <tovek/bug.h>
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/ptrace.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/security.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/securebits.h>

extern "C" {

/*
 * A credential holds a capability in its own namespace when the effective
 * set has it, and holds every capability in a namespace its euid created
 * directly below its own (and so in all namespaces below that one).
 */
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int)
{
	for (struct user_namespace *ns = targ_ns;; ns = ns->parent) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		// Not a namespace below the credential's: nothing to inherit there.
		if (ns->level <= cred->user_ns->level)
			return -EPERM;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
	}
}

/*
 * An accessor needs at least the target's permitted set: its effective
 * set when it acts with its file-system ids, else its permitted set.
 */
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *cred = current->cred;
	const struct cred *child_cred = rcu_dereference(child->real_cred);
	kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(target->real_cred);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

/* Without CAP_SETPCAP the inheritable set can only take bits the task already has. */
static bool cap_inh_is_capped(void)
{
	const struct cred *cred = current->cred;
	return cap_capable(cred, cred->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (cap_inh_is_capped() &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	// Nothing outside the bounding set ever becomes inheritable.
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	// Permitted bits can be dropped, never gained.
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	// An ambient capability stays only while it is permitted and inheritable.
	new_cred->cap_ambient =
		cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
	if (WARN_ON(!cap_issubset(new_cred->cap_ambient,
				  cap_intersect(new_cred->cap_permitted, new_cred->cap_inheritable))))
		return -EINVAL;
	return 0;
}

/*
 * Another task's scheduling may be changed by a caller that holds at
 * least its permitted capabilities, or CAP_SYS_NICE where the task lives.
 */
static int cap_safe_nice(struct task_struct *p)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *pcred = __task_cred(p);
	if (!cap_issubset(pcred->cap_permitted, current_cred()->cap_permitted) &&
	    !ns_capable(pcred->user_ns, CAP_SYS_NICE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

int cap_task_setnice(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}

int cap_task_setioprio(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}

int cap_task_setscheduler(struct task_struct *p)
{
	return cap_safe_nice(p);
}

} // extern "C"

namespace {
/*
 * The capabilities that override file permissions (chown, dac_override,
 * dac_read_search, fowner, fsetid, linux_immutable, mknod, mac_override):
 * they follow the file-system uid in and out of root.
 */
constexpr kernel_cap_t cap_fs_set = { { 0x0800021f, 0x1 } };

bool secure(const struct cred *cred, int bit)
{
	return cred->securebits & issecure_mask(bit);
}

/*
 * A uid change as root in the old ids' namespace sees it: a set that
 * leaves root in all of uid, euid and suid gives up its capabilities
 * (the permitted set stays with keep-caps); the effective set follows
 * the euid out of and back into root.
 */
void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	const kuid_t root = make_kuid(old->user_ns, 0);
	const bool old_root = uid_eq(old->uid, root) || uid_eq(old->euid, root) || uid_eq(old->suid, root);
	const bool new_root =
		uid_eq(new_cred->uid, root) || uid_eq(new_cred->euid, root) || uid_eq(new_cred->suid, root);

	if (old_root && !new_root) {
		if (!secure(old, SECURE_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		new_cred->cap_ambient = CAP_EMPTY_SET;
	}
	if (uid_eq(old->euid, root) && !uid_eq(new_cred->euid, root))
		new_cred->cap_effective = CAP_EMPTY_SET;
	if (!uid_eq(old->euid, root) && uid_eq(new_cred->euid, root))
		new_cred->cap_effective = new_cred->cap_permitted;
}

void cap_fix_setfsuid(struct cred *new_cred, const struct cred *old)
{
	const kuid_t root = make_kuid(old->user_ns, 0);
	kernel_cap_t &eff = new_cred->cap_effective;

	if (uid_eq(old->fsuid, root) && !uid_eq(new_cred->fsuid, root)) {
		eff.cap[0] &= ~cap_fs_set.cap[0];
		eff.cap[1] &= ~cap_fs_set.cap[1];
	}
	if (!uid_eq(old->fsuid, root) && uid_eq(new_cred->fsuid, root))
		eff = cap_combine(eff, cap_intersect(cap_fs_set, new_cred->cap_permitted));
}
} // namespace

extern "C" {

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	switch (flags) {
	case LSM_SETID_ID:
	case LSM_SETID_RE:
	case LSM_SETID_RES:
		if (!secure(old, SECURE_NO_SETUID_FIXUP))
			cap_emulate_setxuid(new_cred, old);
		return 0;
	case LSM_SETID_FS:
		if (!secure(old, SECURE_NO_SETUID_FIXUP))
			cap_fix_setfsuid(new_cred, old);
		return 0;
	default:
		return -EINVAL;
	}
}

} // extern "C"
