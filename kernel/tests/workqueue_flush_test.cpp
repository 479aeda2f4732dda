/*
 * Waiting for work and taking it back: flushing an item and a workqueue,
 * draining a workqueue whose item queues itself again, cancelling queued,
 * running and delayed items, re-arming a delayed item, many flushers of
 * one workqueue at once, and the helpers built on flushing.
 */
#include <tovek/bottom_half.h>
#include <tovek/cpumask.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/mutex.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/smp.h>
#include <tovek/timer.h>
#include <tovek/wait.h>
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

namespace {

/* An item that runs until the test opens its gate. */
bool gate_open;
DECLARE_WAIT_QUEUE_HEAD(gate_q);
int gated_started, gated_finished;

void gated_run(struct work_struct *)
{
	WRITE_ONCE(gated_started, gated_started + 1);
	wait_event(gate_q, READ_ONCE(gate_open));
	smp_store_release(&gated_finished, gated_finished + 1);
}

void open_gate(void)
{
	WRITE_ONCE(gate_open, true);
	wake_up_all(&gate_q);
}

struct canceller {
	struct task_struct *task;
	bool cancelled;		// cancel_work_sync's answer
	bool returned;
	int finished_at_return;	// runs of the item that had ended by then
};

void cancel_item(void *arg)
{
	auto *c = static_cast<struct canceller *>(arg);
	c->cancelled = cancel_work_sync(&item);
	c->finished_at_return = smp_load_acquire(&gated_finished);
	smp_store_release(&c->returned, true);
}

/* Starts a canceller and lets it get as far as its wait. */
bool start_canceller(struct canceller *c)
{
	*c = {};
	c->task = ktask_create(cancel_item, c, "ktest-cancel", 0);
	if (!c->task)
		return false;
	ktask_start(c->task);
	return ktask_wait_asleep(c->task, 2000);
}

bool end_canceller(struct canceller *c)
{
	if (!c->task || !ktask_wait_dead(c->task, 5000))
		return false;
	ktask_free(c->task);
	c->task = nullptr;
	return true;
}

/* An item running behind a closed gate on a workqueue of its own. */
bool start_gated_item(const char *name)
{
	test_wq = alloc_workqueue("%s", 0, 0, name);
	if (!test_wq)
		return false;
	gate_open = false;
	gated_started = gated_finished = 0;
	INIT_WORK(&item, gated_run);
	return queue_work(test_wq, &item) && ktest_wait_until([] { return READ_ONCE(gated_started) == 1; }, 2000);
}

/* After the gate opened: nothing runs the item again, and it is idle with no pool. */
void expect_item_done_for_good(struct ktest *t)
{
	flush_workqueue(test_wq);
	EXPECT_EQ(gated_started, 1);
	EXPECT_FALSE(work_pending(&item));
	EXPECT_EQ(static_cast<unsigned long>(atomic_long_read(&item.data)), WORK_STRUCT_NO_POOL);
	destroy_workqueue(test_wq);
}

} // namespace

/*
 * Cancelling a running item waits until its function has returned, and
 * while the canceller waits nobody can queue the item again.
 */
KTEST(workqueue_flush, cancel_sync_waits_for_the_running_item)
{
	static struct canceller c;
	ASSERT_TRUE(start_gated_item("ktest_cancel_run"));
	ASSERT_TRUE(start_canceller(&c));
	EXPECT_FALSE(smp_load_acquire(&c.returned));
	EXPECT_FALSE(queue_work(test_wq, &item));

	open_gate();
	ASSERT_TRUE(end_canceller(&c));
	EXPECT_FALSE(c.cancelled);	// running, not pending
	EXPECT_EQ(c.finished_at_return, 1);
	expect_item_done_for_good(t);
}

/*
 * Two cancellers of one item queued again while it runs: the first takes
 * the queueing back and waits for the run, the second waits for the
 * first and then finds the item idle. Both return; the item runs once.
 */
KTEST(workqueue_flush, two_cancellers_of_one_item)
{
	static struct canceller first, second;
	ASSERT_TRUE(start_gated_item("ktest_cancel_two"));
	ASSERT_TRUE(queue_work(test_wq, &item));
	ASSERT_TRUE(start_canceller(&first));
	ASSERT_TRUE(start_canceller(&second));
	EXPECT_FALSE(smp_load_acquire(&first.returned) || smp_load_acquire(&second.returned));

	open_gate();
	ASSERT_TRUE(end_canceller(&first));
	ASSERT_TRUE(end_canceller(&second));
	EXPECT_TRUE(first.cancelled);
	EXPECT_FALSE(second.cancelled);
	EXPECT_EQ(first.finished_at_return, 1);
	EXPECT_EQ(second.finished_at_return, 1);
	expect_item_done_for_good(t);
}

