/*
 * Capability checks and capget/capset: which credentials each check asks,
 * the version handshake, reading another task's sets, and the changes
 * capset refuses.
 */
#include <asm/ptrace.h>
#include <tovek/bug.h>
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/fs.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/panic.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/user_namespace.h>
#include "../sched/tests/ktask.h"
#include "cred_fixture.h"

namespace {

kernel_cap_t caps(int a = -1, int b = -1, int c = -1)
{
	kernel_cap_t set = CAP_EMPTY_SET;
	const int list[] = { a, b, c };
	for (int cap : list)
		if (cap >= 0)
			cap_raise(set, cap);
	return set;
}

/* A prepared copy of the runner's set with the given ids and capabilities (all three sets). */
struct cred *prepared(uid_t uid, kernel_cap_t set)
{
	struct cred *c = prepare_creds();
	if (!c)
		return nullptr;
	test_cred::set_ids(c, uid, uid);
	c->cap_effective = c->cap_permitted = c->cap_inheritable = set;
	c->cap_ambient = CAP_EMPTY_SET;
	return c;
}

/* A kernel thread created on c, not yet started. */
struct task_struct *thread_on(struct cred *c, void (*fn)(void *), void *arg)
{
	const struct cred *old = override_creds(c);
	struct task_struct *p = ktask_create(fn, arg, "ktest-cap", 0);
	revert_creds(old);
	return p;
}

bool run_to_end(struct task_struct *p)
{
	ktask_start(p);
	bool ended = ktask_wait_dead(p, 5000);
	if (ended)
		ktask_free(p);
	return ended;
}

long capget(u32 version, int pid, struct __user_cap_data_struct *data, u32 *version_after = nullptr)
{
	struct __user_cap_header_struct header = { version, pid };
	long ret = sys_capget(&header, data);
	if (version_after)
		*version_after = header.version;
	return ret;
}

long capset(u32 version, int pid, const struct __user_cap_data_struct *data)
{
	struct __user_cap_header_struct header = { version, pid };
	return sys_capset(&header, const_cast<struct __user_cap_data_struct *>(data));
}

} // namespace

/* ------------------------------------------------------------ the checks */

struct superpriv_probe {
	bool granted;
	bool marked_before, marked_after;
};

void probe_syslog(void *arg)
{
	auto *p = static_cast<superpriv_probe *>(arg);
	p->marked_before = current->flags & PF_SUPERPRIV;
	p->granted = capable(CAP_SYSLOG);
	p->marked_after = current->flags & PF_SUPERPRIV;
}

static const struct {
	const char *what;
	bool with_syslog;
} kthread_cases[] = {
	{ "a kernel thread without CAP_SYSLOG is refused", false },
	{ "with CAP_SYSLOG it is granted and marked", true },
};

/* Being a kernel thread grants nothing: only the credentials count. */
KTEST_TABLE(capability, kernel_thread_holds_what_its_credentials_hold, kthread_cases, c)
{
	struct cred *cred = prepared(0, c.with_syslog ? caps(CAP_SYSLOG) : CAP_EMPTY_SET);
	ASSERT_TRUE(cred != nullptr);
	superpriv_probe probe = {};
	struct task_struct *p = thread_on(cred, probe_syslog, &probe);
	put_cred(cred);
	ASSERT_TRUE(p != nullptr);
	ASSERT_TRUE(run_to_end(p));
	EXPECT_EQ(probe.granted, c.with_syslog);
	EXPECT_FALSE(probe.marked_before);
	EXPECT_EQ(probe.marked_after, c.with_syslog);
}

/* capable asks the set a task acts with; has_capability the one others see. */
KTEST(capability, capable_asks_the_subjective_set_has_capability_the_objective)
{
	unprivileged_cred none;
	test_cred admin(0, 0, caps(CAP_SYS_ADMIN));
	scoped_cred as(&admin.cred);
	const struct cred *old = override_creds(&none.cred);
	EXPECT_FALSE(capable(CAP_SYS_ADMIN));
	EXPECT_FALSE(ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN));
	EXPECT_TRUE(has_capability(current, CAP_SYS_ADMIN));
	EXPECT_TRUE(has_capability_noaudit(current, CAP_SYS_ADMIN));
	EXPECT_TRUE(has_ns_capability(current, &init_user_ns, CAP_SYS_ADMIN));
	EXPECT_FALSE(has_ns_capability_noaudit(current, &init_user_ns, CAP_SYS_TIME));
	EXPECT_FALSE(current->flags & PF_SUPERPRIV);
	revert_creds(old);
	EXPECT_TRUE(ns_capable(&init_user_ns, CAP_SYS_ADMIN));
	EXPECT_TRUE(current->flags & PF_SUPERPRIV);
}

