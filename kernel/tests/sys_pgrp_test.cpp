/*
 * Process groups, sessions and the id getters, called through the
 * system-call table from processes of the test's own.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_syscall.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/thread_group.h>
#include <tovek/wait_child.h>
#include "process_fixture.h"

namespace {

struct hold {
	int go;
	int ready;
	bool exec; // model a program run since fork: PF_FORKNOEXEC cleared
};

/* Waits until told to end; with exec set, first looks like it has run a program. */
long held(void *arg)
{
	auto *h = static_cast<struct hold *>(arg);
	if (h->exec)
		current->flags &= ~PF_FORKNOEXEC;
	WRITE_ONCE(h->ready, 1);
	proc_test::wait_for(&h->go);
	return 0;
}

struct child {
	struct hold h = {};
	struct task_struct *p = nullptr;

	bool start(bool exec = false, bool thread = false)
	{
		h.exec = exec;
		p = thread ? proc_test::fork_thread(held, &h) : proc_test::fork_process(held, &h);
		return p && ktest_wait_until([this] { return READ_ONCE(h.ready) != 0; }, 10000);
	}
	/* Ends it; a process is reaped. */
	void finish(struct ktest *t)
	{
		if (!p)
			return;
		WRITE_ONCE(h.go, 1);
		if (thread_group_leader(p) && p->signal != current->signal) {
			int status;
			EXPECT_EQ(kernel_wait4(p->pid, &status, 0, nullptr), static_cast<long>(p->pid));
		}
		EXPECT_TRUE(proc_test::wait_gone(p));
		put_task_struct(p);
		p = nullptr;
	}
};

long sys(unsigned int nr, long a0 = 0, long a1 = 0)
{
	return ktest_syscall(nr, static_cast<u64>(a0), static_cast<u64>(a1));
}

void setpgid_case(struct ktest *t, void *)
{
	const pid_t self = current->tgid;
	const long old_sid = sys(__NR_getsid, 0);
	struct child a, b, c, thr;
	ASSERT_TRUE(a.start());
	ASSERT_TRUE(b.start(true));
	ASSERT_TRUE(c.start());
	ASSERT_TRUE(thr.start(false, true));

	// A child that has not run a program may lead a group of its own, and another may join it.
	EXPECT_EQ(sys(__NR_setpgid, a.p->pid, 0), 0L);
	EXPECT_EQ(sys(__NR_getpgid, a.p->pid), static_cast<long>(a.p->pid));
	EXPECT_EQ(sys(__NR_setpgid, c.p->pid, a.p->pid), 0L);
	EXPECT_EQ(sys(__NR_getpgid, c.p->pid), static_cast<long>(a.p->pid));
	EXPECT_EQ(sys(__NR_getsid, c.p->pid), sys(__NR_getsid, 0));
	EXPECT_EQ(sys(__NR_getpgid, 0), sys(__NR_getpgid, 1)); // still in the runner's group

	static const struct {
		const char *what;
		int which; // 0 b, 1 c, 2 the thread, 3 the runner, 4 none
		int group; // 0 the same, 1 self, 2 -1
		long ret;
	} rows[] = {
		{ "a child that ran a program", 0, 0, -EACCES },
		{ "a group nobody has", 1, 1, -EPERM },
		{ "a negative group", 1, 2, -EINVAL },
		{ "a thread", 2, 0, -EINVAL },
		{ "neither a child nor the caller", 3, 0, -ESRCH },
		{ "no such task", 4, 0, -ESRCH },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(rows); i++) {
		t->row = static_cast<int>(i);
		pid_t pids[] = { b.p->pid, c.p->pid, thr.p->pid, 1, 0x3ffffff };
		pid_t pid = pids[rows[i].which];
		pid_t groups[] = { pid, self, -1 };
		EXPECT_EQ(sys(__NR_setpgid, pid, groups[rows[i].group]), rows[i].ret);
	}
	t->row = -1;
	EXPECT_EQ(sys(__NR_getpgid, c.p->pid), static_cast<long>(a.p->pid));
	EXPECT_EQ(sys(__NR_getpgid, 0x3ffffff), static_cast<long>(-ESRCH));
	EXPECT_EQ(sys(__NR_getsid, 0x3ffffff), static_cast<long>(-ESRCH));

	// A new session: the caller leads it and its group, both with its id.
	EXPECT_EQ(sys(__NR_setsid), static_cast<long>(self));
	EXPECT_EQ(sys(__NR_getsid, 0), static_cast<long>(self));
	EXPECT_EQ(sys(__NR_getpgid, 0), static_cast<long>(self));
	EXPECT_EQ(current->signal->leader, 1);
	// The children stay behind in the old session, out of reach.
	EXPECT_EQ(sys(__NR_getsid, a.p->pid), old_sid);
	EXPECT_EQ(sys(__NR_setpgid, a.p->pid, 0), static_cast<long>(-EPERM));
	// A session leader can change neither its group nor its session.
	EXPECT_EQ(sys(__NR_setpgid, 0, 0), static_cast<long>(-EPERM));
	EXPECT_EQ(sys(__NR_setsid), static_cast<long>(-EPERM));

	thr.finish(t);
	a.finish(t);
	b.finish(t);
	c.finish(t);
}

