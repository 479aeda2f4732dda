/*
 * Nice levels: a change reaches a task whether it sleeps, waits on its
 * runqueue or runs, with the weight that goes with it; new kernel threads
 * keep the nice level their creators give them at once on every CPU, and
 * so do the workqueue workers and rescuers that are made that way.
 */
#include <tovek/delay.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/completion.h>
#include <tovek/cpumask.h>
#include <tovek/printk.h>
#include <tovek/workqueue.h>
#include <tovek/string.h>
#include <tovek/sched/task.h>
#include "../sched.h"
#include "../../workqueue_internal.h"
#include "ktask.h"

namespace {

/* What a fair task of this nice level must carry. */
void expect_nice(struct ktest *t, struct task_struct *p, int nice)
{
	EXPECT_EQ(task_nice(p), nice);
	EXPECT_EQ(p->static_prio, NICE_TO_PRIO(nice));
	EXPECT_EQ(p->normal_prio, NICE_TO_PRIO(nice));
	EXPECT_EQ(p->prio, NICE_TO_PRIO(nice));
	EXPECT_EQ(p->se.load.weight, scale_load(sched_prio_to_weight[nice - MIN_NICE]));
	EXPECT_EQ(p->se.load.inv_weight, sched_prio_to_wmult[nice - MIN_NICE]);
}

/* The fair queue's load is the sum of its tasks' weights: a reweight in place kept it. */
void expect_queue_load_matches(struct ktest *t, unsigned int cpu)
	__no_lock_check("the queue's tasks are summed under the lock rq_lock_irqsave takes")
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	struct sched_entity *se;
	unsigned long sum = 0;
	rq_lock_irqsave(rq, &rf);
	list_for_each_entry(se, &rq->cfs_tasks, group_node)
		sum += se->load.weight;
	unsigned long load = rq->cfs.load.weight;
	rq_unlock_irqrestore(rq, &rf);
	ktest_check(t, __FILE__, __LINE__, sum == load, "CPU%u: its tasks weigh %lu, its queue %lu", cpu, sum, load);
}

void wait_for_go(void *arg)
{
	wait_for_completion(static_cast<struct completion *>(arg));
}

void run_briefly(void *)
{
}

/* Each nice level in turn, then back to where it was; the task's queue state stays as it was. */
void change_nice_levels(struct ktest *t, struct task_struct *p, int on_rq, bool running)
{
	const int levels[] = { -20, 19, 5, task_nice(p) };
	for (int nice : levels) {
		set_user_nice(p, nice);
		expect_nice(t, p, nice);
		EXPECT_EQ(READ_ONCE(p->on_rq), on_rq);
		EXPECT_EQ(task_curr(p) != 0, running);
		expect_queue_load_matches(t, task_cpu(p));
	}
}

} // namespace

KTEST(sched_nice, running_task_is_reweighted)
{
	change_nice_levels(t, current, ONRQ_QUEUED, true);
}

KTEST(sched_nice, task_waiting_on_its_runqueue_is_reweighted)
{
	unsigned int cpu = smp_processor_id();
	struct task_struct *p = ktask_create(run_briefly, nullptr, "ktest-nice-q", 0);
	ASSERT_TRUE(p != nullptr);
	ASSERT_EQ(set_cpus_allowed_ptr(p, cpumask_of(cpu)), 0);
	// Queued behind the runner, which keeps the CPU until it sleeps.
	ktask_start(p);
	ASSERT_TRUE(task_on_rq_queued(p) && !task_curr(p));
	change_nice_levels(t, p, ONRQ_QUEUED, false);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}

