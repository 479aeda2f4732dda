/*
 * Resource limits through the system calls: what setrlimit refuses and
 * leaves unchanged, that a change reaches every thread of the process,
 * who may read and change another process's limits with prlimit64, and
 * the records the calls cannot read or write. Cases that change a
 * process's limits or credentials run in a process of their own.
 */
#include <tovek/capability.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/fdtable.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/ktest_wait.h>
#include <tovek/pid.h>
#include <tovek/resource.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/user.h>
#include <tovek/syscalls.h>
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "cred_fixture.h"
#include "process_fixture.h"

using namespace proc_test;

namespace {

u64 uptr(const void *p)
{
	return reinterpret_cast<u64>(p);
}

long set_limit(unsigned int resource, unsigned long cur, unsigned long max)
{
	struct rlimit r = { cur, max };
	return ktest_syscall(__NR_setrlimit, resource, uptr(&r));
}

struct rlimit get_limit(unsigned int resource)
{
	struct rlimit r = { 0xdead, 0xdead };
	ktest_syscall(__NR_getrlimit, resource, uptr(&r));
	return r;
}

/* The caller becomes uid and gid id (a user record of its own) with only the capabilities in caps. */
bool become_user(unsigned int id, kernel_cap_t caps)
{
	struct cred *c = prepare_creds();
	if (!c)
		return false;
	struct user_struct *u = alloc_uid(KUIDT_INIT(id));
	if (!u) {
		abort_creds(c);
		return false;
	}
	free_uid(c->user);
	c->user = u;
	test_cred::set_ids(c, id, id);
	c->cap_effective = c->cap_permitted = caps;
	commit_creds(c);
	return true;
}

struct refused_change {
	const char *name;
	unsigned int resource;
	unsigned long cur, max;
	bool privileged;
	long error;
};

const refused_change refused_changes[] = {
	{ "resource 16", RLIM_NLIMITS, 1, 1, true, -EINVAL },
	{ "a soft limit above the hard one", RLIMIT_NOFILE, 300, 200, true, -EINVAL },
	{ "a raised hard limit without CAP_SYS_RESOURCE", RLIMIT_NOFILE, 100, 400, false, -EPERM },
	{ "a raised hard limit of CPU time without CAP_SYS_RESOURCE", RLIMIT_CPU, 100, 201, false, -EPERM },
	{ "open files above nr_open, even with privilege", RLIMIT_NOFILE, 100, 1024 * 1024 + 1, true, -EPERM },
	{ "unlimited open files", RLIMIT_NOFILE, RLIM_INFINITY, RLIM_INFINITY, true, -EPERM },
};

} // namespace

KTEST_TABLE(sys_rlimit, setrlimit_refuses_and_changes_nothing, refused_changes, c)
{
	EXPECT_EQ(sysctl_nr_open, 1024U * 1024);
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *arg) {
		const auto &c = *static_cast<const refused_change *>(arg);
		unsigned int known = c.resource < RLIM_NLIMITS ? c.resource : RLIMIT_NOFILE;
		ASSERT_EQ(set_limit(known, 100, 200), 0L);
		if (!c.privileged)
			ASSERT_TRUE(become_user(1000, CAP_EMPTY_SET));
		EXPECT_EQ(set_limit(c.resource, c.cur, c.max), c.error);
		struct rlimit now = get_limit(known);
		EXPECT_EQ(now.rlim_cur, 100UL);
		EXPECT_EQ(now.rlim_max, 200UL);
	}, const_cast<refused_change *>(&c)));
}

KTEST(sys_rlimit, getrlimit_of_resource_16_is_refused)
{
	struct rlimit r = { 1, 2 };
	EXPECT_EQ(ktest_syscall(__NR_getrlimit, RLIM_NLIMITS, uptr(&r)), -EINVAL);
	EXPECT_EQ(r.rlim_cur, 1UL); // nothing written
	EXPECT_EQ(ktest_syscall(__NR_prlimit64, 0, RLIM_NLIMITS, 0, uptr(&r)), -EINVAL);
}

namespace {
unsigned long limit_seen_by_thread;

long read_limit_in_thread(void *)
{
	WRITE_ONCE(limit_seen_by_thread, get_limit(RLIMIT_NOFILE).rlim_cur);
	return 0;
}
} // namespace

/* Privilege raises the hard limit; without it a process may only lower it, and every thread sees the change. */
KTEST(sys_rlimit, limits_change_for_the_whole_process)
{
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		ASSERT_EQ(set_limit(RLIMIT_NOFILE, 100, 200), 0L);
		EXPECT_EQ(set_limit(RLIMIT_NOFILE, 100, 400), 0L);
		EXPECT_EQ(get_limit(RLIMIT_NOFILE).rlim_max, 400UL);

		ASSERT_TRUE(become_user(1000, CAP_EMPTY_SET));
		EXPECT_EQ(set_limit(RLIMIT_NOFILE, 50, 150), 0L);
		EXPECT_EQ(set_limit(RLIMIT_NOFILE, 150, 150), 0L); // the soft limit may rise to the hard one
		EXPECT_EQ(set_limit(RLIMIT_NOFILE, 150, 151), -EPERM);
		struct rlimit now = get_limit(RLIMIT_NOFILE);
		EXPECT_EQ(now.rlim_cur, 150UL);
		EXPECT_EQ(now.rlim_max, 150UL);

		limit_seen_by_thread = 0;
		struct task_struct *th = fork_thread(read_limit_in_thread, nullptr);
		ASSERT_TRUE(th != nullptr);
		EXPECT_TRUE(wait_gone(th));
		put_task_struct(th);
		EXPECT_EQ(READ_ONCE(limit_seen_by_thread), 150UL);
	}));
}

