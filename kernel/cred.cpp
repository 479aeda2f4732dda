/*
 * Credential sets: their cache, references and release after a grace
 * period, the prepare/commit/abort cycle, the fork copy, the exec and
 * kernel-service variants, and overrides.
 *
 * A published set is never written: readers of another task's set hold
 * only rcu_read_lock, and the task itself reads its own without a lock.
 */
#include <tovek/bug.h>
#include <tovek/cn_proc.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/sched/coredump.h>
#include <tovek/sched/user.h>
#include <tovek/security.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include <uapi/tovek/sched.h>

/* Every valid capability, 0 to 40. */

/* The default keyring of implicit key requests in a kernel service's set: the thread keyring. */
#define KEY_REQKEY_DEFL_THREAD_KEYRING 1

namespace {
struct kmem_cache *cred_jar;

/* Whether every bit of a is also in set. */
bool cap_within(const kernel_cap_t &a, const kernel_cap_t &set)
{
	return !(a.cap[0] & ~set.cap[0]) && !(a.cap[1] & ~set.cap[1]);
}

/*
 * Whether the new set's permitted capabilities lie within the old's. A
 * set in a namespace that the old set's euid created directly below its
 * own (or in a descendant of one) holds only what that owner could give.
 */
bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	if (set->user_ns == subset->user_ns)
		return cap_within(subset->cap_permitted, set->cap_permitted);
	for (const struct user_namespace *ns = subset->user_ns; ns && ns != &init_user_ns; ns = ns->parent) {
		if (ns->parent == set->user_ns && uid_eq(ns->owner, set->euid))
			return true;
	}
	return false;
}

/*
 * The four keyring pointers of a set. PENDING(keys): no keyring is ever
 * made, so every pointer stays NULL and there is nothing to count.
 */
void cred_get_keyrings(const struct cred *cred)
{
	WARN_ON_ONCE(cred->session_keyring || cred->process_keyring || cred->thread_keyring ||
		     cred->request_key_auth);
}

void cred_put_keyrings(struct cred *cred)
{
	cred_get_keyrings(cred);
	cred->session_keyring = nullptr;
	cred->process_keyring = nullptr;
	cred->thread_keyring = nullptr;
	cred->request_key_auth = nullptr;
}

/* After the grace period: nobody can still be reading the set. */
void put_cred_rcu(struct callback_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));
	security_cred_free(cred);
	cred_put_keyrings(cred);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	if (cred->user_ns)
		put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

/* A copy of old with one reference and references of its own on what it points to. */
struct cred *dup_cred(const struct cred *old)
{
	auto *cred = static_cast<struct cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
	if (!cred)
		return nullptr;
	memcpy(static_cast<void *>(cred), old, sizeof(*cred));
	atomic_set(&cred->usage, 1);
	if (cred->group_info)
		get_group_info(cred->group_info);
	get_uid(cred->user);
	get_user_ns(cred->user_ns);
	cred->security = nullptr;
	return cred;
}
} // namespace

extern "C" {

/*
 * The boot task's set and the default of kernel services: uid 0 with every
 * capability. The boot task's two pointers hold two references; the rest
 * keep the static record from ever reaching 0.
 */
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
	.group_info = &init_groups,
};

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0,
				     SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_ERROR | SLAB_MEMCG_ACCOUNT, nullptr);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);
	call_rcu(&cred->rcu, put_cred_rcu);
}

struct cred *prepare_creds(void)
{
	const struct cred *old = current_cred();
	struct cred *cred = dup_cred(old);
	if (!cred)
		return nullptr;
	cred_get_keyrings(cred);
	if (security_prepare_creds(cred, old, GFP_KERNEL) < 0) {
		abort_creds(cred);
		return nullptr;
	}
	return cred;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *cred = prepare_creds();
	if (!cred)
		return nullptr;
	// An exec'd program starts with neither keyring of its own.
	// PENDING(keys): none exists to drop yet.
	cred->thread_keyring = nullptr;
	cred->process_keyring = nullptr;
	return cred;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	struct cred *cred = dup_cred(old);
	if (!cred) {
		put_cred(old);
		return nullptr;
	}
	cred->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
	cred->session_keyring = nullptr;
	cred->process_keyring = nullptr;
	cred->thread_keyring = nullptr;
	cred->request_key_auth = nullptr;
	if (security_prepare_creds(cred, old, GFP_KERNEL) < 0) {
		put_cred(cred);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	auto *cred = static_cast<struct cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
	if (!cred)
		return nullptr;
	atomic_set(&cred->usage, 1);
	if (security_cred_alloc_blank(cred, GFP_KERNEL) < 0) {
		abort_creds(cred);
		return nullptr;
	}
	return cred;
}

void abort_creds(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) < 1);
	put_cred(cred);
}

