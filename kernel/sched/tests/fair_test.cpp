/*
 * The fair class: the tunables as the CPU count scales them, the slice
 * of each of n equal tasks, and the share of run time two CPU-bound
 * tasks of different nice levels get.
 */
#include <tovek/ktest.h>
#include <tovek/printk.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include "../sched.h"
#include "ktask.h"

namespace {

/* Puts the tunables back as they were, whatever a case did to them. */
struct saved_tunables {
	unsigned int scaling = sysctl_sched_tunable_scaling;
	unsigned int latency = sysctl_sched_latency;
	unsigned int min_gran = sysctl_sched_min_granularity;
	unsigned int wakeup = sysctl_sched_wakeup_granularity;
	unsigned int nr_latency = sched_nr_latency;
	unsigned int norm_latency = normalized_sysctl_sched_latency;
	unsigned int norm_min_gran = normalized_sysctl_sched_min_granularity;
	unsigned int norm_wakeup = normalized_sysctl_sched_wakeup_granularity;
	~saved_tunables()
	{
		sysctl_sched_tunable_scaling = scaling;
		sysctl_sched_latency = latency;
		sysctl_sched_min_granularity = min_gran;
		sysctl_sched_wakeup_granularity = wakeup;
		sched_nr_latency = nr_latency;
		normalized_sysctl_sched_latency = norm_latency;
		normalized_sysctl_sched_min_granularity = norm_min_gran;
		normalized_sysctl_sched_wakeup_granularity = norm_wakeup;
	}
};

} // namespace

static const struct {
	unsigned int scaling, cpus, latency, min_gran, wakeup;
} tunable_cases[] = {
	{ 1, 1, 6000000, 750000, 1000000 },
	{ 1, 2, 12000000, 1500000, 2000000 },
	{ 1, 4, 18000000, 2250000, 3000000 },
	{ 1, 8, 24000000, 3000000, 4000000 },
	{ 1, 64, 24000000, 3000000, 4000000 },  // the count is capped at 8
	{ 2, 4, 24000000, 3000000, 4000000 },
	{ 0, 8, 6000000, 750000, 1000000 },
};

KTEST_TABLE(sched_fair, tunables_scale_with_cpus, tunable_cases, c)
{
	saved_tunables keep;
	sysctl_sched_tunable_scaling = c.scaling;
	update_sysctl_for(c.cpus);
	EXPECT_EQ(sysctl_sched_latency, c.latency);
	EXPECT_EQ(sysctl_sched_min_granularity, c.min_gran);
	EXPECT_EQ(sysctl_sched_wakeup_granularity, c.wakeup);
}

/* A written minimum granularity sets the queue length, and later rescaling starts from it. */
KTEST(sched_fair, written_granularity_sets_queue_length)
{
	// The write is normalised by the online CPU count: the figures below are one CPU's.
	if (num_online_cpus() != 1)
		return ktest_skip(t, "figures for one online CPU (--smp 1)");
	saved_tunables keep;
	sysctl_sched_tunable_scaling = 1;
	update_sysctl_for(1);
	sysctl_sched_min_granularity = 2000000;
	sched_update_scaling();
	EXPECT_EQ(sched_nr_latency, 3u);
	EXPECT_EQ(normalized_sysctl_sched_min_granularity, 2000000u);
	update_sysctl_for(8);
	EXPECT_EQ(sysctl_sched_min_granularity, 8000000u);
	EXPECT_EQ(sysctl_sched_latency, 24000000u);
	EXPECT_EQ(sched_nr_latency, 3u);  // hot-plug rescaling leaves it
}

static const struct {
	unsigned int cpus, tasks;
	u64 slice;
} slice_cases[] = {
	{ 8, 9, 3000000 },   // past sched_nr_latency: the period is 9 x 3 ms
	{ 8, 8, 3000000 },   // the 24 ms latency shared by 8
	{ 1, 2, 3000000 },
	{ 1, 10, 750000 },   // 10 x 0.75 ms shared by 10
};

