/*
 * Kernel threads: creation through kthreadd, a creator killed while it
 * waits, stopping a thread that never ran, parking, binding, and the
 * refusal of kthread operations on tasks that are not kernel threads.
 */
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <tovek/wait.h>
#include <tovek/sched/task.h>
#include "../sched/tests/ktask.h"

namespace {

int fn_runs;

int count_run(void *)
{
	fn_runs++;
	return 5;
}

/* Sleeps until the task is off its runqueue, up to a second. */
bool wait_asleep(struct task_struct *p)
{
	for (int i = 0; i < 100; i++) {
		if (!READ_ONCE(p->on_rq) && !task_is_running(p))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

struct killed_creator {
	struct task_struct *result;
};

void create_while_killed(void *arg)
{
	auto *c = static_cast<struct killed_creator *>(arg);
	// The kill is already pending when the creator starts to wait.
	send_sig(SIGKILL, current, 1);
	c->result = kthread_create(count_run, nullptr, "ktest-killed");
}

} // namespace

KTEST(kthread, created_asleep_named_and_run_after_wake)
{
	fn_runs = 0;
	struct task_struct *k = kthread_create(count_run, nullptr, "ktest-%s-%d", "a-very-long-name", 42);
	ASSERT_TRUE(!IS_ERR(k));
	// A name past 15 characters is cut.
	EXPECT_STREQ(k->comm, "ktest-a-very-lo");
	EXPECT_EQ(k->__state, TSTATE_UNINTERRUPTIBLE);
	EXPECT_TRUE(kthread_data(k) == nullptr);
	EXPECT_TRUE(kthread_func(k) == reinterpret_cast<void *>(count_run));
	EXPECT_EQ(fn_runs, 0);
	kthread_bind(k, 0);
	EXPECT_TRUE(k->flags & PF_NO_SETAFFINITY);
	EXPECT_EQ(task_cpu(k), 0u);
	get_task_struct(k);
	wake_up_process(k);
	EXPECT_TRUE(ktask_wait_dead(k, 2000));
	EXPECT_EQ(fn_runs, 1);
	EXPECT_EQ(k->exit_code, 5);
	put_task_struct(k);
}

KTEST(kthread, creator_killed_while_waiting_gets_eintr)
{
	fn_runs = 0;
	struct killed_creator c = {};
	struct task_struct *p = ktask_create(create_while_killed, &c, "ktest-creator", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(PTR_ERR(c.result), -EINTR);
	ktask_free(p);
	// kthreadd still forks the thread, which finds its creator gone.
	schedule_timeout_uninterruptible(5);
	EXPECT_EQ(fn_runs, 0);
	// kthreadd keeps serving requests afterwards.
	struct task_struct *k = kthread_create(count_run, nullptr, "ktest-after");
	ASSERT_TRUE(!IS_ERR(k));
	get_task_struct(k);
	wake_up_process(k);
	EXPECT_TRUE(ktask_wait_dead(k, 2000));
	EXPECT_EQ(fn_runs, 1);
	put_task_struct(k);
}

KTEST(kthread, stopping_a_never_woken_thread_returns_eintr)
{
	fn_runs = 0;
	struct task_struct *k = kthread_create(count_run, nullptr, "ktest-never");
	ASSERT_TRUE(!IS_ERR(k));
	EXPECT_EQ(kthread_stop(k), -EINTR);
	EXPECT_EQ(fn_runs, 0);
}

namespace {

struct parker {
	int parks;
	int unparks;
	long woken_timeout;
};

/* Parks itself first, then serves park requests until it is stopped. */
int park_loop(void *arg)
{
	auto *p = static_cast<struct parker *>(arg);
	// Asking it of itself only sets the request; a wait must not sleep through it.
	kthread_park(current);
	struct wait_queue_entry entry;
	init_wait_entry(&entry, 0);
	p->woken_timeout = wait_woken(&entry, TSTATE_INTERRUPTIBLE, 50);
	while (!kthread_should_stop()) {
		if (kthread_should_park()) {
			p->parks++;
			kthread_parkme();
			p->unparks++;
			continue;
		}
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (!kthread_should_stop_or_park())
			schedule();
		__set_current_state(TSTATE_RUNNING);
	}
	return 7;
}

} // namespace

KTEST(kthread, park_and_unpark_round_trip)
{
	struct parker pk = {};
	struct task_struct *k = kthread_run(park_loop, &pk, "ktest-park");
	ASSERT_TRUE(!IS_ERR(k));
	// Its own request: it waits in the parked state without our help.
	ASSERT_TRUE(wait_asleep(k));
	EXPECT_EQ(pk.woken_timeout, 50);
	EXPECT_EQ(k->__state, TSTATE_PARKED);
	EXPECT_EQ(pk.parks, 1);
	EXPECT_TRUE(__kthread_should_park(k));
	EXPECT_EQ(kthread_park(k), 0);  // already parked: at once
	kthread_unpark(k);
	ASSERT_TRUE(wait_asleep(k));
	EXPECT_EQ(pk.unparks, 1);
	EXPECT_EQ(k->__state, TSTATE_INTERRUPTIBLE);

	EXPECT_EQ(kthread_park(k), 0);
	EXPECT_EQ(k->__state, TSTATE_PARKED);
	EXPECT_EQ(pk.parks, 2);
	// Stopping a parked thread unparks it first.
	EXPECT_EQ(kthread_stop(k), 7);
	EXPECT_EQ(pk.unparks, 2);
}

namespace {

/* A user task keeps a user-supplied address in the slot of a kernel thread's control block. */
struct task_struct *fake_user_task()
{
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	if (p) {
		p->set_child_tid = reinterpret_cast<void *>(0x0000ffffdead0000UL);
		p->pid = 4242;
		strscpy(p->comm, "user", sizeof(p->comm));
	}
	return p;
}

struct refused_op {
	const char *name;
	long (*op)(struct task_struct *p);
	long result;
};

constexpr struct refused_op refused_ops[] = {
	{ "kthread_data", [](struct task_struct *p) { return reinterpret_cast<long>(kthread_data(p)); }, 0 },
	{ "kthread_park", [](struct task_struct *p) { return static_cast<long>(kthread_park(p)); }, -EINVAL },
	{ "kthread_stop", [](struct task_struct *p) { return static_cast<long>(kthread_stop(p)); }, -EINVAL },
	{ "__kthread_should_park", [](struct task_struct *p) { return static_cast<long>(__kthread_should_park(p)); }, 0 },
	{ "kthread_unpark", [](struct task_struct *p) { kthread_unpark(p); return 0L; }, 0 },
};

} // namespace

/* The slot is never read as a control block for a task without the kernel-thread flag. */
KTEST_TABLE(kthread, operations_on_user_tasks_warn_and_refuse, refused_ops, c)
{
	struct task_struct *p = fake_user_task();
	ASSERT_TRUE(p != nullptr);
	ktest_capture_start();
	long r = c.op(p);
	ktest_capture_stop();
	EXPECT_EQ(r, c.result);
	EXPECT_EQ(ktest_capture_count("kthread operation on user/4242, which is not a kernel thread"), 1);
	// Quiet look-ups answer for any task.
	EXPECT_TRUE(kthread_probe_data(p) == nullptr);
	EXPECT_TRUE(kthread_func(p) == nullptr);
	EXPECT_FALSE(kthread_is_per_cpu(p));
	kfree(p);
}
