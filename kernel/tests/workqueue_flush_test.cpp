/*
 * Waiting for work and taking it back: flushing an item and a workqueue,
 * draining a workqueue whose item queues itself again, cancelling queued
 * and delayed items, and re-arming a delayed item.
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/timer.h>
#include <tovek/workqueue.h>
#include "../sched/tests/ktask.h"
#include "../workqueue_internal.h"

namespace {

/* A task of its own does the waiting, so a stuck wait fails the case instead of the run. */
void run_in_task(void (*fn)(void *), void *arg, bool *ok)
{
	struct task_struct *p = ktask_create(fn, arg, "ktest-flusher", 0);
	*ok = p != nullptr;
	if (!p)
		return;
	ktask_start(p);
	*ok = ktask_wait_dead(p, 5000);
	if (*ok)
		ktask_free(p);
}

int ran;
int requeues_left;
struct workqueue_struct *test_wq;
struct work_struct item;
struct delayed_work ditem;

void count_run(struct work_struct *)
{
	ran++;
	// Sleep a little, so that waiting really waits.
	schedule_timeout_uninterruptible(2);
}

void requeue_self(struct work_struct *work)
{
	ran++;
	if (requeues_left-- > 0)
		queue_work(test_wq, work);
}

struct flush_result {
	bool flushed;
	int ran_before_return;
};

void flush_item(void *arg)
{
	auto *r = static_cast<struct flush_result *>(arg);
	r->flushed = flush_work(&item);
	r->ran_before_return = ran;
}

void drain_wq(void *arg)
{
	drain_workqueue(test_wq);
	*static_cast<int *>(arg) = ran;
}

void flush_wq(void *arg)
{
	flush_workqueue(test_wq);
	*static_cast<int *>(arg) = ran;
}

} // namespace

/* An item never queued has nothing to wait for: false at once, without sleeping. */
KTEST(workqueue_flush, flush_of_idle_item_returns_false)
{
	INIT_WORK(&item, count_run);
	EXPECT_FALSE(flush_work(&item));
}

/* flush_work returns once the queued item has run. */
KTEST(workqueue_flush, flush_work_waits_for_the_item)
{
	ran = 0;
	INIT_WORK(&item, count_run);
	EXPECT_TRUE(queue_work(system_wq, &item));
	struct flush_result r = {};
	bool ok;
	run_in_task(flush_item, &r, &ok);
	ASSERT_TRUE(ok);
	EXPECT_TRUE(r.flushed);
	EXPECT_EQ(r.ran_before_return, 1);
}

static const struct { const char *name; void (*wait)(void *); int requeues; } wq_wait_cases[] = {
	{ "flush", flush_wq, 0 },	// everything queued before the call
	{ "drain", drain_wq, 3 },	// including what the items queue again
};

KTEST_TABLE(workqueue_flush, waits_for_the_workqueue, wq_wait_cases, c)
{
	test_wq = alloc_workqueue("ktest_%s", 0, 0, c.name);
	ASSERT_TRUE(test_wq != nullptr);
	ran = 0;
	requeues_left = c.requeues;
	INIT_WORK(&item, requeue_self);
	EXPECT_TRUE(queue_work(test_wq, &item));
	int seen = -1;
	bool ok;
	run_in_task(c.wait, &seen, &ok);
	ASSERT_TRUE(ok);
	EXPECT_EQ(seen, 1 + c.requeues);
	EXPECT_FALSE(test_wq->flags & __WQ_DRAINING);
	destroy_workqueue(test_wq);
}

/* A queued item taken back never runs, and is idle with no pool afterwards. */
KTEST(workqueue_flush, cancel_takes_back_a_queued_item)
{
	ran = 0;
	INIT_WORK(&item, count_run);
	test_wq = alloc_workqueue("ktest_cancel", 0, 1);
	ASSERT_TRUE(test_wq != nullptr);
	static struct work_struct first;
	requeues_left = 0;
	INIT_WORK(&first, requeue_self);
	// The second item waits behind the limit of one: inactive when taken back.
	EXPECT_TRUE(queue_work(test_wq, &first));
	EXPECT_TRUE(queue_work(test_wq, &item));
	EXPECT_TRUE(cancel_work_sync(&item));
	EXPECT_FALSE(work_pending(&item));
	EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&item.data)), WORK_STRUCT_NO_POOL);
	EXPECT_FALSE(cancel_work_sync(&item));
	struct workqueue_struct *wq = test_wq;
	ktest_wait_until([&] { return !racy_read(wq->cpu_pwqs[0]->nr_active); }, 2000);
	EXPECT_EQ(ran, 1);
	ASSERT_EQ(racy_read(wq->cpu_pwqs[0]->nr_active), 0);
	destroy_workqueue(wq);
}

/* A delayed item on its timer is stopped; mod_delayed_work re-arms or queues it. */
KTEST(workqueue_flush, delayed_cancel_and_rearm)
{
	ran = 0;
	INIT_DELAYED_WORK(&ditem, count_run);
	EXPECT_TRUE(queue_delayed_work(system_wq, &ditem, 1000));
	EXPECT_TRUE(cancel_delayed_work(&ditem));
	EXPECT_FALSE(timer_pending(&ditem.timer));
	EXPECT_FALSE(delayed_work_pending(&ditem));

	// Idle: queued, and false.
	EXPECT_FALSE(mod_delayed_work(system_wq, &ditem, 1000));
	unsigned long first = ditem.timer.expires;
	// Pending: the expiry moves, and true.
	EXPECT_TRUE(mod_delayed_work(system_wq, &ditem, 2000));
	EXPECT_TRUE(time_after(ditem.timer.expires, first));
	EXPECT_TRUE(cancel_delayed_work_sync(&ditem));
	EXPECT_EQ(ran, 0);
}