/* Equal tasks queued through the class on a private runqueue each get the period's share. */
KTEST_TABLE(sched_fair, equal_tasks_share_the_period, slice_cases, c)
{
	saved_tunables keep;
	sysctl_sched_tunable_scaling = 1;
	update_sysctl_for(c.cpus);

	struct rq *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	auto *tasks = static_cast<struct task_struct *>(kcalloc(c.tasks, sizeof(struct task_struct), GFP_KERNEL));
	ASSERT_TRUE(rq && tasks);
	init_cfs_rq(&rq->cfs);
	rq->cfs.rq = rq;
	INIT_LIST_HEAD(&rq->cfs_tasks);
	rq->clock_update_flags = RQCF_UPDATED;
	for (unsigned int i = 0; i < c.tasks; i++) {
		struct task_struct *p = &tasks[i];
		p->static_prio = DEFAULT_PRIO;
		set_load_weight(p, false);
		p->se.cfs_rq = &rq->cfs;
		INIT_LIST_HEAD(&p->se.group_node);
		fair_sched_class.enqueue_task(rq, p, 0);
	}
	EXPECT_EQ(racy_read(rq->nr_running), c.tasks);
	EXPECT_EQ(rq->cfs.h_nr_running, c.tasks);
	/* The inverse weights are fixed point: a few ns off at most. */
	for (unsigned int i = 0; i < c.tasks; i++) {
		u64 slice = sched_slice(&rq->cfs, &tasks[i].se);
		EXPECT_LE(slice, c.slice);
		EXPECT_GE(slice, c.slice - c.slice / 100000);
	}
	for (unsigned int i = 0; i < c.tasks; i++)
		fair_sched_class.dequeue_task(rq, &tasks[i], DEQ_SLEEP);
	EXPECT_EQ(racy_read(rq->nr_running), 0u);
	EXPECT_EQ(rq->cfs.load.weight, 0UL);
	kfree(tasks);
	kfree(rq);
}

namespace {

struct spinner {
	u64 end, hard_end;
	struct task_struct *pair[2];
	int stop;  // the first to find the end ends both
	int unlevel;  // ended by the hard deadline, the runtimes never level
	u64 ran[2];  // each task's run time when the first found the end
};

/*
 * The scheduler keeps the two virtual runtimes within about a latency of
 * each other; a host that stalls the machine charges the stall to one
 * task, and the other needs a while to catch up. Measuring only where
 * they are level keeps such stalls out of the shares.
 */
bool level(const struct spinner *s)
{
	s64 d = static_cast<s64>(READ_ONCE(s->pair[0]->se.vruntime) - READ_ONCE(s->pair[1]->se.vruntime));
	return (d < 0 ? -d : d) <= static_cast<s64>(sysctl_sched_latency);
}

/*
 * CPU-bound until the deadline; the timer's tick decides when to switch.
 * The run times are read where the first task finds the end: what either
 * runs on its way out, a stall included, stays out of the shares.
 */
void spin_until(void *arg)
{
	auto *s = static_cast<struct spinner *>(arg);
	for (;;) {
		u64 now = local_clock();
		bool end = false;
		if (now >= s->end && level(s)) {
			end = true;
		} else if (now >= s->hard_end) {
			s->unlevel = 1;
			end = true;
		}
		if (READ_ONCE(s->stop))
			break;
		if (end) {
			// The other task waits on this CPU: its total is final;
			// this one's is as old as the last tick.
			s->ran[0] = READ_ONCE(s->pair[0]->se.sum_exec_runtime);
			s->ran[1] = READ_ONCE(s->pair[1]->se.sum_exec_runtime);
			WRITE_ONCE(s->stop, 1);
			break;
		}
		cond_resched();
	}
}

} // namespace

/* Run time splits by weight: nice 0 against nice 5 is 1024 : 335. */
KTEST(sched_fair, cpu_bound_tasks_share_by_weight)
{
	ktest_timed(t, 3, [&](struct ktest *t) {
		u64 start = local_clock();
		struct spinner s = { start + 2000000000ULL, start + 4000000000ULL, {}, 0, 0, {} };
		struct task_struct *a = ktask_create(spin_until, &s, "ktest-nice0", 0);
		struct task_struct *b = ktask_create(spin_until, &s, "ktest-nice5", 5);
		ASSERT_TRUE(a && b);
		s.pair[0] = a;
		s.pair[1] = b;
		ktask_start(a);
		ktask_start(b);
		bool done = ktask_wait_dead(a, 8000) && ktask_wait_dead(b, 8000);
		ASSERT_TRUE(done);

		u64 ra = s.ran[0], rb = s.ran[1];
		pr_info("sched_fair: nice 0 ran %llu ns, nice 5 ran %llu ns, %lu switches\n", static_cast<unsigned long long>(ra),
			static_cast<unsigned long long>(rb), a->nivcsw + b->nivcsw);
		EXPECT_EQ(s.unlevel, 0);
		EXPECT_GE(ra + rb, 1500000000ULL);
		/* ra / rb within 10% of 1024 / 335. */
		EXPECT_GE(ra * 335 * 100, rb * 1024 * 90);
		EXPECT_LE(ra * 335 * 100, rb * 1024 * 110);
		EXPECT_GE(a->nivcsw, 10UL);
		ktask_free(a);
		ktask_free(b);
	});
}

