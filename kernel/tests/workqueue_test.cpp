/*
 * Workqueues: the boot workers, the data word, the surplus rule, order
 * under an active limit of one, concurrency management when an item
 * sleeps, delayed items, and refusals while a workqueue drains.
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <tovek/wait.h>
#include <tovek/workqueue.h>
#include "../workqueue_internal.h"

namespace {

struct recorder {
	struct work_struct work;
	int index;
	bool sleep;		// gives the CPU away while running
	struct task_struct *ran_on;
	unsigned long ran_at;	// jiffies
};

int order[8];
int order_len;
int running, max_running;
DECLARE_WAIT_QUEUE_HEAD(release_q);
bool released;

void record(struct work_struct *work)
{
	auto *r = container_of(work, struct recorder, work);
	if (++running > max_running)
		max_running = running;
	r->ran_on = current;
	r->ran_at = jiffies;
	if (r->sleep)
		wait_event(release_q, READ_ONCE(released));
	if (order_len < 8)
		order[order_len++] = r->index;
	running--;
}

void reset_record(struct recorder *r, int n, bool sleep_first)
{
	order_len = 0;
	running = max_running = 0;
	released = false;
	for (int i = 0; i < n; i++) {
		INIT_WORK(&r[i].work, record);
		r[i].index = i;
		r[i].sleep = sleep_first && i == 0;
		r[i].ran_on = nullptr;
	}
}

} // namespace

static const struct { int pool; const char *name; } boot_workers[] = {
	{ 0, "kworker/0:0" },
	{ 1, "kworker/0:0H" },
};

/* Each of CPU 0's pools got its first worker at boot, named after its CPU, ID and priority. */
KTEST_TABLE(workqueue, boot_worker_exists, boot_workers, c)
{
	struct worker_pool *pool = &per_cpu(cpu_worker_pools, 0)[c.pool];
	bool found = false;
	mutex_lock(&wq_pool_attach_mutex);
	struct worker *worker;
	list_for_each_entry(worker, &pool->workers, node)
		if (!strcmp(worker->task->comm, c.name))
			found = true;
	mutex_unlock(&wq_pool_attach_mutex);
	EXPECT_TRUE(found);
	EXPECT_FALSE(racy_read(pool->flags) & POOL_DISASSOCIATED);
	EXPECT_EQ(pool->cpu, 0);
}

KTEST(workqueue, standard_workqueues_exist)
{
	EXPECT_TRUE(system_wq && system_highpri_wq && system_long_wq && system_unbound_wq && system_freezable_wq &&
		    system_power_efficient_wq && system_freezable_power_efficient_wq);
	EXPECT_STREQ(system_wq->name, "events");
	EXPECT_EQ(system_wq->saved_max_active, WQ_DFL_ACTIVE);
	EXPECT_TRUE(system_unbound_wq->flags & WQ_UNBOUND);
	EXPECT_TRUE(system_unbound_wq->dfl_pwq != nullptr);
	EXPECT_EQ(system_highpri_wq->cpu_pwqs[0]->pool, &per_cpu(cpu_worker_pools, 0)[1]);

	// An unbound pool's workers are named after the pool's ID.
	struct worker_pool *pool = system_unbound_wq->dfl_pwq->pool;
	char name[TASK_COMM_LEN];
	snprintf(name, sizeof(name), "kworker/u%d:0", pool->id);
	bool found = false;
	mutex_lock(&wq_pool_attach_mutex);
	struct worker *worker;
	list_for_each_entry(worker, &pool->workers, node)
		if (!strcmp(worker->task->comm, name))
			found = true;
	mutex_unlock(&wq_pool_attach_mutex);
	EXPECT_TRUE(found);
	EXPECT_TRUE(racy_read(pool->flags) & POOL_DISASSOCIATED);
}

static const struct { int asked; unsigned int flags; int got; bool warned; } clamp_cases[] = {
	{ 0, 0, 1, true },
	{ 1, 0, 1, false },
	{ 512, 0, 512, false },
	{ 513, 0, 512, true },
	{ -3, WQ_UNBOUND, 1, true },
};