namespace {

/* The process prlimit64 aims at: uid and gid 4242 throughout, until told to end. */
struct target_process {
	int ready = 0, go = 0;
	struct task_struct *p = nullptr;

	static long run(void *arg)
	{
		auto *self = static_cast<target_process *>(arg);
		if (!become_user(4242, CAP_EMPTY_SET))
			return 1;
		set_limit(RLIMIT_NOFILE, 100, 200);
		WRITE_ONCE(self->ready, 1);
		wait_for(&self->go);
		return 0;
	}
	bool start()
	{
		p = fork_process(run, this);
		return p && ktest_wait_until([this] { return READ_ONCE(ready) != 0; }, 10000);
	}
	~target_process()
	{
		if (!p)
			return;
		WRITE_ONCE(go, 1);
		wait_gone(p);
		put_task_struct(p);
	}
};

struct prlimit_caller {
	const char *name;
	uid_t uid, euid;
	gid_t gid;
	bool sys_resource;
	long error;
};

const prlimit_caller prlimit_callers[] = {
	{ "another user", 1000, 1000, 1000, false, -EPERM },
	{ "the same user and group", 4242, 4242, 4242, false, 0 },
	{ "only the effective uid matches", 1000, 4242, 4242, false, -EPERM },
	{ "the group differs", 4242, 4242, 1000, false, -EPERM },
	{ "another user with CAP_SYS_RESOURCE", 1000, 1000, 1000, true, 0 },
};

} // namespace

KTEST_TABLE(sys_rlimit, prlimit64_of_another_process_needs_its_ids_or_privilege, prlimit_callers, c)
{
	target_process target;
	ASSERT_TRUE(target.start());
	kernel_cap_t caps = CAP_EMPTY_SET;
	if (c.sys_resource)
		cap_raise(caps, CAP_SYS_RESOURCE);
	test_cred caller(c.uid, c.gid, caps);
	caller.cred.euid = KUIDT_INIT(c.euid);

	struct rlimit next = { 77, 200 }, old = { 0, 0 };
	long r;
	{
		scoped_cred s(&caller.cred);
		r = ktest_syscall(__NR_prlimit64, static_cast<u64>(target.p->pid), RLIMIT_NOFILE, uptr(&next), uptr(&old));
	}
	EXPECT_EQ(r, c.error);
	if (c.error) {
		EXPECT_EQ(old.rlim_cur, 0UL); // nothing read
		EXPECT_EQ(task_rlimit(target.p, RLIMIT_NOFILE), 100UL);
	} else {
		EXPECT_EQ(old.rlim_cur, 100UL);
		EXPECT_EQ(old.rlim_max, 200UL);
		EXPECT_EQ(task_rlimit(target.p, RLIMIT_NOFILE), 77UL);
	}
}

namespace {
long ends_at_once(void *)
{
	return 0;
}
} // namespace

KTEST(sys_rlimit, prlimit64_finds_only_living_processes)
{
	struct rlimit old = {};
	EXPECT_EQ(ktest_syscall(__NR_prlimit64, 0, RLIMIT_STACK, 0, uptr(&old)), 0L);
	EXPECT_EQ(old.rlim_cur, task_rlimit(current, RLIMIT_STACK));
	EXPECT_EQ(ktest_syscall(__NR_prlimit64, static_cast<u64>(pid_max_max + 1), RLIMIT_STACK, 0, uptr(&old)),
		  -ESRCH);

	// A reaped process keeps no limits to read or change.
	struct task_struct *p = fork_process(ends_at_once, nullptr);
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(ktest_wait_until([p] { return READ_ONCE(p->sighand) == nullptr; }, 10000));
	struct rlimit next = { 1, 1 };
	EXPECT_EQ(do_prlimit(p, RLIMIT_STACK, &next, &old), -ESRCH);
	put_task_struct(p);
}

static const struct {
	const char *name;
	unsigned int nr;
	u64 a0, a1, a2, a3;
} unreachable_records[] = {
	{ "getrlimit into an unmapped page", __NR_getrlimit, RLIMIT_NOFILE, EL0_DATA_END, 0, 0 },
	{ "setrlimit from an unmapped page", __NR_setrlimit, RLIMIT_NOFILE, EL0_DATA_END, 0, 0 },
	{ "prlimit64 from an unmapped page", __NR_prlimit64, 0, RLIMIT_NOFILE, EL0_DATA_END, 0 },
	{ "prlimit64 into an unmapped page", __NR_prlimit64, 0, RLIMIT_NOFILE, 0, EL0_DATA_END },
	{ "a record that runs off the end of the data page", __NR_getrlimit, RLIMIT_NOFILE, EL0_DATA_END - 8, 0, 0 },
};

KTEST_TABLE(sys_rlimit, records_it_cannot_reach_are_refused, unreachable_records, c)
{
	struct rlimit before = get_limit(RLIMIT_NOFILE);
	{
		el0_user_pages pages;
		EXPECT_EQ(ktest_syscall(c.nr, c.a0, c.a1, c.a2, c.a3), -EFAULT);
	}
	struct rlimit after = get_limit(RLIMIT_NOFILE);
	EXPECT_EQ(after.rlim_cur, before.rlim_cur);
	EXPECT_EQ(after.rlim_max, before.rlim_max);
}