KTEST(sched_nice, sleeping_task_is_reweighted)
{
	static struct completion go;
	init_completion(&go);
	struct task_struct *p = ktask_create(wait_for_go, &go, "ktest-nice-s", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	ASSERT_TRUE(ktask_wait_asleep(p, 2000));
	change_nice_levels(t, p, 0, false);
	complete(&go);
	EXPECT_TRUE(ktask_wait_dead(p, 2000));
	ktask_free(p);
}

namespace {

constexpr unsigned int STORM_CPUS = 8;
constexpr unsigned int STORM_THREADS = 100;
constexpr int STORM_NICE = -20;

/* Static: a creator that timed out may still be filling them. */
struct task_struct *storm_tasks[STORM_CPUS][STORM_THREADS];
unsigned int storm_queued[STORM_CPUS];
int storm_error[STORM_CPUS];

int never_runs(void *)
{
	return 0;
}

/* One creator: makes its threads and sets each one's nice level as soon as it has it. */
void create_and_renice(void *arg)
{
	unsigned int i = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	for (unsigned int j = 0; j < STORM_THREADS; j++) {
		struct task_struct *p = kthread_create(never_runs, nullptr, "ktest-nice/%u:%u", i, j);
		if (IS_ERR(p)) {
			storm_error[i] = static_cast<int>(PTR_ERR(p));
			return;
		}
		// Still on its way to its first sleep: the change must not wait for it.
		if (READ_ONCE(p->on_rq))
			storm_queued[i]++;
		set_user_nice(p, STORM_NICE);
		storm_tasks[i][j] = p;
	}
}

} // namespace

KTEST(sched_nice, new_threads_keep_nice_set_at_once_on_every_cpu)
{
	static struct ktest_cpu_thread th[STORM_CPUS];
	unsigned int cpus[STORM_CPUS];
	unsigned int n = num_online_cpus() < STORM_CPUS ? num_online_cpus() : STORM_CPUS;
	if (!ktest_online_cpus(t, n, cpus))
		return;
	memset(storm_tasks, 0, sizeof(storm_tasks));
	memset(storm_queued, 0, sizeof(storm_queued));
	memset(storm_error, 0, sizeof(storm_error));
	EXPECT_TRUE(ktest_cpu_threads_run(th, cpus, n, create_and_renice, 120000));

	unsigned int lost = 0, made = 0, queued = 0;
	for (unsigned int i = 0; i < n; i++) {
		EXPECT_EQ(storm_error[i], 0);
		queued += storm_queued[i];
		for (unsigned int j = 0; j < STORM_THREADS; j++) {
			struct task_struct *p = storm_tasks[i][j];
			if (!p)
				continue;
			made++;
			bool kept = task_nice(p) == STORM_NICE && p->prio == NICE_TO_PRIO(STORM_NICE) &&
				    p->se.load.weight == scale_load(sched_prio_to_weight[STORM_NICE - MIN_NICE]) &&
				    p->se.load.inv_weight == sched_prio_to_wmult[STORM_NICE - MIN_NICE];
			if (!kept && !lost++)
				expect_nice(t, p, STORM_NICE);
		}
	}
	pr_info("sched_nice: %u CPUs made %u threads, %u still queued when reniced, %u lost their nice level\n", n,
		made, queued, lost);
	EXPECT_EQ(made, n * STORM_THREADS);
	EXPECT_EQ(lost, 0u);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		expect_queue_load_matches(t, cpu);

	for (unsigned int i = 0; i < n; i++)
		for (unsigned int j = 0; j < STORM_THREADS; j++)
			if (storm_tasks[i][j])
				EXPECT_EQ(kthread_stop(storm_tasks[i][j]), -EINTR);
}

namespace {

constexpr unsigned int POOL_ITEMS = 3;

struct pool_item {
	struct work_struct work;
};

/* Sleeps, so that the pool wakes or makes another worker for the next item. */
void sleep_a_little(struct work_struct *)
{
	msleep(5);
}

/* Every worker of the pool carries the pool's nice level; returns how many were checked. */
unsigned int expect_pool_nice(struct ktest *t, struct worker_pool *pool)
	__no_lock_check("the caller holds wq_pool_attach_mutex, which keeps the pool's workers attached")
{
	struct worker *worker;
	unsigned int n = 0;
	list_for_each_entry(worker, &pool->workers, node) {
		int nice = task_nice(worker->task);
		ktest_check(t, __FILE__, __LINE__, nice == pool->attrs->nice, "%s has nice %d, its pool %d",
			    worker->task->comm, nice, pool->attrs->nice);
		n++;
	}
	return n;
}

} // namespace

KTEST(sched_nice, workqueue_workers_and_rescuers_have_their_pools_nice)
	__no_lock_check("walks the pools and workqueues under wq_pool_mutex and wq_pool_attach_mutex")
{
	// Sleeping items on every CPU's high-priority pool at once: the pools
	// make new workers on all CPUs together, as they do under load.
	static struct pool_item items[STORM_CPUS][POOL_ITEMS];
	unsigned int cpu, n = 0;
	for_each_online_cpu(cpu) {
		if (n == STORM_CPUS)
			break;
		for (auto &item : items[n++]) {
			INIT_WORK(&item.work, sleep_a_little);
			queue_work_on(static_cast<int>(cpu), system_highpri_wq, &item.work);
		}
	}
	for (unsigned int i = 0; i < n; i++)
		for (auto &item : items[i])
			flush_work(&item.work);

	unsigned int highpri = 0, rescuers = 0;
	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq_pool_attach_mutex);
	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		for_each_cpu_worker_pool(pool, cpu) {
			unsigned int n = expect_pool_nice(t, pool);
			if (pool->attrs->nice == HIGHPRI_NICE_LEVEL)
				highpri += n;
		}
	}
	for (struct hlist_head &bucket : unbound_pool_hash) {
		struct worker_pool *pool;
		hlist_for_each_entry(pool, &bucket, hash_node)
			expect_pool_nice(t, pool);
	}
	mutex_unlock(&wq_pool_attach_mutex);
	struct workqueue_struct *wq;
	list_for_each_entry(wq, &workqueues, list) {
		if (!wq->rescuer)
			continue;
		int nice = task_nice(wq->rescuer->task);
		ktest_check(t, __FILE__, __LINE__, nice == RESCUER_NICE_LEVEL, "rescuer %s has nice %d",
			    wq->rescuer->task->comm, nice);
		rescuers++;
	}
	mutex_unlock(&wq_pool_mutex);
	pr_info("sched_nice: %u high-priority workers and %u rescuers checked\n", highpri, rescuers);
	// Every online CPU's high-priority pool has a worker: the walk saw them.
	EXPECT_GE(highpri, num_online_cpus());
}