namespace {

/* A private runqueue whose clock stands still and that is nobody's CPU. */
struct test_rq {
	struct rq *rq;
	test_rq()
	{
		rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
		if (!rq)
			return;
		init_cfs_rq(&rq->cfs);
		rq->cfs.rq = rq;
		rq->cpu = -1;  // a reschedule here only sets the flag
		INIT_LIST_HEAD(&rq->cfs_tasks);
		rq->clock_update_flags = RQCF_UPDATED;
	}
	~test_rq() { kfree(rq); }
};

/* The class's pick, on a runqueue that no other CPU or task can see: it takes no lock. */
struct task_struct *pick_private(struct rq *rq, struct task_struct *prev)
	__no_lock_check("a private runqueue that no other CPU or task can see")
{
	return pick_next_task_fair(rq, prev, nullptr);
}

void init_test_task(struct task_struct *p, struct rq *rq, unsigned int policy, u64 vruntime)
{
	p->static_prio = DEFAULT_PRIO;
	p->policy = policy;
	set_load_weight(p, false);
	p->se.cfs_rq = &rq->cfs;
	INIT_LIST_HEAD(&p->se.group_node);
	p->se.vruntime = vruntime;
	p->sched_class = &fair_sched_class;
}

} // namespace

static const struct {
	const char *what;
	unsigned int curr_policy, waker_policy;
	s64 lead;  // how far the waker's virtual runtime is behind the running task's
	bool preempts;
} wakeup_cases[] = {
	{ "normal waker past the granularity", SCHED_NORMAL, SCHED_NORMAL, 2000000, true },
	{ "normal waker within the granularity", SCHED_NORMAL, SCHED_NORMAL, 500000, false },
	{ "batch waker", SCHED_NORMAL, SCHED_BATCH, 2000000, false },
	{ "idle-policy waker", SCHED_NORMAL, SCHED_IDLE, 2000000, false },
	{ "normal waker over an idle-policy task", SCHED_IDLE, SCHED_NORMAL, -2000000, true },
};

KTEST_TABLE(sched_fair, wakeup_preemption_rules, wakeup_cases, c)
{
	saved_tunables keep;
	sysctl_sched_tunable_scaling = 1;
	update_sysctl_for(1);
	test_rq r;
	auto *tasks = static_cast<struct task_struct *>(kcalloc(2, sizeof(struct task_struct), GFP_KERNEL));
	ASSERT_TRUE(r.rq && tasks);
	struct task_struct *curr = &tasks[0], *waker = &tasks[1];
	const u64 base = 10000000;
	init_test_task(curr, r.rq, c.curr_policy, base);
	init_test_task(waker, r.rq, c.waker_policy, base - c.lead);

	fair_sched_class.enqueue_task(r.rq, curr, 0);
	EXPECT_TRUE(pick_private(r.rq, nullptr) == curr);
	r.rq->curr = curr;
	fair_sched_class.enqueue_task(r.rq, waker, 0);
	fair_sched_class.check_preempt_curr(r.rq, waker, 0);
	EXPECT_EQ(test_tsk_need_resched(curr), c.preempts);

	fair_sched_class.dequeue_task(r.rq, waker, DEQ_SLEEP);
	fair_sched_class.dequeue_task(r.rq, curr, DEQ_SLEEP);
	kfree(tasks);
}

static const struct {
	const char *what;
	u64 vruntime, exec_start, clock;
	u64 placed;
} placement_cases[] = {
	{ "a long-idle sleeper gets half a latency of credit", 0, 0, 0, 97000000 },
	{ "a sleeper ahead of the credit keeps its place", 99000000, 0, 0, 99000000 },
	{ "a sleeper of more than 2^53 ns is placed at the credit", 99000000, 1, 2 + (1ULL << 53), 97000000 },
};

