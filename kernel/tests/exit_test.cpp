/*
 * Task exit: a group exit ends every thread with one status, the children
 * of an exiting process go to a live thread of its own, then to the
 * nearest subreaper, then to the namespace's reaper; a parent that
 * ignores SIGCHLD never sees a zombie; a leader that exits first stays a
 * zombie until its last thread goes; ended tasks leave nothing behind.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/mutex.h>
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/wait_child.h>
#include "../../mm/slab_common.h"
#include "../../mm/slub.h"
#include "../sched/sched.h"
#include "process_fixture.h"
#include "slab_counts.h"

extern "C" {
extern struct kmem_cache *task_struct_cachep;
extern struct kmem_cache *signal_cachep;
}

using namespace proc_test;

namespace {

/* ------------------------------------------------ a group exit */

struct group_exit_case {
	struct task_struct *threads[2];
};

/* A thread that runs until it is killed, then leaves as its group does. */
long killed_thread(void *)
{
	static const int never = 0;
	wait_for(&never);
	do_group_exit(SIGKILL);
}

long exit_group_thread(void *)
{
	struct pt_regs regs = {};
	regs.regs[0] = 0x103; // only the low byte is the status
	sys_call_table[__NR_exit_group](&regs);
	return -1;
}

long three_thread_process(void *arg)
{
	auto *c = static_cast<struct group_exit_case *>(arg);
	c->threads[0] = fork_thread(killed_thread, nullptr);
	c->threads[1] = fork_thread(exit_group_thread, nullptr);
	return killed_thread(nullptr);
}

/* ------------------------------------------------ children of a multi-threaded process */

struct adoption_case {
	int thread_go;
	struct task_struct *thread, *child;
	pid_t child_pid;
	long reaped;
	int status;
};

long exits_with_7(void *)
{
	return 7 << 8;
}

long adopting_thread(void *arg)
{
	auto *c = static_cast<struct adoption_case *>(arg);
	wait_for(&c->thread_go);
	c->reaped = kernel_wait(c->child_pid, &c->status);
	return 0;
}

long leader_with_a_zombie_child(void *arg)
{
	auto *c = static_cast<struct adoption_case *>(arg);
	c->thread = fork_thread(adopting_thread, c);
	c->child = fork_process(exits_with_7, nullptr);
	if (!c->thread || !c->child)
		return 1 << 8;
	c->child_pid = c->child->pid;
	ktest_wait_until([c] { return READ_ONCE(c->child->exit_state) == TSTATE_EXIT_ZOMBIE; }, 10000);
	// A report to the group now would release the zombie at once.
	kernel_sigaction(SIGCHLD, SIG_IGN);
	return 0;
}

/* ------------------------------------------------ orphans */

struct orphan_case {
	int go;
	struct task_struct *orphan;
};

long exits_with_5_when_told(void *arg)
{
	wait_for(&static_cast<struct orphan_case *>(arg)->go);
	return 5 << 8;
}

/* Forks the orphan-to-be and ends at once, leaving it behind. */
long abandons_a_child(void *arg)
{
	auto *c = static_cast<struct orphan_case *>(arg);
	c->orphan = fork_process(exits_with_5_when_told, c);
	if (c->orphan)
		c->orphan->pdeath_signal = SIGUSR1;
	return 0;
}

/* ------------------------------------------------ a leader that goes first */

struct leader_first_case {
	int go;
	struct task_struct *thread;
};

long waits_to_be_told(void *arg)
{
	wait_for(&static_cast<struct leader_first_case *>(arg)->go);
	return 0;
}

long leader_exits_first(void *arg)
{
	auto *c = static_cast<struct leader_first_case *>(arg);
	c->thread = fork_thread(waits_to_be_told, c);
	return 5 << 8;
}

long exits_at_once(void *)
{
	return 0;
}

struct kmem_cache *find_cache(const char *name)
{
	struct kmem_cache *s, *found = nullptr;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (!strcmp(s->name, name)) {
			found = s;
			break;
		}
	}
	mutex_unlock(&slab_mutex);
	return found;
}

} // namespace

