/*
 * Wake queues: a task queued twice is woken once, a second queue cannot
 * take a task another one holds, and waking clears the claim.
 */
#include <tovek/ktest.h>
#include <tovek/sched/task.h>
#include <tovek/sched/wake_q.h>
#include "ktask.h"

namespace {

void sleep_until_woken(void *arg)
{
	auto *woken = static_cast<int *>(arg);
	set_current_state(TSTATE_UNINTERRUPTIBLE);
	schedule();
	(*woken)++;
}

} // namespace

KTEST(wake_q, a_task_is_queued_once_and_woken_once)
{
	int woken = 0;
	struct task_struct *p = ktask_create(sleep_until_woken, &woken, "ktest-wakeq", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));

	DEFINE_WAKE_Q(q);
	DEFINE_WAKE_Q(other);
	const unsigned int refs = refcount_read(&p->usage);
	wake_q_add(&q, p);
	wake_q_add(&q, p);
	EXPECT_EQ(refcount_read(&p->usage), refs + 1); // one reference for the one queueing
	get_task_struct(p);
	wake_q_add_safe(&other, p);    // the reference handed over goes: the task is queued already
	EXPECT_EQ(refcount_read(&p->usage), refs + 1);
	EXPECT_FALSE(wake_q_empty(&q));
	EXPECT_TRUE(wake_q_empty(&other)); // the first queue's wake-up serves both
	EXPECT_TRUE(q.first == &p->wake_q);
	EXPECT_TRUE(p->wake_q.next == WAKE_Q_TAIL);

	wake_up_q(&q);
	EXPECT_TRUE(p->wake_q.next == nullptr);
	EXPECT_EQ(refcount_read(&p->usage), refs);
	EXPECT_TRUE(wake_q_empty(&q));
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(woken, 1);
	ktask_free(p);
}