/* A file keeps its opener's privilege, whoever uses it later. */
KTEST(capability, file_ns_capable_asks_the_opener)
{
	unprivileged_cred none;
	struct file opened_by_root = {}, opened_by_user = {};
	opened_by_root.f_cred = &init_cred;
	opened_by_user.f_cred = &none.cred;
	EXPECT_FALSE(file_ns_capable(&opened_by_user, &init_user_ns, CAP_SYS_ADMIN));
	{
		unprivileged_scope user;
		EXPECT_TRUE(file_ns_capable(&opened_by_root, &init_user_ns, CAP_SYS_ADMIN));
		EXPECT_FALSE(current->flags & PF_SUPERPRIV);
	}

	// An invalid capability warns once and is refused.
	unsigned long saved_taint = tainted_mask;
	ktest_capture_start();
	EXPECT_FALSE(file_ns_capable(&opened_by_root, &init_user_ns, CAP_LAST_CAP + 1));
	EXPECT_FALSE(file_ns_capable(&opened_by_root, &init_user_ns, CAP_LAST_CAP + 1));
	ktest_capture_stop();
	tainted_mask = saved_taint;
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_TRUE(file_ns_capable(&opened_by_root, &init_user_ns, CAP_LAST_CAP));
}

/* Privilege over an inode needs the capability and an owner named in the caller's namespace. */
KTEST(capability, inode_privilege_needs_a_mapped_owner)
{
	struct inode owned = { KUIDT_INIT(1000), KGIDT_INIT(1000) };
	struct inode unmapped_uid = { INVALID_UID, KGIDT_INIT(1000) };
	struct inode unmapped_gid = { KUIDT_INIT(1000), INVALID_GID };
	EXPECT_TRUE(capable_wrt_inode_uidgid(&owned, CAP_FOWNER));
	EXPECT_FALSE(capable_wrt_inode_uidgid(&unmapped_uid, CAP_FOWNER));
	EXPECT_FALSE(capable_wrt_inode_uidgid(&unmapped_gid, CAP_FOWNER));
	static struct user_namespace child = { .parent = &init_user_ns, .level = 1, .owner = KUIDT_INIT(1000) };
	EXPECT_FALSE(privileged_wrt_inode_uidgid(&child, &owned));
	unprivileged_scope user;
	EXPECT_FALSE(capable_wrt_inode_uidgid(&owned, CAP_FOWNER));
}

/* Booting with "no_file_caps" switches file capabilities off. */
KTEST(capability, no_file_caps_boot_option)
{
	unsigned long long expect = 0;
	ktest_param_ull("ktest.expect.no_file_caps", &expect);
	EXPECT_EQ(file_caps_enabled, expect ? 0 : 1);
}

/* --------------------------------------------------------------- capget */

KTEST(capability, capget_without_data_probes_the_version)
{
	u32 version;
	EXPECT_EQ(capget(0, 0, nullptr, &version), 0L);
	EXPECT_EQ(version, 0x20080522u);
	// A known version without data is accepted as it is.
	EXPECT_EQ(capget(_LINUX_CAPABILITY_VERSION_3, 0, nullptr, &version), 0L);
	EXPECT_EQ(version, 0x20080522u);

	// The same through the system-call table.
	struct __user_cap_header_struct header = { 0, 0 };
	struct pt_regs regs = {};
	regs.regs[0] = reinterpret_cast<u64>(&header);
	EXPECT_TRUE(sys_call_table[__NR_capget] == __arm64_sys_capget);
	EXPECT_TRUE(sys_call_table[__NR_capset] == __arm64_sys_capset);
	EXPECT_EQ(sys_call_table[__NR_capget](&regs), 0L);
	EXPECT_EQ(header.version, 0x20080522u);
}

