/*
 * The identity calls: setting and reading the caller's real, effective,
 * saved and file-system uids and gids. Ids are named in the caller's user
 * namespace; every change is made on a private copy of the credentials
 * and committed whole, or dropped whole on an error.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/user.h>
#include <tovek/security.h>
#include <tovek/sys_ids.h>
#include <tovek/syscalls.h>
#include <tovek/uaccess.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/resource.h>

namespace {
constexpr uid_t keep_uid = static_cast<uid_t>(-1);
constexpr gid_t keep_gid = static_cast<gid_t>(-1);

/*
 * Moves new_cred to the record of its real uid. Too many processes for
 * the new user is only noted here: the next exec refuses, so a daemon
 * dropping root keeps running until it runs a program.
 */
int set_user(struct cred *new_cred)
{
	struct user_struct *new_user = alloc_uid(new_cred->uid);
	if (!new_user)
		return -EAGAIN;
	if (static_cast<unsigned long>(atomic_read(&new_user->processes)) >= rlimit(RLIMIT_NPROC) &&
	    new_user != &root_user)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
	free_uid(new_cred->user);
	new_cred->user = new_user;
	return 0;
}

/* Commits new_cred after the security hook of kind agreed, or drops it. */
long fix_and_commit(struct cred *new_cred, const struct cred *old, int kind)
{
	const int ret = security_task_fix_setuid(new_cred, old, kind);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

bool is_one_of(kuid_t id, kuid_t a, kuid_t b, kuid_t c)
{
	return uid_eq(id, a) || uid_eq(id, b) || uid_eq(id, c);
}

bool is_one_of(kgid_t id, kgid_t a, kgid_t b, kgid_t c)
{
	return gid_eq(id, a) || gid_eq(id, b) || gid_eq(id, c);
}
} // namespace