int commit_creds(struct cred *cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	// Committing during an override would lose the overriding set.
	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&cred->usage) < 1);
	get_new_cred(cred); // one reference per task pointer

	if (!uid_eq(old->euid, cred->euid) || !gid_eq(old->egid, cred->egid) ||
	    !uid_eq(old->fsuid, cred->fsuid) || !gid_eq(old->fsgid, cred->fsgid) ||
	    !cred_cap_issubset(old, cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		// A concurrent ptrace check must see the dumpable mode before the new ids.
		smp_wmb();
	}
	// PENDING(keys): key_fsuid_changed and key_fsgid_changed; no key caches a uid yet.

	// The process count moves with the real user, which RLIMIT_NPROC checks.
	if (cred->user != old->user)
		atomic_inc(&cred->user->processes);
	rcu_assign_pointer(task->real_cred, cred);
	rcu_assign_pointer(task->cred, cred);
	if (cred->user != old->user)
		atomic_dec(&old->user->processes);

	if (!uid_eq(cred->uid, old->uid) || !uid_eq(cred->euid, old->euid) ||
	    !uid_eq(cred->suid, old->suid) || !uid_eq(cred->fsuid, old->fsuid))
		proc_id_connector(task, PROC_EVENT_UID);
	if (!gid_eq(cred->gid, old->gid) || !gid_eq(cred->egid, old->egid) ||
	    !gid_eq(cred->sgid, old->sgid) || !gid_eq(cred->fsgid, old->fsgid))
		proc_id_connector(task, PROC_EVENT_GID);

	put_cred(old);
	put_cred(old);
	return 0;
}

const struct cred *override_creds(const struct cred *cred)
{
	const struct cred *old = current->cred;
	rcu_assign_pointer(current->cred, get_cred(cred));
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
		// A set whose count is 0 is being freed: the task has a new one by now.
	} while (!atomic_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	rcu_read_unlock();
	return cred;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
	// A new thread shares its creator's set unless that has a thread keyring.
	if ((clone_flags & CLONE_THREAD) && !p->cred->thread_keyring) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}

	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		// PENDING(task): create_user_ns. No other user namespace can be made
		// yet, so the request is refused as copy_namespaces refuses it.
		put_cred(cred);
		return -EINVAL;
	}
	// PENDING(keys): a thread keyring would be dropped here and a new thread
	// given a fresh one (and a new process would drop the process keyring);
	// no set has either yet.
	cred->thread_keyring = nullptr;
	if (!(clone_flags & CLONE_THREAD))
		cred->process_keyring = nullptr;

	atomic_inc(&cred->user->processes);
	p->cred = p->real_cred = get_cred(cred);
	return 0;
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real = tsk->real_cred;
	WRITE_ONCE(tsk->real_cred, nullptr);
	put_cred(real);

	const struct cred *cred = tsk->cred;
	WRITE_ONCE(tsk->cred, nullptr);
	put_cred(cred);
}

int set_security_override(struct cred *cred, u32 secid)
{
	return security_kernel_act_as(cred, secid);
}

int set_security_override_from_ctx(struct cred *cred, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, static_cast<u32>(strlen(secctx)), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(cred, secid);
}

int set_create_files_as(struct cred *cred, struct inode *inode)
{
	// PENDING(vfs): an inode's owner. No inode exists yet to take it from.
	(void)cred;
	(void)inode;
	return -EINVAL;
}

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	if (a == b)
		return 0;
	if (__kuid_val(a->fsuid) != __kuid_val(b->fsuid))
		return __kuid_val(a->fsuid) < __kuid_val(b->fsuid) ? -1 : 1;
	if (__kgid_val(a->fsgid) != __kgid_val(b->fsgid))
		return __kgid_val(a->fsgid) < __kgid_val(b->fsgid) ? -1 : 1;

	const struct group_info *ga = a->group_info, *gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga || !gb)
		return !ga ? -1 : 1;
	if (ga->ngroups != gb->ngroups)
		return ga->ngroups < gb->ngroups ? -1 : 1;
	for (int i = 0; i < ga->ngroups; i++) {
		const gid_t x = __kgid_val(ga->gid[i]), y = __kgid_val(gb->gid[i]);
		if (x != y)
			return x < y ? -1 : 1;
	}
	return 0;
}

}
