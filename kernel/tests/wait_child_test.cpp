/*
 * Waiting for children: what wait4 and waitid refuse, report and reap;
 * WNOWAIT leaves the zombie; stops and continues are reported once;
 * "clone" children only for __WCLONE or __WALL; the system calls write
 * the status, the siginfo fields and the usage record as user space
 * sees them.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/wait_child.h>
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include "process_fixture.h"

using namespace proc_test;

namespace {

long exits_with_4(void *)
{
	return 4 << 8;
}

long exits_at_once(void *)
{
	return 0;
}

/* Runs until told, or until killed: then it ends as the kill's default action would. */
long runs_until_told(void *arg)
{
	wait_for(static_cast<const int *>(arg));
	if (fatal_signal_pending(current))
		do_exit(SIGKILL);
	return 0;
}

} // namespace

static const struct {
	const char *name;
	bool wait4;
	int which, id, options;
	long error;
} refused[] = {
	{ "wait4 of INT_MIN", true, 0, -__INT_MAX__ - 1, 0, -ESRCH },
	{ "wait4 with WNOWAIT", true, 0, -1, WNOWAIT, -EINVAL },
	{ "wait4 with WEXITED", true, 0, -1, WEXITED, -EINVAL },
	{ "wait4 with an unknown option", true, 0, -1, 0x10, -EINVAL },
	{ "waitid of process group 0", false, P_PGID, 0, WEXITED, -EINVAL },
	{ "waitid of pid 0", false, P_PID, 0, WEXITED, -EINVAL },
	{ "waitid of a negative pidfd", false, P_PIDFD, -1, WEXITED, -EINVAL },
	{ "waitid of an unknown id type", false, 4, 1, WEXITED, -EINVAL },
	{ "waitid for no kind of change", false, P_ALL, 0, WNOHANG, -EINVAL },
	{ "waitid with an unknown option", false, P_ALL, 0, WEXITED | 0x10, -EINVAL },
	{ "waitid of a pidfd that is not open", false, P_PIDFD, 3, WEXITED, -EBADF },
};

KTEST_TABLE(wait_child, refuses, refused, c)
{
	struct waitid_info info = {};
	long r = c.wait4 ? kernel_wait4(c.id, nullptr, c.options, nullptr)
			 : kernel_waitid(c.which, c.id, &info, c.options, nullptr);
	EXPECT_EQ(r, c.error);
}

KTEST(wait_child, without_children_there_is_nothing_to_wait_for_even_blocking)
{
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		EXPECT_EQ(kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD);
		struct waitid_info info = {};
		EXPECT_EQ(kernel_waitid(P_ALL, 0, &info, WEXITED, nullptr), -ECHILD);
		// A pid that is not a child of ours either.
		EXPECT_EQ(kernel_wait4(1, nullptr, 0, nullptr), -ECHILD);
	}, nullptr, 5000));
}

KTEST(wait_child, wnowait_reports_a_zombie_until_a_wait_reaps_it)
{
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct task_struct *c = fork_process(exits_with_4, nullptr);
		ASSERT_TRUE(c != nullptr);
		for (int i = 0; i < 2; i++) {
			struct waitid_info info = {};
			EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, WEXITED | WNOWAIT, nullptr), static_cast<long>(c->pid));
			EXPECT_EQ(info.pid, c->pid);
			EXPECT_EQ(info.cause, CLD_EXITED);
			EXPECT_EQ(info.status, 4);
			EXPECT_EQ(c->exit_state, static_cast<int>(TSTATE_EXIT_ZOMBIE));
		}
		struct waitid_info info = {};
		EXPECT_EQ(kernel_waitid(P_ALL, 0, &info, WEXITED, nullptr), static_cast<long>(c->pid));
		EXPECT_EQ(info.status, 4);
		EXPECT_EQ(kernel_waitid(P_ALL, 0, &info, WEXITED | WNOHANG, nullptr), -ECHILD);
		put_task_struct(c);
	}));
}

KTEST(wait_child, a_killed_child_reports_the_signal)
{
	static int never;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct task_struct *c = fork_process(runs_until_told, &never);
		ASSERT_TRUE(c != nullptr);
		send_sig(SIGKILL, c, 1);
		struct waitid_info info = {};
		EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, WEXITED | WNOWAIT, nullptr), static_cast<long>(c->pid));
		EXPECT_EQ(info.cause, CLD_KILLED);
		EXPECT_EQ(info.status, SIGKILL);
		int status = 0;
		EXPECT_EQ(kernel_wait(c->pid, &status), c->pid);
		EXPECT_EQ(status, SIGKILL);
		put_task_struct(c);
	}));
}