KTEST(capability, capget_refuses_bad_headers)
{
	struct __user_cap_data_struct data[2];
	memset(data, 0xa5, sizeof(data));
	u32 version;
	EXPECT_EQ(capget(0x12345678, 0, data, &version), static_cast<long>(-EINVAL));
	EXPECT_EQ(version, 0x20080522u);
	EXPECT_EQ(data[0].effective, 0xa5a5a5a5u);
	EXPECT_EQ(capget(_LINUX_CAPABILITY_VERSION_3, -1, data), static_cast<long>(-EINVAL));
	EXPECT_EQ(capget(_LINUX_CAPABILITY_VERSION_3, 0x7ffffff0, data), static_cast<long>(-ESRCH));
	// Unreadable header, unwritable data.
	EXPECT_EQ(sys_capget(reinterpret_cast<cap_user_header_t>(16), data), static_cast<long>(-EFAULT));
	struct __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
	EXPECT_EQ(sys_capget(&header, reinterpret_cast<cap_user_data_t>(16)), static_cast<long>(-EFAULT));
}

static const struct {
	const char *what;
	u32 version;
	unsigned int records;
	const char *message;
} versions[] = {
	{ "the 32-bit version copies one record", _LINUX_CAPABILITY_VERSION_1, 1,
	  "capability: warning: `ktest' uses 32-bit capabilities (legacy support in use)\n" },
	{ "the deprecated version copies two", _LINUX_CAPABILITY_VERSION_2, 2,
	  "capability: warning: `ktest' uses deprecated v2 capabilities in a way that may be insecure\n" },
	{ "the current version copies two", _LINUX_CAPABILITY_VERSION_3, 2, nullptr },
};

KTEST_TABLE(capability, capget_copies_the_records_of_its_version, versions, c)
{
	kernel_cap_t set = caps(CAP_KILL, CAP_SYSLOG);
	test_cred me(0, 0, set);
	me.cred.cap_inheritable = caps(CAP_SETUID, CAP_CHECKPOINT_RESTORE);
	me.cred.cap_effective = caps(CAP_SYSLOG);
	struct __user_cap_data_struct data[3];
	memset(data, 0xa5, sizeof(data));
	char saved_comm[TASK_COMM_LEN];
	memcpy(saved_comm, current->comm, sizeof(saved_comm));
	strscpy(current->comm, "ktest", sizeof(current->comm));
	long ret;
	ktest_capture_start();
	{
		scoped_cred as(&me.cred);
		ret = capget(c.version, 0, data);
		ret |= capget(c.version, current->pid, data);
	}
	ktest_capture_stop();
	memcpy(current->comm, saved_comm, sizeof(saved_comm));
	EXPECT_EQ(ret, 0L);
	EXPECT_EQ(data[0].effective, 0u);
	EXPECT_EQ(data[0].permitted, 1u << CAP_KILL);
	EXPECT_EQ(data[0].inheritable, 1u << CAP_SETUID);
	if (c.records == 2) {
		EXPECT_EQ(data[1].effective, 1u << (CAP_SYSLOG - 32));
		EXPECT_EQ(data[1].permitted, 1u << (CAP_SYSLOG - 32));
		EXPECT_EQ(data[1].inheritable, 1u << (CAP_CHECKPOINT_RESTORE - 32));
	} else {
		EXPECT_EQ(data[1].effective, 0xa5a5a5a5u);
	}
	EXPECT_EQ(data[2].effective, 0xa5a5a5a5u);
	// Once per boot, though the case asked twice.
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(ktest_capture_count("capability: warning"), c.message ? 1 : 0);
}

void idle_fn(void *) {}

/* Another task's sets are read from its objective credentials. */
KTEST(capability, capget_reads_another_task)
{
	struct cred *cred = prepared(1000, caps(CAP_NET_RAW, CAP_BPF));
	ASSERT_TRUE(cred != nullptr);
	struct task_struct *p = thread_on(cred, idle_fn, nullptr);
	put_cred(cred);
	ASSERT_TRUE(p != nullptr);
	struct __user_cap_data_struct data[2] = {};
	long ret = capget(_LINUX_CAPABILITY_VERSION_3, p->pid, data);
	ASSERT_TRUE(run_to_end(p));
	EXPECT_EQ(ret, 0L);
	EXPECT_EQ(data[0].permitted, 1u << CAP_NET_RAW);
	EXPECT_EQ(data[1].effective, 1u << (CAP_BPF - 32));
}

/* --------------------------------------------------------------- capset */