/* Limits outside [1, 512] are clamped with a warning naming the workqueue. */
KTEST_TABLE(workqueue, max_active_is_clamped, clamp_cases, c)
{
	ktest_capture_start();
	EXPECT_EQ(wq_clamp_max_active(c.asked, c.flags, "ktest_clamp"), c.got);
	ktest_capture_stop();
	char line[128];
	snprintf(line, sizeof(line),
		 "workqueue: max_active %d requested for ktest_clamp is out of range, clamping between 1 and 512",
		 c.asked);
	EXPECT_EQ(ktest_capture_count(line), c.warned ? 1 : 0);
}

/* A fresh item has no pool; once run, it names the pool that ran it and is no longer pending. */
KTEST(workqueue, data_word_records_the_last_pool)
{
	struct recorder r[1];
	reset_record(r, 1, false);
	EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&r[0].work.data)), 0xFFFFFFFE0UL);
	EXPECT_TRUE(get_work_pool(&r[0].work) == nullptr);

	EXPECT_TRUE(queue_work_on(0, system_wq, &r[0].work));
	EXPECT_TRUE(work_pending(&r[0].work));
	EXPECT_TRUE(get_work_pwq(&r[0].work) == system_wq->cpu_pwqs[0]);
	// Already pending: refused and unchanged.
	EXPECT_FALSE(queue_work_on(0, system_wq, &r[0].work));
	ASSERT_TRUE(ktest_wait_until([] { return order_len == 1; }, 2000));
	EXPECT_FALSE(work_pending(&r[0].work));
	EXPECT_TRUE(get_work_pool(&r[0].work) == &per_cpu(cpu_worker_pools, 0)[0]);
	EXPECT_TRUE(r[0].ran_on->flags & PF_WQ_WORKER);
}

static const struct { int idle, workers; bool manager, too_many; } surplus_cases[] = {
	{ 3, 7, false, true },	// (3-2)*4 >= 4 busy
	{ 3, 8, false, false },	// 5 busy
	{ 2, 6, true, true },	// the manager counts as idle: 3 idle, 3 busy
	{ 2, 6, false, false },	// never with 2 idle or fewer
};

KTEST_TABLE(workqueue, surplus_rule, surplus_cases, c)
{
	struct worker_pool pool = {};
	raw_spin_guard g(&pool.lock);
	pool.nr_idle = c.idle;
	pool.nr_workers = c.workers;
	pool.flags = c.manager ? POOL_MANAGER_ACTIVE : 0;
	EXPECT_EQ(too_many_workers(&pool), c.too_many);
}

static const struct { const char *name; unsigned int flags; } ordered_cases[] = {
	{ "ktest_limit1", 0 },
	{ "ktest_ordered", WQ_UNBOUND },
};

/* With one active item, items run one after another in queueing order, even when they sleep. */
KTEST_TABLE(workqueue, max_active_one_runs_in_order, ordered_cases, c)
{
	struct workqueue_struct *wq = alloc_workqueue("%s", c.flags, 1, c.name);
	ASSERT_TRUE(wq != nullptr);
	// Unbound with one active item is ordered: one pwq serves every node.
	EXPECT_EQ((wq->flags & __WQ_ORDERED) != 0, (c.flags & WQ_UNBOUND) != 0);
	if (c.flags & WQ_UNBOUND)
		EXPECT_TRUE(wq->pwqs.next == &wq->dfl_pwq->pwqs_node && wq->pwqs.prev == &wq->dfl_pwq->pwqs_node);
	struct recorder r[4];
	reset_record(r, 4, true);
	for (auto &item : r)
		EXPECT_TRUE(queue_work(wq, &item.work));
	// Beyond the limit the items wait on the pwq's inactive list.
	EXPECT_FALSE(atomic_long_read(&r[0].work.data) & WORK_STRUCT_INACTIVE);
	EXPECT_TRUE(atomic_long_read(&r[1].work.data) & WORK_STRUCT_INACTIVE);
	EXPECT_TRUE(workqueue_congested(WORK_CPU_UNBOUND, wq));

	// The first sleeps; nothing else may start meanwhile.
	ASSERT_TRUE(ktest_wait_until([&] { return r[0].ran_on != nullptr; }, 2000));
	ktest_wait_until([] { return false; }, 20);
	EXPECT_EQ(order_len, 0);
	EXPECT_TRUE(r[1].ran_on == nullptr);
	released = true;
	wake_up(&release_q);

	ASSERT_TRUE(ktest_wait_until([] { return order_len == 4; }, 2000));
	EXPECT_EQ(max_running, 1);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(order[i], i);
	destroy_workqueue(wq);
}

