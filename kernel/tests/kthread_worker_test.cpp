/*
 * Kthread workers: items run once each, in queueing order; flushing waits
 * for what was queued before; delayed items wait for their timers unless
 * the delay is 0; cancelling takes an item off before it runs, and an
 * item being cancelled cannot be queued or re-armed.
 */
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/timer.h>

namespace {

struct recorded_work {
	struct kthread_delayed_work dwork;
	int id;
	int runs;
};

int order[8];
int order_len;

void record(struct kthread_work *work)
{
	auto *r = container_of(work, struct recorded_work, dwork.work);
	r->runs++;
	if (order_len < 8)
		order[order_len++] = r->id;
}

void init_recorded(struct recorded_work *r, int id)
{
	kthread_init_delayed_work(&r->dwork, record);
	r->id = id;
	r->runs = 0;
}

struct worker_fixture {
	struct kthread_worker *w;
	worker_fixture() : w(kthread_create_worker(0, "ktest-worker/%d", 3))
	{
		order_len = 0;
	}
	~worker_fixture()
	{
		if (!IS_ERR(w))
			kthread_destroy_worker(w);
	}
	bool ok() const { return !IS_ERR(w); }
};

} // namespace

KTEST(kthread_worker, items_run_once_in_order_and_flush_waits)
{
	worker_fixture f;
	ASSERT_TRUE(f.ok());
	EXPECT_STREQ(f.w->task->comm, "ktest-worker/3");
	struct recorded_work r[3];
	for (int i = 0; i < 3; i++)
		init_recorded(&r[i], i + 1);

	EXPECT_TRUE(kthread_queue_work(f.w, &r[0].dwork.work));
	EXPECT_TRUE(kthread_queue_work(f.w, &r[1].dwork.work));
	EXPECT_FALSE(kthread_queue_work(f.w, &r[0].dwork.work));  // already queued
	EXPECT_TRUE(kthread_queue_work(f.w, &r[2].dwork.work));
	kthread_flush_worker(f.w);
	ASSERT_EQ(order_len, 3);
	EXPECT_EQ(order[0], 1);
	EXPECT_EQ(order[1], 2);
	EXPECT_EQ(order[2], 3);
	EXPECT_EQ(r[0].runs, 1);

	// Flushing an idle item returns; a requeued one has run again.
	kthread_flush_work(&r[1].dwork.work);
	EXPECT_TRUE(kthread_queue_work(f.w, &r[1].dwork.work));
	kthread_flush_work(&r[1].dwork.work);
	EXPECT_EQ(r[1].runs, 2);
	// An idle worker runs the flush item too.
	kthread_flush_worker(f.w);
}

KTEST(kthread_worker, delayed_items_wait_for_their_timers)
{
	worker_fixture f;
	ASSERT_TRUE(f.ok());
	struct recorded_work now, later;
	init_recorded(&now, 1);
	init_recorded(&later, 2);

	EXPECT_TRUE(kthread_queue_delayed_work(f.w, &later.dwork, 3));
	EXPECT_TRUE(timer_pending(&later.dwork.timer));
	EXPECT_FALSE(kthread_queue_delayed_work(f.w, &later.dwork, 3));
	// Delay 0: runnable at once, no timer.
	EXPECT_TRUE(kthread_queue_delayed_work(f.w, &now.dwork, 0));
	EXPECT_FALSE(timer_pending(&now.dwork.timer));
	kthread_flush_worker(f.w);
	EXPECT_EQ(now.runs, 1);
	EXPECT_EQ(later.runs, 0);
	// Flushing an item whose timer is armed waits until it has run.
	kthread_flush_work(&later.dwork.work);
	EXPECT_EQ(later.runs, 1);
	ASSERT_EQ(order_len, 2);
	EXPECT_EQ(order[1], 2);
}

KTEST(kthread_worker, cancel_and_rearm)
{
	worker_fixture f;
	ASSERT_TRUE(f.ok());
	struct recorded_work r;
	init_recorded(&r, 1);

	// Never queued: re-arming queues it and reports it was not pending.
	EXPECT_FALSE(kthread_mod_delayed_work(f.w, &r.dwork, 100));
	EXPECT_TRUE(timer_pending(&r.dwork.timer));
	EXPECT_TRUE(kthread_mod_delayed_work(f.w, &r.dwork, 200));
	EXPECT_TRUE(kthread_cancel_delayed_work_sync(&r.dwork));
	EXPECT_FALSE(timer_pending(&r.dwork.timer));
	EXPECT_FALSE(kthread_cancel_delayed_work_sync(&r.dwork));

	// While another task is cancelling it, the item is refused.
	r.dwork.work.canceling = 1;
	EXPECT_FALSE(kthread_mod_delayed_work(f.w, &r.dwork, 1));
	EXPECT_FALSE(kthread_queue_delayed_work(f.w, &r.dwork, 0));
	EXPECT_FALSE(timer_pending(&r.dwork.timer));
	r.dwork.work.canceling = 0;

	// A ready item taken off before the worker ran it never runs (the
	// worker gets the CPU only when this test gives it up).
	EXPECT_TRUE(kthread_queue_work(f.w, &r.dwork.work));
	EXPECT_TRUE(kthread_cancel_work_sync(&r.dwork.work));
	kthread_flush_worker(f.w);
	EXPECT_EQ(r.runs, 0);
}