/* A woken entity lands at min_vruntime less half a latency, never earlier than it was. */
KTEST_TABLE(sched_fair, waking_entity_placement, placement_cases, c)
{
	saved_tunables keep;
	sysctl_sched_tunable_scaling = 1;
	update_sysctl_for(1);
	test_rq r;
	auto *p = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	ASSERT_TRUE(r.rq && p);
	r.rq->cfs.min_vruntime = 100000000;
	r.rq->clock_task = c.clock;
	init_test_task(p, r.rq, SCHED_NORMAL, c.vruntime);
	p->se.exec_start = c.exec_start;
	fair_sched_class.enqueue_task(r.rq, p, ENQ_WAKEUP);
	EXPECT_EQ(p->se.vruntime, c.placed);
	fair_sched_class.dequeue_task(r.rq, p, DEQ_SLEEP);
	kfree(p);
}

static const struct {
	const char *what;
	u64 ran;        // ns the running task has run since it was picked
	u64 b_behind;   // how far the waiting task's virtual runtime trails at the pick
	bool resched;
} tick_cases[] = {
	{ "past its slice", 3500000, 0, true },
	{ "under the minimum granularity", 500000, 10000000, false },
	{ "ahead of the leftmost by more than a slice", 1000000, 5000000, true },
	{ "within a slice of the leftmost", 1000000, 0, false },
};

/* The tick takes the CPU from a task that used its slice or ran too far ahead. */
KTEST_TABLE(sched_fair, tick_preemption, tick_cases, c)
{
	saved_tunables keep;
	sysctl_sched_tunable_scaling = 1;
	update_sysctl_for(1);
	test_rq r;
	auto *tasks = static_cast<struct task_struct *>(kcalloc(2, sizeof(struct task_struct), GFP_KERNEL));
	ASSERT_TRUE(r.rq && tasks);
	struct task_struct *a = &tasks[0], *b = &tasks[1];
	const u64 base = 20000000;
	init_test_task(a, r.rq, SCHED_NORMAL, base);
	init_test_task(b, r.rq, SCHED_NORMAL, base - c.b_behind);
	fair_sched_class.enqueue_task(r.rq, a, 0);
	fair_sched_class.enqueue_task(r.rq, b, 0);
	/* Make a current regardless of the order the pick would choose. */
	fair_sched_class.set_next_task(r.rq, a, true);
	r.rq->curr = a;

	r.rq->clock_task = c.ran;
	fair_sched_class.task_tick(r.rq, a, 0);
	EXPECT_EQ(a->se.sum_exec_runtime, c.ran);
	EXPECT_EQ(test_tsk_need_resched(a), c.resched);

	fair_sched_class.put_prev_task(r.rq, a);
	fair_sched_class.dequeue_task(r.rq, a, DEQ_SLEEP);
	fair_sched_class.dequeue_task(r.rq, b, DEQ_SLEEP);
	kfree(tasks);
}

/* Yielding marks the skip buddy so the other task runs next; alone, a task keeps the CPU. */
KTEST(sched_fair, yield_skips_only_with_company)
{
	saved_tunables keep;
	sysctl_sched_tunable_scaling = 1;
	update_sysctl_for(1);
	test_rq r;
	auto *tasks = static_cast<struct task_struct *>(kcalloc(2, sizeof(struct task_struct), GFP_KERNEL));
	ASSERT_TRUE(r.rq && tasks);
	struct task_struct *a = &tasks[0], *b = &tasks[1];
	init_test_task(a, r.rq, SCHED_NORMAL, 1000000);
	init_test_task(b, r.rq, SCHED_NORMAL, 1200000);  // within the granularity of a

	fair_sched_class.enqueue_task(r.rq, a, 0);
	EXPECT_TRUE(pick_private(r.rq, nullptr) == a);
	r.rq->curr = a;
	fair_sched_class.yield_task(r.rq);
	EXPECT_TRUE(r.rq->cfs.skip == nullptr);

	fair_sched_class.enqueue_task(r.rq, b, 0);
	fair_sched_class.yield_task(r.rq);
	EXPECT_TRUE(r.rq->cfs.skip == &a->se);
	EXPECT_TRUE(pick_private(r.rq, a) == b);
	r.rq->curr = b;

	fair_sched_class.dequeue_task(r.rq, a, DEQ_SLEEP);
	fair_sched_class.dequeue_task(r.rq, b, DEQ_SLEEP);
	kfree(tasks);
}