void setsid_leader_case(struct ktest *t, void *)
{
	const pid_t self = current->tgid;
	const long old_sid = sys(__NR_getsid, 0);
	ASSERT_EQ(sys(__NR_setpgid, 0, 0), 0L);
	EXPECT_EQ(sys(__NR_getpgid, 0), static_cast<long>(self));
	// Its group would be left in the old session.
	EXPECT_EQ(sys(__NR_setsid), static_cast<long>(-EPERM));
	EXPECT_EQ(sys(__NR_getsid, 0), old_sid);
	EXPECT_EQ(current->signal->leader, 0);
}

struct ids {
	int ready;
	long pid, tid, ppid;
};

long report_ids(void *arg)
{
	auto *r = static_cast<struct ids *>(arg);
	r->pid = sys(__NR_getpid);
	r->tid = sys(__NR_gettid);
	r->ppid = sys(__NR_getppid);
	smp_store_release(&r->ready, 1);
	return 0;
}

void getters_case(struct ktest *t, void *)
{
	EXPECT_EQ(sys(__NR_getpid), static_cast<long>(current->tgid));
	EXPECT_EQ(sys(__NR_gettid), static_cast<long>(current->pid));
	EXPECT_EQ(sys(__NR_getppid), static_cast<long>(current->real_parent->tgid));

	// A thread: the group's id, its own thread id, the group's parent.
	struct ids th = {};
	struct task_struct *p = proc_test::fork_thread(report_ids, &th);
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(proc_test::wait_gone(p));
	EXPECT_EQ(th.pid, static_cast<long>(current->tgid));
	EXPECT_EQ(th.tid, static_cast<long>(p->pid));
	EXPECT_NE(th.tid, th.pid);
	EXPECT_EQ(th.ppid, static_cast<long>(current->real_parent->tgid));
	put_task_struct(p);

	// A child process names the caller as its parent.
	struct ids ch = {};
	p = proc_test::fork_process(report_ids, &ch);
	ASSERT_TRUE(p != nullptr);
	int status;
	EXPECT_EQ(kernel_wait4(p->pid, &status, 0, nullptr), static_cast<long>(p->pid));
	EXPECT_EQ(ch.pid, static_cast<long>(p->pid));
	EXPECT_EQ(ch.ppid, static_cast<long>(current->tgid));
	put_task_struct(p);
}

struct subtree {
	struct child grandchild;
	int ready;
	int go;
};

/* Forks a child of its own, then waits. */
long forks_one(void *arg)
{
	auto *s = static_cast<struct subtree *>(arg);
	bool ok = s->grandchild.start();
	WRITE_ONCE(s->ready, ok ? 1 : -1);
	proc_test::wait_for(&s->go);
	WRITE_ONCE(s->grandchild.h.go, 1);
	return 0;
}

void subreaper_case(struct ktest *t, void *)
{
	struct child a;
	struct subtree s = {};
	ASSERT_TRUE(a.start());
	struct task_struct *b = proc_test::fork_process(forks_one, &s);
	ASSERT_TRUE(b != nullptr);
	ASSERT_TRUE(ktest_wait_until([&s] { return READ_ONCE(s.ready) != 0; }, 10000));
	ASSERT_EQ(READ_ONCE(s.ready), 1);
	struct task_struct *g = s.grandchild.p;
	ASSERT_TRUE(!a.p->signal->has_child_subreaper);
	ASSERT_TRUE(!g->signal->has_child_subreaper);

	// An already marked subtree is left alone; the rest is marked, the caller itself not.
	b->signal->has_child_subreaper = 1;
	walk_process_tree(current, propagate_has_child_subreaper, nullptr);
	EXPECT_TRUE(a.p->signal->has_child_subreaper);
	EXPECT_FALSE(g->signal->has_child_subreaper);
	EXPECT_FALSE(current->signal->has_child_subreaper);

	WRITE_ONCE(s.go, 1);
	int status;
	EXPECT_EQ(kernel_wait4(b->pid, &status, 0, nullptr), static_cast<long>(b->pid));
	put_task_struct(b);
	// The grandchild is the runner's now, which reaps it; only the reference is ours.
	EXPECT_TRUE(proc_test::wait_gone(g));
	put_task_struct(g);
	a.finish(t);
}

} // namespace

/* Moving children and the caller between groups, and what a new session changes. */
KTEST(sys_pgrp, setpgid_and_setsid_follow_the_session_rules)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, setpgid_case));
}

/* A group leader cannot start a session: its group would be split. */
KTEST(sys_pgrp, setsid_refuses_a_group_leader)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, setsid_leader_case));
}

KTEST(sys_pgrp, id_getters_name_group_thread_and_parent)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, getters_case));
}

KTEST(sys_pgrp, subreaper_mark_spreads_below_the_caller)
{
	ASSERT_TRUE(proc_test::run_in_parent(t, subreaper_case));
}