KTEST(exit, exit_group_from_one_thread_ends_all_with_its_status)
{
	static struct group_exit_case c;
	c = {};
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *arg) {
		auto *c = static_cast<struct group_exit_case *>(arg);
		struct task_struct *p = fork_process(three_thread_process, c);
		ASSERT_TRUE(p != nullptr);
		struct waitid_info info = {};
		// The leader is reported only once the whole group is gone.
		EXPECT_EQ(kernel_waitid(P_PID, p->pid, &info, WEXITED | WNOWAIT, nullptr), static_cast<long>(p->pid));
		EXPECT_EQ(info.cause, CLD_EXITED);
		EXPECT_EQ(info.status, 3);
		EXPECT_EQ(info.pid, p->pid);
		int status = 0;
		EXPECT_EQ(kernel_wait(p->pid, &status), p->pid);
		EXPECT_EQ(status, 0x300);
		for (struct task_struct *th : c->threads) {
			ASSERT_TRUE(th != nullptr);
			EXPECT_TRUE(wait_gone(th));
			EXPECT_EQ(th->exit_state, static_cast<int>(TSTATE_EXIT_DEAD));
			EXPECT_EQ(th->exit_code, 0x300);
			put_task_struct(th);
		}
		put_task_struct(p);
	}, &c));
}

KTEST(exit, children_of_a_threaded_process_go_to_its_live_thread_unannounced)
{
	static struct adoption_case c;
	c = {};
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *arg) {
		auto *c = static_cast<struct adoption_case *>(arg);
		struct task_struct *p = fork_process(leader_with_a_zombie_child, c);
		ASSERT_TRUE(p != nullptr);
		EXPECT_TRUE(ktest_wait_until([p] { return READ_ONCE(p->exit_state) != 0; }, 10000));
		ASSERT_TRUE(c->thread && c->child);
		// The zombie was handed over as it was: not reported, so not released.
		EXPECT_TRUE(c->child->real_parent == c->thread);
		EXPECT_TRUE(c->child->parent == c->thread);
		EXPECT_EQ(c->child->exit_state, static_cast<int>(TSTATE_EXIT_ZOMBIE));
		WRITE_ONCE(c->thread_go, 1);
		int status = 0;
		EXPECT_EQ(kernel_wait(p->pid, &status), p->pid);
		EXPECT_EQ(c->reaped, static_cast<long>(c->child_pid));
		EXPECT_EQ(c->status, 7 << 8);
		put_task_struct(c->child);
		put_task_struct(c->thread);
		put_task_struct(p);
	}, &c));
}

static const struct {
	const char *name;
	bool subreaper;
} adopters[] = {
	{ "the nearest subreaper", true },
	{ "the namespace's reaper without one", false },
};

KTEST_TABLE(exit, orphans_go_to, adopters, row)
{
	static struct orphan_case c;
	c = {};
	static bool subreaper;
	subreaper = row.subreaper;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *arg) {
		auto *c = static_cast<struct orphan_case *>(arg);
		current->signal->is_child_subreaper = subreaper;
		struct task_struct *m = fork_process(abandons_a_child, c);
		ASSERT_TRUE(m != nullptr);
		int status = 0;
		EXPECT_EQ(kernel_wait(m->pid, &status), m->pid);
		put_task_struct(m);
		ASSERT_TRUE(c->orphan != nullptr);
		struct task_struct *adopter = subreaper ? current : init_pid_ns.child_reaper;
		EXPECT_TRUE(c->orphan->real_parent == adopter);
		EXPECT_TRUE(c->orphan->parent == adopter);
		EXPECT_EQ(c->orphan->pending_signal.signo, SIGUSR1); // its parent-death signal
		WRITE_ONCE(c->go, 1);
		if (subreaper) {
			EXPECT_EQ(kernel_wait(c->orphan->pid, &status), c->orphan->pid);
			EXPECT_EQ(status, 5 << 8);
		} else {
			// Not ours to wait for: the reaper takes it.
			EXPECT_EQ(kernel_wait(c->orphan->pid, &status), -ECHILD);
			EXPECT_TRUE(wait_gone(c->orphan));
		}
		put_task_struct(c->orphan);
	}, &c));
}

