/*
 * Tasks that really sleep: on a wait queue with an exclusive budget, in
 * wait_event, and on completions.
 */
#include <tovek/completion.h>
#include <tovek/errno.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/sched_clock.h>
#include <tovek/wait.h>
#include <tovek/wait_bit.h>
#include "../sched.h"
#include "ktask.h"

namespace {

struct queue_waiter {
	struct wait_queue_head *q;
	bool exclusive;
	int woken;
};

void sleep_once(void *arg)
{
	auto *w = static_cast<struct queue_waiter *>(arg);
	struct wait_queue_entry e;
	init_wait_entry(&e, 0);
	if (w->exclusive)
		prepare_to_wait_exclusive(w->q, &e, TSTATE_UNINTERRUPTIBLE);
	else
		prepare_to_wait(w->q, &e, TSTATE_UNINTERRUPTIBLE);
	schedule();
	finish_wait(w->q, &e);
	w->woken = 1;
}

} // namespace

/* One exclusive wake-up takes every non-exclusive sleeper and the first exclusive one. */
KTEST(sched_sleep, exclusive_budget_of_one_wakes_three_of_five)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	struct queue_waiter w[5];
	struct task_struct *p[5];
	for (int i = 0; i < 5; i++) {
		w[i] = { &q, i >= 2, 0 };
		p[i] = ktask_create(sleep_once, &w[i], "ktest-waiter", 0);
		ASSERT_TRUE(p[i] != nullptr);
	}
	/* Queued in order: each sleeps before the next one starts. */
	for (int i = 0; i < 5; i++) {
		ktask_start(p[i]);
		ASSERT_TRUE(ktask_wait_asleep(p[i], 2000));
	}

	EXPECT_EQ(__wake_up_qv(&q, TSTATE_NORMAL, 1, nullptr), 1);
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(ktask_wait_dead(p[i], 2000));
	EXPECT_EQ(w[0].woken + w[1].woken + w[2].woken, 3);
	/* The other two still sleep, off the runqueue. */
	EXPECT_EQ(w[3].woken + w[4].woken, 0);
	EXPECT_EQ(p[3]->__state, TSTATE_UNINTERRUPTIBLE);
	EXPECT_EQ(p[4]->on_rq, 0);

	wake_up_all(&q);
	bool all_done = true;
	for (int i = 3; i < 5; i++)
		all_done &= ktask_wait_dead(p[i], 2000);
	ASSERT_TRUE(all_done);
	EXPECT_FALSE(waitqueue_active(&q));
	for (auto *t : p)
		ktask_free(t);
}

namespace {

struct event_waiter {
	struct wait_queue_head q;
	int flag;
	int saw;
};

void wait_for_flag(void *arg)
{
	auto *w = static_cast<struct event_waiter *>(arg);
	wait_event(w->q, READ_ONCE(w->flag) != 0);
	w->saw = READ_ONCE(w->flag);
}

} // namespace

