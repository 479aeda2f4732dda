/*
 * Task work: the order of runs, work queued from a callback, cancel, the
 * queue closed by an exiting task's last run, and the two notifications.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched/jobctl.h>
#include <tovek/sched/task.h>
#include <tovek/task_work.h>
#include "../sched/tests/ktask.h"

namespace {

/* Works that note their runs, in order, by letter. */
struct noted_work {
	struct callback_head head;
	char name;
	struct noted_work *queue_next; // queued on the current task by this one's run
};

char run_log[16];
int run_count;

void note(struct callback_head *head)
{
	auto *w = container_of(head, struct noted_work, head);
	if (run_count < static_cast<int>(sizeof(run_log)) - 1)
		run_log[run_count++] = w->name;
	if (w->queue_next)
		task_work_add(current, &w->queue_next->head, TWA_NONE);
}

void other(struct callback_head *head)
{
	note(head);
}

void reset_log()
{
	for (auto &c : run_log)
		c = 0;
	run_count = 0;
}

} // namespace

/* Newest first, and work queued by a callback runs in the same call. */
KTEST(task_work, run_order_and_requeue)
{
	reset_log();
	noted_work c = { {}, 'c', nullptr };
	noted_work b = { {}, 'b', &c };
	noted_work a = { {}, 'a', nullptr };
	init_task_work(&a.head, note);
	init_task_work(&b.head, note);
	init_task_work(&c.head, note);
	EXPECT_EQ(task_work_add(current, &a.head, TWA_NONE), 0);
	EXPECT_EQ(task_work_add(current, &b.head, TWA_NONE), 0);
	task_work_run();
	EXPECT_STREQ(run_log, "bac");
	EXPECT_TRUE(current->task_works == nullptr);
}

/* Cancel unqueues the first match in queue order, once per call; the others still run. */
KTEST(task_work, cancel_first_match)
{
	reset_log();
	EXPECT_TRUE(task_work_cancel(current, note) == nullptr);
	noted_work a = { {}, 'a', nullptr }, b = { {}, 'b', nullptr }, c = { {}, 'c', nullptr };
	init_task_work(&a.head, note);
	init_task_work(&b.head, other);
	init_task_work(&c.head, note);
	task_work_add(current, &a.head, TWA_NONE);
	task_work_add(current, &b.head, TWA_NONE);
	task_work_add(current, &c.head, TWA_NONE);
	EXPECT_TRUE(task_work_cancel(current, note) == &c.head);
	EXPECT_TRUE(task_work_cancel(current, note) == &a.head);
	EXPECT_TRUE(task_work_cancel(current, note) == nullptr);
	task_work_run();
	EXPECT_STREQ(run_log, "b");
}

/* TWA_RESUME asks for the notify-resume work; clearing it again is ours to do on a kernel thread. */
KTEST(task_work, resume_sets_notify)
{
	reset_log();
	noted_work a = { {}, 'a', nullptr };
	init_task_work(&a.head, note);
	bool was = test_thread_flag(TF_NOTIFY_RESUME);
	EXPECT_EQ(task_work_add(current, &a.head, TWA_RESUME), 0);
	EXPECT_TRUE(test_thread_flag(TF_NOTIFY_RESUME));
	if (!was)
		clear_thread_flag(TF_NOTIFY_RESUME);
	task_work_run();
	EXPECT_STREQ(run_log, "a");
}

namespace {

struct exiting_ctx {
	noted_work pending;
	int rc_after_close;
};

/* The last run of an exiting task takes what is queued and closes the queue. */
void close_queue(void *arg)
{
	auto *c = static_cast<exiting_ctx *>(arg);
	task_work_add(current, &c->pending.head, TWA_NONE);
	current->flags |= PF_EXITING;
	task_work_run();
	current->flags &= ~PF_EXITING;
	noted_work late = { {}, 'x', nullptr };
	init_task_work(&late.head, note);
	c->rc_after_close = task_work_add(current, &late.head, TWA_NONE);
	// A run on a closed queue finds nothing.
	task_work_run();
}

struct sleeper_ctx {
	noted_work work;
	bool woken_by_work;
};

/* Sleeps interruptibly until signal-mode work arrives, then runs it as the signal path would. */
void sleep_for_work(void *arg)
{
	auto *c = static_cast<sleeper_ctx *>(arg);
	for (;;) {
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (READ_ONCE(current->jobctl) & JC_TASK_WORK)
			break;
		schedule();
	}
	__set_current_state(TSTATE_RUNNING);
	c->woken_by_work = test_thread_flag(TF_SIGPENDING);
	clear_thread_flag(TF_SIGPENDING);
	current->jobctl &= ~JC_TASK_WORK;
	task_work_run();
}

} // namespace

KTEST(task_work, closed_by_exit)
{
	reset_log();
	exiting_ctx c = { { {}, 'p', nullptr }, 0 };
	init_task_work(&c.pending.head, note);
	struct task_struct *p = ktask_create(close_queue, &c, "ktest-twexit", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_STREQ(run_log, "p");
	EXPECT_EQ(c.rc_after_close, -ESRCH);
	// The task has ended: nothing can be queued on it.
	noted_work w = { {}, 'w', nullptr };
	init_task_work(&w.head, note);
	EXPECT_EQ(task_work_add(p, &w.head, TWA_SIGNAL), -ESRCH);
	EXPECT_TRUE(task_work_cancel(p, note) == nullptr);
	ktask_free(p);
}

/* TWA_SIGNAL ends an interruptible sleep with the job-control bit and a pending signal. */
KTEST(task_work, signal_wakes_sleeper)
{
	reset_log();
	sleeper_ctx c = { { {}, 's', nullptr }, false };
	init_task_work(&c.work.head, note);
	struct task_struct *p = ktask_create(sleep_for_work, &c, "ktest-twsig", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_EQ(task_work_add(p, &c.work.head, TWA_SIGNAL), 0);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_TRUE(c.woken_by_work);
	EXPECT_STREQ(run_log, "s");
	ktask_free(p);
}
