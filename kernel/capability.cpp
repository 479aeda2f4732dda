/*
 * Capability checks and the capget/capset system calls. The decision
 * itself is the security modules': these ask it for the right set of
 * credentials and record that a task used its privilege.
 */
#include <asm/uaccess.h>
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/fs.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/task.h>
#include <tovek/security.h>
#include <tovek/string.h>
#include <tovek/pid.h>
#include <tovek/syscalls.h>
#include <tovek/user_namespace.h>

extern "C" {

int file_caps_enabled = 1;

} // extern "C"

namespace {

int __init file_caps_disable(char *)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", file_caps_disable);

/* The caller's command name, read consistently against a rename. */
void current_comm(char (&name)[TASK_COMM_LEN])
{
	task_lock(current);
	memcpy(name, current->comm, sizeof(name));
	task_unlock(current);
	name[TASK_COMM_LEN - 1] = '\0';
}

void warn_legacy_capability_use()
{
	static atomic_t warned = ATOMIC_INIT(0);
	if (atomic_cmpxchg(&warned, 0, 1) != 0)
		return;
	char name[TASK_COMM_LEN];
	current_comm(name);
	pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", name);
}

void warn_deprecated_v2()
{
	static atomic_t warned = ATOMIC_INIT(0);
	if (atomic_cmpxchg(&warned, 0, 1) != 0)
		return;
	char name[TASK_COMM_LEN];
	current_comm(name);
	pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
		name);
}

/*
 * How many data records the header's version exchanges. An unknown
 * version is answered with the one this kernel prefers, so that a caller
 * can probe for it.
 */
int cap_validate_magic(cap_user_header_t header, unsigned int *tocopy)
{
	u32 version;
	if (copy_from_user(&version, &header->version, sizeof(version)))
		return -EFAULT;
	switch (version) {
	case _LINUX_CAPABILITY_VERSION_1:
		warn_legacy_capability_use();
		*tocopy = _LINUX_CAPABILITY_U32S_1;
		return 0;
	case _LINUX_CAPABILITY_VERSION_2:
		warn_deprecated_v2();
		*tocopy = _LINUX_CAPABILITY_U32S_2;
		return 0;
	case _LINUX_CAPABILITY_VERSION_3:
		*tocopy = _LINUX_CAPABILITY_U32S_3;
		return 0;
	default:
		version = _LINUX_CAPABILITY_VERSION_3;
		if (copy_to_user(&header->version, &version, sizeof(version)))
			return -EFAULT;
		return -EINVAL;
	}
}

/* The current task's thread id as the caller sees it. */
int own_vpid()
{
	// Only the initial pid namespace exists: the global id is the one seen.
	return current->pid;
}

int cap_get_target_pid(int pid, kernel_cap_t *effective, kernel_cap_t *inheritable,
		       kernel_cap_t *permitted)
{
	if (!pid || pid == own_vpid())
		return security_capget(current, effective, inheritable, permitted);
	rcu_read_lock();
	struct task_struct *target = find_task_by_vpid(pid);
	int ret = target ? security_capget(target, effective, inheritable, permitted) : -ESRCH;
	rcu_read_unlock();
	return ret;
}

bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", cap);
		BUG();
	}
	if (security_capable(current->cred, ns, cap, opts) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool has_ns_capability_common(struct task_struct *t, struct user_namespace *ns, int cap, unsigned int opts)
{
	rcu_read_lock();
	int ret = security_capable(rcu_dereference(t->real_cred), ns, cap, opts);
	rcu_read_unlock();
	return ret == 0;
}

} // namespace

extern "C" {

bool capable(int cap)
{
	return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE);
}

bool ns_capable(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NONE);
}

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT);
}

bool has_capability(struct task_struct *t, int cap)
{
	return has_ns_capability_common(t, &init_user_ns, cap, CAP_OPT_NONE);
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_common(t, &init_user_ns, cap, CAP_OPT_NOAUDIT);
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, CAP_OPT_NONE);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_common(t, ns, cap, CAP_OPT_NOAUDIT);
}

/*
 * Asks for whoever opened the file, not for the current task: a
 * privileged opener may hand the file to an unprivileged user.
 */
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return security_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool privileged_wrt_inode_uidgid(struct user_namespace *ns, const struct inode *inode)
{
	return kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

/* Privilege over an inode needs the capability where the caller lives and an owner named there. */
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
	struct user_namespace *ns = current->cred->user_ns;
	return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, inode);
}

long sys_capget(cap_user_header_t header, cap_user_data_t dataptr)
{
	unsigned int tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	// Without data an unknown version is a probe: the header now holds the answer.
	if (!dataptr || ret)
		return (!dataptr && ret == -EINVAL) ? 0 : ret;

	int pid;
	if (copy_from_user(&pid, &header->pid, sizeof(pid)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	kernel_cap_t effective, inheritable, permitted;
	ret = cap_get_target_pid(pid, &effective, &inheritable, &permitted);
	if (ret)
		return ret;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	for (unsigned int i = 0; i < tocopy; i++) {
		kdata[i].effective = effective.cap[i];
		kdata[i].permitted = permitted.cap[i];
		kdata[i].inheritable = inheritable.cap[i];
	}
	// A one-record caller silently misses the upper capabilities.
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long sys_capset(cap_user_header_t header, const cap_user_data_t data)
{
	unsigned int tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;

	int pid;
	if (copy_from_user(&pid, &header->pid, sizeof(pid)))
		return -EFAULT;
	// Only the caller's own sets can change.
	if (pid != 0 && pid != own_vpid())
		return -EPERM;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	unsigned long copybytes = tocopy * sizeof(kdata[0]);
	if (copybytes > sizeof(kdata))
		return -EFAULT;
	if (copy_from_user(kdata, data, copybytes))
		return -EFAULT;

	kernel_cap_t effective, inheritable, permitted;
	for (unsigned int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		bool given = i < tocopy;
		effective.cap[i] = given ? kdata[i].effective : 0;
		permitted.cap[i] = given ? kdata[i].permitted : 0;
		inheritable.cap[i] = given ? kdata[i].inheritable : 0;
	}
	const unsigned int last = CAP_TO_INDEX(CAP_LAST_CAP);
	effective.cap[last] &= CAP_LAST_U32_VALID_MASK;
	permitted.cap[last] &= CAP_LAST_U32_VALID_MASK;
	inheritable.cap[last] &= CAP_LAST_U32_VALID_MASK;

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = security_capset(new_cred, current->cred, &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	// PENDING(audit): the capset record, for a task with an audit context.
	return commit_creds(new_cred);
}

} // extern "C"

SYSCALL_WRAPPER(capget, sys_capget)
SYSCALL_WRAPPER(capset, sys_capset)