extern "C" {

long __sys_setuid(uid_t uid)
{
	struct user_namespace *ns = current_user_ns();
	const kuid_t kuid = make_kuid(ns, uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (ns_capable(old->user_ns, CAP_SETUID)) {
		new_cred->uid = new_cred->suid = kuid;
		if (!uid_eq(kuid, old->uid)) {
			const int ret = set_user(new_cred);
			if (ret < 0) {
				abort_creds(new_cred);
				return ret;
			}
		}
	} else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
		abort_creds(new_cred);
		return -EPERM;
	}
	new_cred->euid = new_cred->fsuid = kuid;
	return fix_and_commit(new_cred, old, LSM_SETID_ID);
}

long __sys_setreuid(uid_t ruid, uid_t euid)
{
	struct user_namespace *ns = current_user_ns();
	const kuid_t kruid = make_kuid(ns, ruid);
	const kuid_t keuid = make_kuid(ns, euid);
	if ((ruid != keep_uid && !uid_valid(kruid)) || (euid != keep_uid && !uid_valid(keuid)))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	int ret = -EPERM;
	if (ruid != keep_uid) {
		new_cred->uid = kruid;
		if (!uid_eq(kruid, old->uid) && !uid_eq(kruid, old->euid) && !ns_capable(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (euid != keep_uid) {
		new_cred->euid = keuid;
		if (!is_one_of(keuid, old->uid, old->euid, old->suid) && !ns_capable(old->user_ns, CAP_SETUID))
			goto error;
	}
	if (!uid_eq(new_cred->uid, old->uid)) {
		ret = set_user(new_cred);
		if (ret < 0)
			goto error;
	}
	// Whoever names a real uid, or an effective one other than the real,
	// cannot switch back to the old effective uid through the saved one.
	if (ruid != keep_uid || (euid != keep_uid && !uid_eq(keuid, old->uid)))
		new_cred->suid = new_cred->euid;
	new_cred->fsuid = new_cred->euid;
	return fix_and_commit(new_cred, old, LSM_SETID_RE);

error:
	abort_creds(new_cred);
	return ret;
}

long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
	struct user_namespace *ns = current_user_ns();
	const kuid_t kruid = make_kuid(ns, ruid);
	const kuid_t keuid = make_kuid(ns, euid);
	const kuid_t ksuid = make_kuid(ns, suid);
	if ((ruid != keep_uid && !uid_valid(kruid)) || (euid != keep_uid && !uid_valid(keuid)) ||
	    (suid != keep_uid && !uid_valid(ksuid)))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	int ret = -EPERM;
	if (!ns_capable(old->user_ns, CAP_SETUID)) {
		if (ruid != keep_uid && !is_one_of(kruid, old->uid, old->euid, old->suid))
			goto error;
		if (euid != keep_uid && !is_one_of(keuid, old->uid, old->euid, old->suid))
			goto error;
		if (suid != keep_uid && !is_one_of(ksuid, old->uid, old->euid, old->suid))
			goto error;
	}
	if (ruid != keep_uid) {
		new_cred->uid = kruid;
		if (!uid_eq(kruid, old->uid)) {
			ret = set_user(new_cred);
			if (ret < 0)
				goto error;
		}
	}
	if (euid != keep_uid)
		new_cred->euid = keuid;
	if (suid != keep_uid)
		new_cred->suid = ksuid;
	new_cred->fsuid = new_cred->euid;
	return fix_and_commit(new_cred, old, LSM_SETID_RES);

error:
	abort_creds(new_cred);
	return ret;
}

long __sys_setfsuid(uid_t uid)
{
	const struct cred *old = current_cred();
	const long old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
	const kuid_t kuid = make_kuid(old->user_ns, uid);
	if (!uid_valid(kuid))
		return old_fsuid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsuid;

	if ((is_one_of(kuid, old->uid, old->euid, old->suid) || uid_eq(kuid, old->fsuid) ||
	     ns_capable(old->user_ns, CAP_SETUID)) &&
	    !uid_eq(kuid, old->fsuid)) {
		new_cred->fsuid = kuid;
		if (security_task_fix_setuid(new_cred, old, LSM_SETID_FS) == 0) {
			commit_creds(new_cred);
			return old_fsuid;
		}
	}
	abort_creds(new_cred);
	return old_fsuid;
}

long __sys_setgid(gid_t gid)
{
	struct user_namespace *ns = current_user_ns();
	const kgid_t kgid = make_kgid(ns, gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (ns_capable(old->user_ns, CAP_SETGID)) {
		new_cred->gid = new_cred->sgid = kgid;
	} else if (!gid_eq(kgid, old->gid) && !gid_eq(kgid, old->sgid)) {
		abort_creds(new_cred);
		return -EPERM;
	}
	new_cred->egid = new_cred->fsgid = kgid;
	return commit_creds(new_cred);
}

long __sys_setregid(gid_t rgid, gid_t egid)
{
	struct user_namespace *ns = current_user_ns();
	const kgid_t krgid = make_kgid(ns, rgid);
	const kgid_t kegid = make_kgid(ns, egid);
	if ((rgid != keep_gid && !gid_valid(krgid)) || (egid != keep_gid && !gid_valid(kegid)))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (rgid != keep_gid) {
		new_cred->gid = krgid;
		if (!gid_eq(krgid, old->gid) && !gid_eq(krgid, old->egid) && !ns_capable(old->user_ns, CAP_SETGID))
			goto error;
	}
	if (egid != keep_gid) {
		new_cred->egid = kegid;
		if (!is_one_of(kegid, old->gid, old->egid, old->sgid) && !ns_capable(old->user_ns, CAP_SETGID))
			goto error;
	}
	if (rgid != keep_gid || (egid != keep_gid && !gid_eq(kegid, old->gid)))
		new_cred->sgid = new_cred->egid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);

error:
	abort_creds(new_cred);
	return -EPERM;
}

long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
	struct user_namespace *ns = current_user_ns();
	const kgid_t krgid = make_kgid(ns, rgid);
	const kgid_t kegid = make_kgid(ns, egid);
	const kgid_t ksgid = make_kgid(ns, sgid);
	if ((rgid != keep_gid && !gid_valid(krgid)) || (egid != keep_gid && !gid_valid(kegid)) ||
	    (sgid != keep_gid && !gid_valid(ksgid)))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	const struct cred *old = current_cred();

	if (!ns_capable(old->user_ns, CAP_SETGID) &&
	    ((rgid != keep_gid && !is_one_of(krgid, old->gid, old->egid, old->sgid)) ||
	     (egid != keep_gid && !is_one_of(kegid, old->gid, old->egid, old->sgid)) ||
	     (sgid != keep_gid && !is_one_of(ksgid, old->gid, old->egid, old->sgid)))) {
		abort_creds(new_cred);
		return -EPERM;
	}
	if (rgid != keep_gid)
		new_cred->gid = krgid;
	if (egid != keep_gid)
		new_cred->egid = kegid;
	if (sgid != keep_gid)
		new_cred->sgid = ksgid;
	new_cred->fsgid = new_cred->egid;
	return commit_creds(new_cred);
}

long __sys_setfsgid(gid_t gid)
{
	const struct cred *old = current_cred();
	const long old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
	const kgid_t kgid = make_kgid(old->user_ns, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return old_fsgid;

	if ((is_one_of(kgid, old->gid, old->egid, old->sgid) || gid_eq(kgid, old->fsgid) ||
	     ns_capable(old->user_ns, CAP_SETGID)) &&
	    !gid_eq(kgid, old->fsgid)) {
		new_cred->fsgid = kgid;
		commit_creds(new_cred);
		return old_fsgid;
	}
	abort_creds(new_cred);
	return old_fsgid;
}

long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp)
{
	const struct cred *cred = current_cred();
	const uid_t ids[] = { from_kuid_munged(cred->user_ns, cred->uid),
			      from_kuid_munged(cred->user_ns, cred->euid),
			      from_kuid_munged(cred->user_ns, cred->suid) };
	uid_t *const to[] = { ruidp, euidp, suidp };
	for (int i = 0; i < 3; i++)
		if (copy_to_user(to[i], &ids[i], sizeof(uid_t)))
			return -EFAULT;
	return 0;
}

long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp)
{
	const struct cred *cred = current_cred();
	const gid_t ids[] = { from_kgid_munged(cred->user_ns, cred->gid),
			      from_kgid_munged(cred->user_ns, cred->egid),
			      from_kgid_munged(cred->user_ns, cred->sgid) };
	gid_t *const to[] = { rgidp, egidp, sgidp };
	for (int i = 0; i < 3; i++)
		if (copy_to_user(to[i], &ids[i], sizeof(gid_t)))
			return -EFAULT;
	return 0;
}

long sys_getuid(void)
{
	return from_kuid_munged(current_user_ns(), current_uid());
}

long sys_geteuid(void)
{
	return from_kuid_munged(current_user_ns(), current_euid());
}

long sys_getgid(void)
{
	return from_kgid_munged(current_user_ns(), current_gid());
}

long sys_getegid(void)
{
	return from_kgid_munged(current_user_ns(), current_egid());
}

} // extern "C"

SYSCALL_WRAPPER(setregid, __sys_setregid)
SYSCALL_WRAPPER(setgid, __sys_setgid)
SYSCALL_WRAPPER(setreuid, __sys_setreuid)
SYSCALL_WRAPPER(setuid, __sys_setuid)
SYSCALL_WRAPPER(setresuid, __sys_setresuid)
SYSCALL_WRAPPER(getresuid, sys_getresuid)
SYSCALL_WRAPPER(setresgid, __sys_setresgid)
SYSCALL_WRAPPER(getresgid, sys_getresgid)
SYSCALL_WRAPPER(setfsuid, __sys_setfsuid)
SYSCALL_WRAPPER(setfsgid, __sys_setfsgid)
SYSCALL_WRAPPER(getuid, sys_getuid)
SYSCALL_WRAPPER(geteuid, sys_geteuid)
SYSCALL_WRAPPER(getgid, sys_getgid)
SYSCALL_WRAPPER(getegid, sys_getegid)