/* A stop and a continue are each reported once; WNOWAIT leaves them. */
KTEST(wait_child, stops_and_continues_are_reported_once)
{
	static int go;
	go = 0;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct task_struct *c = fork_process(runs_until_told, &go);
		ASSERT_TRUE(c != nullptr);
		struct waitid_info info = {};
		EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, WSTOPPED | WNOHANG, nullptr), 0L);
		{
			spin_irq_guard g(&c->sighand->siglock);
			c->signal->flags |= SGF_STOPPED;
			c->signal->group_exit_code = 19;
		}
		static const int stop_waits[] = { WSTOPPED | WNOHANG | WNOWAIT, WSTOPPED | WNOHANG };
		for (int options : stop_waits) {
			info = {};
			EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, options, nullptr), static_cast<long>(c->pid));
			EXPECT_EQ(info.cause, CLD_STOPPED);
			EXPECT_EQ(info.status, 19);
		}
		EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, WSTOPPED | WNOHANG, nullptr), 0L);
		{
			spin_irq_guard g(&c->sighand->siglock);
			c->signal->flags = SGF_CONTINUED;
		}
		info = {};
		EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, WCONTINUED | WNOHANG, nullptr), static_cast<long>(c->pid));
		EXPECT_EQ(info.cause, CLD_CONTINUED);
		EXPECT_EQ(info.status, SIGCONT);
		EXPECT_EQ(kernel_waitid(P_PID, c->pid, &info, WCONTINUED | WNOHANG, nullptr), 0L);
		WRITE_ONCE(go, 1);
		int status = -1;
		EXPECT_EQ(kernel_wait(c->pid, &status), c->pid);
		put_task_struct(c);
	}));
}

static const struct {
	const char *name;
	unsigned long child_flags;
	unsigned int options;
	bool reaped;
} eligible[] = {
	{ "a SIGCHLD child by default", SIGCHLD, 0, true },
	{ "no SIGCHLD child for __WCLONE", SIGCHLD, __WCLONE, false },
	{ "no clone child by default", 0, 0, false },
	{ "a clone child for __WCLONE", 0, __WCLONE, true },
	{ "a clone child for __WALL", 0, __WALL, true },
};

KTEST_TABLE(wait_child, clone_children_need_wclone_or_wall, eligible, row)
{
	static unsigned long flags;
	static int options;
	static bool reaped;
	flags = row.child_flags;
	options = static_cast<int>(row.options);
	reaped = row.reaped;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct task_struct *c = fork(exits_at_once, nullptr, flags);
		ASSERT_TRUE(c != nullptr);
		EXPECT_TRUE(ktest_wait_until([c] { return READ_ONCE(c->exit_state) != 0; }, 10000));
		EXPECT_EQ(kernel_wait4(-1, nullptr, options, nullptr), reaped ? static_cast<long>(c->pid) : -ECHILD);
		if (!reaped)
			EXPECT_EQ(kernel_wait4(-1, nullptr, __WALL, nullptr), static_cast<long>(c->pid));
		put_task_struct(c);
	}));
}

/* A waiter for one child sleeps through the end of another, and that one stays waitable. */
KTEST(wait_child, waiting_for_one_child_ignores_the_others)
{
	static int go_a;
	go_a = 0;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct task_struct *a = fork_process(runs_until_told, &go_a);
		struct task_struct *b = fork_process(exits_with_4, nullptr);
		ASSERT_TRUE(a && b);
		EXPECT_TRUE(ktest_wait_until([b] { return READ_ONCE(b->exit_state) != 0; }, 10000));
		WRITE_ONCE(go_a, 1);
		int status = -1;
		EXPECT_EQ(kernel_wait(a->pid, &status), a->pid);
		EXPECT_EQ(status, -1); // a's status 0 is not stored
		// Our own process group: b.
		EXPECT_EQ(kernel_wait4(0, nullptr, 0, nullptr), static_cast<long>(b->pid));
		put_task_struct(a);
		put_task_struct(b);
	}));
}