static const struct { bool sleeps; bool second_worker; } concurrency_cases[] = {
	{ true, true },		// a sleeping item lets another worker start the next one
	{ false, false },	// one that only computes keeps the pool to one runner
};

KTEST_TABLE(workqueue, concurrency_management, concurrency_cases, c)
{
	struct workqueue_struct *wq = alloc_workqueue("ktest_cmwq", 0, 0);
	ASSERT_TRUE(wq != nullptr);
	struct recorder r[2];
	reset_record(r, 2, c.sleeps);
	EXPECT_TRUE(queue_work_on(0, wq, &r[0].work));
	EXPECT_TRUE(queue_work_on(0, wq, &r[1].work));

	// While the first sleeps, the second runs and finishes.
	ASSERT_TRUE(ktest_wait_until([] { return order_len >= 1; }, 2000));
	if (c.sleeps) {
		EXPECT_EQ(order[0], 1);
		EXPECT_EQ(max_running, 2);
		released = true;
		wake_up(&release_q);
	}
	ASSERT_TRUE(ktest_wait_until([] { return order_len == 2; }, 2000));
	EXPECT_EQ(r[0].ran_on != r[1].ran_on, c.second_worker);
	destroy_workqueue(wq);
}

static const struct { unsigned long delay; } delay_cases[] = { { 0 }, { 5 } };

/* A delayed item runs no earlier than its delay; with none it is queued at once, without a timer. */
KTEST_TABLE(workqueue, delayed_work_fires_after_delay, delay_cases, c)
{
	static struct recorder r;
	static struct delayed_work dwork;
	reset_record(&r, 1, false);
	INIT_DELAYED_WORK(&dwork, record);
	unsigned long start = jiffies;
	EXPECT_TRUE(queue_delayed_work_on(0, system_wq, &dwork, c.delay));
	EXPECT_TRUE(delayed_work_pending(&dwork));
	EXPECT_EQ(timer_pending(&dwork.timer) != 0, c.delay != 0);
	EXPECT_EQ(list_empty(&dwork.work.entry), c.delay != 0);
	EXPECT_FALSE(queue_delayed_work_on(0, system_wq, &dwork, c.delay));

	ASSERT_TRUE(ktest_wait_until([] { return order_len == 1; }, 2000));
	EXPECT_TRUE(time_after_eq(jiffies, start + c.delay));
	EXPECT_FALSE(delayed_work_pending(&dwork));
}

namespace {

struct workqueue_struct *draining_wq;
struct recorder chained;
bool chained_queued;

void queue_chained(struct work_struct *work)
{
	chained_queued = queue_work(draining_wq, &chained.work);
	record(work);
}

} // namespace

/*
 * While a workqueue drains, only its own items may queue on it. A refused
 * item must not stay claimed: it can be queued again once the drain ends.
 */
KTEST(workqueue, draining_refuses_outside_items)
{
	draining_wq = alloc_workqueue("ktest_drain", 0, 0);
	ASSERT_TRUE(draining_wq != nullptr);
	struct recorder r[2];
	reset_record(r, 2, false);
	INIT_WORK(&r[0].work, queue_chained);
	reset_record(&chained, 1, false);
	order_len = 0;
	chained_queued = false;

	mutex_lock(&draining_wq->mutex);
	draining_wq->flags |= __WQ_DRAINING;
	mutex_unlock(&draining_wq->mutex);

	// Outside: refused, and no longer pending.
	queue_work(draining_wq, &r[1].work);
	EXPECT_FALSE(work_pending(&r[1].work));
	EXPECT_TRUE(list_empty(&r[1].work.entry));

	// From one of its own items: accepted. Let the item in first.
	draining_wq->flags &= ~__WQ_DRAINING;
	EXPECT_TRUE(queue_work(draining_wq, &r[0].work));
	draining_wq->flags |= __WQ_DRAINING;
	ASSERT_TRUE(ktest_wait_until([] { return order_len == 2; }, 2000));
	EXPECT_TRUE(chained_queued);

	mutex_lock(&draining_wq->mutex);
	draining_wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&draining_wq->mutex);
	EXPECT_TRUE(queue_work(draining_wq, &r[1].work));
	ASSERT_TRUE(ktest_wait_until([] { return order_len == 3; }, 2000));
	destroy_workqueue(draining_wq);
}