namespace {

/*
 * Many flushers of one workqueue. Items are queued one by one, in index
 * order, round the online CPUs; a flusher notes how many had been queued
 * when it started, and on return every one of those must have run.
 */
constexpr int FLUSH_ITEMS = 80;
constexpr int GATED_FLUSHERS = 20;	// more than the colours
constexpr int LATE_FLUSHERS = 12;
constexpr int FLUSHERS = GATED_FLUSHERS + LATE_FLUSHERS;

struct flusher {
	struct task_struct *task;
	int queued_before;
	int not_run;		// of those, items that had not run at return
	bool returned;
};

struct workqueue_struct *flushers_wq;
struct work_struct flush_items[FLUSH_ITEMS];
bool flush_item_ran[FLUSH_ITEMS];
int flush_items_queued;
struct flusher flushers[FLUSHERS];
int flush_item_cpu;	// the CPU the last item went to

void flush_item_fn(struct work_struct *work)
{
	wait_event(gate_q, READ_ONCE(gate_open));
	// Long enough for later flushers to pile up behind this one's colour.
	schedule_timeout_uninterruptible(1);
	WRITE_ONCE(flush_item_ran[work - flush_items], true);
}

void flusher_fn(void *arg)
{
	auto *f = static_cast<struct flusher *>(arg);
	f->queued_before = smp_load_acquire(&flush_items_queued);
	flush_workqueue(flushers_wq);
	for (int i = 0; i < f->queued_before; i++)
		if (!READ_ONCE(flush_item_ran[i]))
			f->not_run++;
	smp_store_release(&f->returned, true);
}

bool queue_flush_item(int i)
{
	unsigned int cpu = cpumask_next(flush_item_cpu, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		cpu = cpumask_first(cpu_online_mask);
	flush_item_cpu = static_cast<int>(cpu);
	INIT_WORK(&flush_items[i], flush_item_fn);
	if (!queue_work_on(flush_item_cpu, flushers_wq, &flush_items[i]))
		return false;
	smp_store_release(&flush_items_queued, i + 1);
	return true;
}

bool start_flusher(int i)
{
	flushers[i] = {};
	flushers[i].task = ktask_create(flusher_fn, &flushers[i], "ktest-flusher", 0);
	if (!flushers[i].task)
		return false;
	ktask_start(flushers[i].task);
	return true;
}

bool flush_overflow_used(void)
{
	mutex_lock(&flushers_wq->mutex);
	bool used = !list_empty(&flushers_wq->flusher_overflow);
	mutex_unlock(&flushers_wq->mutex);
	return used;
}

bool flush_state_idle(void)
{
	mutex_lock(&flushers_wq->mutex);
	bool idle = !flushers_wq->first_flusher && list_empty(&flushers_wq->flusher_queue) &&
		    list_empty(&flushers_wq->flusher_overflow) && flushers_wq->flush_color == flushers_wq->work_color;
	mutex_unlock(&flushers_wq->mutex);
	return idle;
}

} // namespace

/*
 * More flushers than there are flush colours, while items keep coming:
 * the first fourteen take a colour each, the rest wait on the overflow
 * list, and the colours cascade from one flusher to the next as the
 * items of each end. No flusher may return before the items queued
 * ahead of it have run.
 */
KTEST(workqueue_flush, overlapping_flushers_cascade_through_the_colours)
{
	// One active item per CPU: the others wait, inactive, in their colour.
	flushers_wq = alloc_workqueue("ktest_flushers", 0, 1);
	ASSERT_TRUE(flushers_wq != nullptr);
	gate_open = false;
	flush_items_queued = 0;
	flush_item_cpu = -1;
	for (bool &ran : flush_item_ran)
		ran = false;

	// Behind a closed gate each flusher has items of its colour to wait for.
	for (int i = 0; i < GATED_FLUSHERS; i++) {
		ASSERT_TRUE(queue_flush_item(i));
		ASSERT_TRUE(start_flusher(i));
		ASSERT_TRUE(ktask_wait_asleep(flushers[i].task, 2000));
	}
	EXPECT_TRUE(flush_overflow_used());
	for (int i = 0; i < GATED_FLUSHERS; i++)
		EXPECT_FALSE(smp_load_acquire(&flushers[i].returned));

	// Open it, and go on queueing, with more flushers among the items.
	open_gate();
	int late = GATED_FLUSHERS;
	for (int i = GATED_FLUSHERS; i < FLUSH_ITEMS; i++) {
		ASSERT_TRUE(queue_flush_item(i));
		if ((i - GATED_FLUSHERS) % ((FLUSH_ITEMS - GATED_FLUSHERS) / LATE_FLUSHERS) == 0 && late < FLUSHERS)
			ASSERT_TRUE(start_flusher(late++));
		if (i % 8 == 0)
			schedule_timeout_uninterruptible(1);
	}
	ASSERT_EQ(late, FLUSHERS);

	bool all_ended = true;
	for (int i = 0; i < FLUSHERS; i++) {
		if (!ktask_wait_dead(flushers[i].task, 10000)) {
			all_ended = false;
			continue;
		}
		EXPECT_EQ(flushers[i].not_run, 0);
		ktask_free(flushers[i].task);
	}
	ASSERT_TRUE(all_ended);
	flush_workqueue(flushers_wq);
	int not_run = 0;
	for (bool ran : flush_item_ran)
		not_run += !ran;
	EXPECT_EQ(not_run, 0);
	EXPECT_TRUE(flush_state_idle());
	destroy_workqueue(flushers_wq);
}

namespace {

void flush_ditem(void *arg)
{
	auto *r = static_cast<struct flush_result *>(arg);
	r->flushed = flush_delayed_work(&ditem);
	r->ran_before_return = ran;
}

} // namespace

/* Flushing a delayed item whose timer is armed fires it at once and waits for the run. */
KTEST(workqueue_flush, flush_delayed_work_fires_the_timer)
{
	ran = 0;
	INIT_DELAYED_WORK(&ditem, count_run);
	// Far longer than the flush may take.
	ASSERT_TRUE(queue_delayed_work(system_wq, &ditem, msecs_to_jiffies(100000)));
	ASSERT_TRUE(timer_pending(&ditem.timer));
	struct flush_result r = {};
	bool ok;
	run_in_task(flush_ditem, &r, &ok);
	if (!ok) {
		cancel_delayed_work_sync(&ditem);
		ASSERT_TRUE(ok);
	}
	EXPECT_TRUE(r.flushed);
	EXPECT_EQ(r.ran_before_return, 1);
	EXPECT_FALSE(timer_pending(&ditem.timer));
	EXPECT_FALSE(delayed_work_pending(&ditem));
}

namespace {

struct execute_work ew;
struct task_struct *ew_ran_on;
int ew_ran;

void ew_fn(struct work_struct *)
{
	ew_ran_on = current;
	smp_store_release(&ew_ran, ew_ran + 1);
}

} // namespace

static const struct { const char *name; bool bh_off; int ret; } process_context_cases[] = {
	{ "task", false, 0 },	// called at once, by the caller
	{ "bh_off", true, 1 },	// a section without bottom halves counts as interrupt context: queued
};

KTEST_TABLE(workqueue_flush, execute_in_process_context, process_context_cases, c)
{
	ew_ran = 0;
	ew_ran_on = nullptr;
	if (c.bh_off)
		local_bh_disable();
	int ret = execute_in_process_context(ew_fn, &ew);
	int ran_inline = smp_load_acquire(&ew_ran);
	if (c.bh_off)
		local_bh_enable();
	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(ran_inline, c.ret ? 0 : 1);
	ASSERT_TRUE(ktest_wait_until([] { return smp_load_acquire(&ew_ran) == 1; }, 2000));
	if (c.ret) {
		EXPECT_TRUE(ew_ran_on != current && (ew_ran_on->flags & PF_WQ_WORKER));
		flush_work(&ew.work);
	} else {
		EXPECT_TRUE(ew_ran_on == current);
	}
}

namespace {

atomic_t runs_on_cpu[NR_CPUS];
int each_cpu_ret;
int runs_at_return[NR_CPUS];

void count_on_cpu(struct work_struct *)
{
	// Late, so that a caller that did not wait would return first.
	schedule_timeout_uninterruptible(2);
	atomic_inc(&runs_on_cpu[raw_smp_processor_id()]);
}

void run_on_each_cpu(void *)
{
	each_cpu_ret = schedule_on_each_cpu(count_on_cpu);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		runs_at_return[cpu] = atomic_read(&runs_on_cpu[cpu]);
}

long where_and_what(void *arg)
{
	schedule_timeout_uninterruptible(2);
	return static_cast<long>(raw_smp_processor_id()) * 1000 + reinterpret_cast<long>(arg);
}

long on_cpu_results[NR_CPUS];

void run_work_on_each_cpu(void *)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		on_cpu_results[cpu] = work_on_cpu(static_cast<int>(cpu), where_and_what, reinterpret_cast<void *>(7L));
}

} // namespace

/* schedule_on_each_cpu runs the function once on every online CPU and returns after all of them. */
KTEST(workqueue_flush, schedule_on_each_cpu_runs_everywhere_then_returns)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		atomic_set(&runs_on_cpu[cpu], 0);
	bool ok;
	run_in_task(run_on_each_cpu, nullptr, &ok);
	ASSERT_TRUE(ok);
	EXPECT_EQ(each_cpu_ret, 0);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		EXPECT_EQ(runs_at_return[cpu], cpu_online(cpu) ? 1 : 0);
}

/* work_on_cpu runs the function on the CPU asked for and returns its value. */
KTEST(workqueue_flush, work_on_cpu_runs_there_and_returns_the_value)
{
	for (long &r : on_cpu_results)
		r = -1;
	bool ok;
	run_in_task(run_work_on_each_cpu, nullptr, &ok);
	ASSERT_TRUE(ok);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		EXPECT_EQ(on_cpu_results[cpu], static_cast<long>(cpu) * 1000 + 7);
}