static const struct {
	const char *what;
	u32 version;
	int pid;  // -2: another task's
	struct __user_cap_data_struct data[2];
	long ret;
} refusals[] = {
	{ "another task's sets", _LINUX_CAPABILITY_VERSION_3, -2, {}, -EPERM },
	{ "an unknown version", 0x1, 0, {}, -EINVAL },
	{ "raising a permitted bit", _LINUX_CAPABILITY_VERSION_3, 0,
	  { { 0, 1u << CAP_KILL | 1u << CAP_CHOWN, 0 }, {} }, -EPERM },
	{ "an effective bit not permitted", _LINUX_CAPABILITY_VERSION_3, 0,
	  { { 1u << CAP_CHOWN, 1u << CAP_KILL, 0 }, {} }, -EPERM },
	{ "an inheritable bit without CAP_SETPCAP", _LINUX_CAPABILITY_VERSION_3, 0,
	  { { 0, 1u << CAP_KILL, 1u << CAP_CHOWN }, {} }, -EPERM },
	{ "an upper permitted bit not held", _LINUX_CAPABILITY_VERSION_3, 0,
	  { { 0, 1u << CAP_KILL, 0 }, { 0, 1u << (CAP_BPF - 32), 0 } }, -EPERM },
};

KTEST_TABLE(capability, capset_refuses, refusals, c)
{
	test_cred me(1000, 1000, caps(CAP_KILL));
	scoped_cred as(&me.cred);
	int pid = c.pid == -2 ? current->pid + 1 : c.pid;
	EXPECT_EQ(capset(c.version, pid, c.data), c.ret);
	EXPECT_TRUE(current->cred == &me.cred);
	EXPECT_TRUE(current->real_cred == &me.cred);
}

KTEST(capability, capset_drops_and_commits)
{
	kernel_cap_t held = caps(CAP_KILL, CAP_SETPCAP, CAP_SYSLOG);
	test_cred me(1000, 1000, held);
	me.cred.cap_ambient = caps(CAP_KILL);
	me.cred.cap_inheritable = caps(CAP_KILL);
	scoped_cred as(&me.cred);

	// Drop CAP_SYSLOG, keep the rest; with CAP_SETPCAP a bounding bit may become inheritable.
	const struct __user_cap_data_struct keep[2] = {
		{ 1u << CAP_KILL, 1u << CAP_KILL | 1u << CAP_SETPCAP, 1u << CAP_CHOWN }, {}
	};
	ASSERT_EQ(capset(_LINUX_CAPABILITY_VERSION_3, current->pid, keep), 0L);
	const struct cred *now = current->cred;
	EXPECT_TRUE(now != &me.cred);
	EXPECT_TRUE(current->real_cred == now);
	EXPECT_TRUE(uid_eq(now->euid, KUIDT_INIT(1000)));
	EXPECT_EQ(now->cap_effective.cap[0], 1u << CAP_KILL);
	EXPECT_EQ(now->cap_permitted.cap[0], 1u << CAP_KILL | 1u << CAP_SETPCAP);
	EXPECT_EQ(now->cap_permitted.cap[1], 0u);
	EXPECT_EQ(now->cap_inheritable.cap[0], 1u << CAP_CHOWN);
	// CAP_KILL is no longer inheritable, so it leaves the ambient set.
	EXPECT_TRUE(cap_isclear(now->cap_ambient));
	EXPECT_FALSE(capable(CAP_SYSLOG));
	EXPECT_FALSE(capable(CAP_SETPCAP));
}

/* The one-record version leaves capabilities 32 and above out of all three sets. */
KTEST(capability, capset_with_one_record_clears_the_upper_capabilities)
{
	kernel_cap_t held = caps(CAP_KILL, CAP_SYSLOG, CAP_CHECKPOINT_RESTORE);
	test_cred me(0, 0, held);
	me.cred.cap_inheritable = held;
	scoped_cred as(&me.cred);
	const struct __user_cap_data_struct one = { 1u << CAP_KILL, 1u << CAP_KILL, 1u << CAP_KILL };
	ASSERT_EQ(capset(_LINUX_CAPABILITY_VERSION_1, 0, &one), 0L);
	const struct cred *now = current->cred;
	EXPECT_EQ(now->cap_effective.cap[1], 0u);
	EXPECT_EQ(now->cap_permitted.cap[1], 0u);
	EXPECT_EQ(now->cap_inheritable.cap[1], 0u);
	EXPECT_EQ(now->cap_permitted.cap[0], 1u << CAP_KILL);
}