namespace {

/*
 * For the system calls' own copies to user memory: the runner waits for
 * its children in the scope (it ignores SIGCHLD otherwise).
 */
struct runner_waits {
	runner_waits() { kernel_sigaction(SIGCHLD, SIG_DFL); }
	~runner_waits() { kernel_sigaction(SIGCHLD, SIG_IGN); }
};

constexpr unsigned long INFO = EL0_DATA_VA;
constexpr unsigned long STAT = EL0_DATA_VA + 256;
constexpr unsigned long USAGE = EL0_DATA_VA + 512;

} // namespace

/*
 * The user pages are installed on the runner's CPU only while it does not
 * sleep: each call finds its child already in the state it reports.
 */
KTEST(wait_child, waitid_writes_the_siginfo_fields_user_space_reads)
{
	static int go;
	go = 0;
	runner_waits w;
	struct task_struct *c = fork_process(runs_until_told, &go);
	ASSERT_TRUE(c != nullptr);
	{
		// A running child: nothing reported, and the record says so.
		el0_user_pages pages;
		u8 *info = pages.kernel_view(INFO);
		u8 *usage = pages.kernel_view(USAGE);
		memset(info, 0xaa, 128);
		memset(usage, 0xaa, sizeof(struct rusage));
		EXPECT_EQ(ktest_syscall(__NR_waitid, P_ALL, 0, INFO, WNOHANG | WEXITED, USAGE), 0L);
		const int *si = reinterpret_cast<const int *>(info);
		EXPECT_EQ(si[0], 0); // si_signo
		EXPECT_EQ(si[1], 0); // si_errno
		EXPECT_EQ(si[2], 0); // si_code
		EXPECT_EQ(si[4], 0); // si_pid
		EXPECT_EQ(si[6], 0); // si_status
		EXPECT_EQ(usage[0], 0xaa); // no child reported: no usage written
	}
	WRITE_ONCE(go, 1);
	EXPECT_TRUE(ktest_wait_until([c] { return READ_ONCE(c->exit_state) != 0; }, 10000));
	{
		el0_user_pages pages;
		u8 *info = pages.kernel_view(INFO);
		u8 *usage = pages.kernel_view(USAGE);
		memset(info, 0xaa, 128);
		memset(usage, 0xaa, sizeof(struct rusage));
		EXPECT_EQ(ktest_syscall(__NR_waitid, P_PID, static_cast<u64>(c->pid), INFO, WEXITED, USAGE), 0L);
		const int *si = reinterpret_cast<const int *>(info);
		EXPECT_EQ(si[0], SIGCHLD);
		EXPECT_EQ(si[1], 0);
		EXPECT_EQ(si[2], CLD_EXITED);
		EXPECT_EQ(si[4], c->pid);
		EXPECT_EQ(si[5], 0); // root's uid
		EXPECT_EQ(si[6], 0);
		EXPECT_EQ(info[28], 0xaa); // the rest of the record is left alone
		struct rusage ru;
		memcpy(&ru, usage, sizeof(ru));
		EXPECT_GE(ru.ru_nvcsw, 1L); // the child slept until told: its usage, not a blank record
		EXPECT_EQ(ru.ru_nswap, 0L); // what nothing counts reads 0, not what the buffer held
	}
	put_task_struct(c);
}

KTEST(wait_child, wait4_stores_the_status_and_refuses_an_unwritable_one)
{
	runner_waits w;
	struct task_struct *c = fork_process(exits_with_4, nullptr);
	ASSERT_TRUE(c != nullptr);
	EXPECT_TRUE(ktest_wait_until([c] { return READ_ONCE(c->exit_state) != 0; }, 10000));
	{
		el0_user_pages pages;
		int *stat = reinterpret_cast<int *>(pages.kernel_view(STAT));
		*stat = -1;
		EXPECT_EQ(ktest_syscall(__NR_wait4, static_cast<u64>(c->pid), STAT, 0, 0), static_cast<long>(c->pid));
		EXPECT_EQ(*stat, 4 << 8);
	}
	put_task_struct(c);

	// An unwritable status: the child is reaped all the same.
	c = fork_process(exits_with_4, nullptr);
	ASSERT_TRUE(c != nullptr);
	EXPECT_TRUE(ktest_wait_until([c] { return READ_ONCE(c->exit_state) != 0; }, 10000));
	{
		el0_user_pages pages;
		EXPECT_EQ(ktest_syscall(__NR_wait4, static_cast<u64>(-1), EL0_DATA_END, 0, 0), -EFAULT);
	}
	EXPECT_EQ(ktest_syscall(__NR_wait4, static_cast<u64>(-1), 0, WNOHANG, 0), -ECHILD);
	put_task_struct(c);
}