static const struct {
	const char *name;
	__sighandler_t handler;
	unsigned long flags;
} not_waiting[] = {
	{ "SIGCHLD ignored", SIG_IGN, 0 },
	{ "SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT },
};

KTEST_TABLE(exit, a_parent_that_will_not_wait_never_sees_a_zombie, not_waiting, row)
{
	static __sighandler_t handler;
	static unsigned long flags;
	handler = row.handler;
	flags = row.flags;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		{
			spin_irq_guard g(&current->sighand->siglock);
			current->sighand->action[SIGCHLD - 1].sa.sa_handler = handler;
			current->sighand->action[SIGCHLD - 1].sa.sa_flags = flags;
		}
		struct task_struct *c = fork_process(exits_at_once, nullptr);
		ASSERT_TRUE(c != nullptr);
		// Waits while the child lives, then finds nothing left to wait for.
		EXPECT_EQ(kernel_wait4(-1, nullptr, 0, nullptr), -ECHILD);
		EXPECT_TRUE(wait_gone(c));
		EXPECT_EQ(c->exit_state, static_cast<int>(TSTATE_EXIT_DEAD));
		EXPECT_TRUE(READ_ONCE(c->thread_pid) == nullptr);
		put_task_struct(c);
	}));
}

KTEST(exit, a_leader_that_exits_first_stays_a_zombie_until_its_last_thread_goes)
{
	static struct leader_first_case c;
	c = {};
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *arg) {
		auto *c = static_cast<struct leader_first_case *>(arg);
		struct task_struct *p = fork_process(leader_exits_first, c);
		ASSERT_TRUE(p != nullptr);
		EXPECT_TRUE(ktest_wait_until([p] { return READ_ONCE(p->exit_state) != 0; }, 10000));
		EXPECT_EQ(p->exit_state, static_cast<int>(TSTATE_EXIT_ZOMBIE));
		EXPECT_EQ(task_state_to_char(p), 'Z');
		struct waitid_info info = {};
		EXPECT_EQ(kernel_waitid(P_PID, p->pid, &info, WEXITED | WNOHANG, nullptr), 0L);
		EXPECT_EQ(info.pid, 0);
		WRITE_ONCE(c->go, 1);
		int status = 0;
		EXPECT_EQ(kernel_wait(p->pid, &status), p->pid);
		EXPECT_EQ(status, 5 << 8);
		EXPECT_TRUE(wait_gone(p));
		EXPECT_EQ(task_state_to_char(p), 'X');
		if (c->thread)
			put_task_struct(c->thread);
		put_task_struct(p);
	}, &c));
}

/* A thousand forks, exits and waits leave no task, group or pid record behind. */
KTEST(exit, forked_exited_and_reaped_processes_leave_nothing_behind)
{
	static bool clean;
	clean = false;
	EXPECT_TRUE(run_in_parent(t, [](struct ktest *t, void *) {
		struct kmem_cache *pids = find_cache("pid");
		// Other CPUs may make or free a task meanwhile: a leak shows on every try.
		for (int tries = 0; tries < 3 && !clean; tries++) {
			rcu_barrier();
			long tasks = objects_in_use(task_struct_cachep);
			long groups = objects_in_use(signal_cachep);
			long ids = pids ? objects_in_use(pids) : 0;
			for (int i = 0; i < 1000; i++) {
				int pid = kernel_thread([](void *) -> int { do_exit(0); }, nullptr, SIGCHLD);
				ASSERT_TRUE(pid > 0);
				int status = -1;
				ASSERT_EQ(kernel_wait(pid, &status), pid);
			}
			// The last child may still be on its way off its CPU.
			schedule_timeout_uninterruptible(2);
			rcu_barrier();
			clean = objects_in_use(task_struct_cachep) == tasks && objects_in_use(signal_cachep) == groups &&
				(!pids || objects_in_use(pids) == ids);
		}
	}, nullptr, 120000));
	EXPECT_TRUE(clean);
}