/* wait_event sleeps through a wake-up whose condition is still false, and ends on the true one. */
KTEST(sched_sleep, wait_event_sleeps_until_condition)
{
	struct event_waiter w = {};
	init_waitqueue_head(&w.q);
	struct task_struct *p = ktask_create(wait_for_flag, &w, "ktest-event", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	wake_up(&w.q);  // spurious: the flag is still clear
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_EQ(w.saw, 0);
	WRITE_ONCE(w.flag, 7);
	wake_up(&w.q);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(w.saw, 7);
	ktask_free(p);
}

namespace {

struct completion_waiter {
	struct completion *c;
	int through;
};

void wait_completion(void *arg)
{
	auto *w = static_cast<struct completion_waiter *>(arg);
	wait_for_completion(w->c);
	w->through = 1;
}

} // namespace

/* Two completions let two waits through and block the third until a third completion. */
KTEST(sched_sleep, completion_counts_events)
{
	DECLARE_COMPLETION(c);
	complete(&c);
	complete(&c);
	EXPECT_EQ(racy_read(c.done), 2u);

	struct completion_waiter w[3];
	struct task_struct *p[3];
	for (int i = 0; i < 3; i++) {
		w[i] = { &c, 0 };
		p[i] = ktask_create(wait_completion, &w[i], "ktest-compl", 0);
		ASSERT_TRUE(p[i] != nullptr);
	}
	for (int i = 0; i < 2; i++) {
		ktask_start(p[i]);
		EXPECT_TRUE(ktask_wait_dead(p[i], 2000));
	}
	ktask_start(p[2]);
	ASSERT_TRUE(ktask_wait_asleep(p[2], 2000));
	EXPECT_EQ(w[0].through + w[1].through + w[2].through, 2);
	EXPECT_EQ(racy_read(c.done), 0u);
	EXPECT_FALSE(try_wait_for_completion(&c));

	complete(&c);
	ASSERT_TRUE(ktask_wait_dead(p[2], 2000));
	EXPECT_EQ(w[2].through, 1);
	EXPECT_EQ(racy_read(c.done), 0u);
	for (auto *t : p)
		ktask_free(t);
}

/* After complete_all every wait passes at once and the count never moves. */
KTEST(sched_sleep, complete_all_lets_every_wait_through)
{
	DECLARE_COMPLETION(c);
	struct completion_waiter w = { &c, 0 };
	struct task_struct *p = ktask_create(wait_completion, &w, "ktest-compl", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_FALSE(completion_done(&c));

	complete_all(&c);
	EXPECT_EQ(racy_read(c.done), 0xffffffffu);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(w.through, 1);
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(try_wait_for_completion(&c));
	wait_for_completion(&c);  // does not sleep: the runner cannot
	complete(&c);
	EXPECT_EQ(racy_read(c.done), 0xffffffffu);
	EXPECT_TRUE(completion_done(&c));
	ktask_free(p);
}

namespace {

struct bit_locker {
	unsigned long word;
	int ret;
	int done;
};

void take_bit_lock(void *arg)
{
	auto *b = static_cast<struct bit_locker *>(arg);
	b->ret = out_of_line_wait_on_bit_lock(&b->word, 3, bit_wait, TSTATE_UNINTERRUPTIBLE);
	b->done = 1;
}

} // namespace

/* A bit-lock waiter sleeps while the bit is held and owns it after the holder clears it and wakes. */
KTEST(sched_sleep, bit_lock_passes_to_the_sleeper)
{
	struct bit_locker b = { 1UL << 3, -1, 0 };
	struct task_struct *p = ktask_create(take_bit_lock, &b, "ktest-bitlock", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_EQ(b.done, 0);

	wake_up_bit(&b.word, 3);  // the bit is still set: the waiter must sleep on
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_EQ(b.done, 0);

	clear_bit(3, &b.word);
	smp_mb();
	wake_up_bit(&b.word, 3);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(b.ret, 0);
	EXPECT_EQ(b.word, 1UL << 3);
	ktask_free(p);
}

/* A timed bit wait whose deadline has passed gives up without sleeping. */
KTEST(sched_sleep, bit_wait_timeout_past_deadline)
{
	struct wait_bit_key key = { nullptr, 0, jiffies - 1 };
	EXPECT_EQ(bit_wait_timeout(&key, TSTATE_UNINTERRUPTIBLE), -EAGAIN);
	unsigned long word = 1;
	EXPECT_EQ(out_of_line_wait_on_bit_timeout(&word, 0, bit_wait_timeout, TSTATE_UNINTERRUPTIBLE, 0), -EAGAIN);
	EXPECT_EQ(current->__state, TSTATE_RUNNING);
}

namespace {

void sleep_in_state(void *arg)
{
	set_current_state(*static_cast<unsigned int *>(arg));
	schedule();
}

} // namespace

static const struct {
	unsigned int state;
	unsigned long counted;
} load_cases[] = {
	{ TSTATE_UNINTERRUPTIBLE, 1 },
	{ TSTATE_IDLE, 0 },  // an idle sleeper does not load the CPU
	{ TSTATE_INTERRUPTIBLE, 0 },
};

/* Only an ordinary uninterruptible sleeper counts towards the load, and only while it sleeps. */
KTEST_TABLE(sched_sleep, uninterruptible_sleepers_count_as_load, load_cases, c)
{
	struct rq *rq = this_rq();
	unsigned long before = racy_read(rq->nr_uninterruptible);
	unsigned int state = c.state;
	struct task_struct *p = ktask_create(sleep_in_state, &state, "ktest-load", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	EXPECT_EQ(racy_read(rq->nr_uninterruptible) - before, c.counted);
	EXPECT_EQ(wake_up_process(p), 1);
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_EQ(racy_read(rq->nr_uninterruptible), before);
	ktask_free(p);
}

/* Timed waits: 0 after the time has passed, the time left when done, -ERESTARTSYS on a signal. */
KTEST(sched_sleep, completion_waits_with_timeouts_and_signals)
{
	DECLARE_COMPLETION(c);
	// The time-out counts ticks; an emulated CPU may take a late one in a burst.
	unsigned long start = jiffies;
	EXPECT_EQ(wait_for_completion_timeout(&c, 2), 0UL);
	EXPECT_GE(jiffies - start, 2UL);
	EXPECT_EQ(current->__state, TSTATE_RUNNING);

	complete(&c);
	EXPECT_EQ(wait_for_completion_timeout(&c, 2), 2UL);

	set_thread_flag(TF_SIGPENDING);
	EXPECT_EQ(wait_for_completion_interruptible(&c), -ERESTARTSYS);
	EXPECT_EQ(wait_for_completion_killable_timeout(&c, 2), 0L);  // not a kill: it waits the time out
	clear_thread_flag(TF_SIGPENDING);
	EXPECT_EQ(current->__state, TSTATE_RUNNING);
	EXPECT_EQ(racy_read(c.done), 0u);
}

/* A timed wait_event gives 0 when time runs out on a false condition, the time left on a true one. */
KTEST(sched_sleep, wait_event_timeout_results)
{
	DECLARE_WAIT_QUEUE_HEAD(q);
	int flag = 0;
	EXPECT_EQ(wait_event_timeout(q, READ_ONCE(flag) != 0, 1), 0L);
	EXPECT_EQ(current->__state, TSTATE_RUNNING);
	EXPECT_FALSE(waitqueue_active(&q));
	flag = 1;
	EXPECT_EQ(wait_event_timeout(q, READ_ONCE(flag) != 0, 5), 5L);
	EXPECT_EQ(wait_event_timeout(q, READ_ONCE(flag) != 0, 0), 1L);
	flag = 0;
	set_thread_flag(TF_SIGPENDING);
	EXPECT_EQ(wait_event_interruptible_timeout(q, READ_ONCE(flag) != 0, 5), -ERESTARTSYS);
	clear_thread_flag(TF_SIGPENDING);
	EXPECT_FALSE(waitqueue_active(&q));
}
