/*
 * Load tracking: the decay and accumulation of one signal with fixed
 * clocks, the fair class's attach, removal, seeding and utilisation
 * estimate on queues built for the test, and a CPU-bound task's average.
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include "../pelt.h"
#include "ktask.h"

namespace {

constexpr u64 PERIOD_NS = 1024 * 1024;

/* A signal that ran (or was idle) from 0 to now in one step. */
struct sched_avg signal_upto(u64 now, unsigned long load)
{
	struct sched_avg sa = {};
	pelt_accumulate(now, &sa, load, load, load != 0);
	pelt_average(&sa, 1);
	return sa;
}

/* A fair queue of its own on CPU 0's runqueue, never queued anywhere. */
struct test_queue {
	struct cfs_rq q = {};
	test_queue()
	{
		init_cfs_rq(&q);
		q.rq = cpu_rq(0);
		q.tg = &root_task_group;
	}
	void set(unsigned long load_avg, unsigned long util_avg, unsigned long runnable_avg)
	{
		u32 divider = get_pelt_divider(&q.avg);
		q.avg.load_avg = load_avg;
		q.avg.load_sum = static_cast<u64>(load_avg) * divider;
		q.avg.util_avg = util_avg;
		q.avg.util_sum = static_cast<u32>(util_avg * divider);
		q.avg.runnable_avg = runnable_avg;
		q.avg.runnable_sum = static_cast<u64>(runnable_avg) * divider;
	}
};

/* A nice-0 fair task on a test queue; only its scheduling fields are used. */
struct test_task {
	struct task_struct *p;
	explicit test_task(struct cfs_rq *q)
	{
		p = static_cast<struct task_struct *>(kzalloc(sizeof(*p), GFP_KERNEL));
		if (!p)
			return;
		p->sched_class = &fair_sched_class;
		p->se.load.weight = NICE_0_LOAD;
		p->se.cfs_rq = q;
		p->thread_info.cpu = 0;
	}
	~test_task() { kfree(p); }
};

} // namespace

/* Entry n of the table decays by y^n; whole half-lives are shifts. */
static const struct {
	u64 val, n, expect;
} decay_cases[] = {
	{ 1ULL << 32, 0, 0xffffffff },
	{ 1ULL << 32, 1, 0xfa83b2da },
	{ 1ULL << 32, 2, 0xf5257d14 },
	{ 1ULL << 32, 3, 0xefe4b99a },
	{ 1ULL << 32, 16, 0xb504f333 },  // y^16 is 1/sqrt(2)
	{ 1ULL << 32, 31, 0x82cd8698 },
	{ 1ULL << 32, 32, 0x7fffffff },
	{ 1ULL << 32, 33, 0x7d41d96d },
	{ 1ULL << 32, 64, 0x3fffffff },
	{ ~0ULL, 2016, 0 },
	{ ~0ULL, 2017, 0 },
	{ ~0ULL, ~0ULL, 0 },
	{ 0, 5, 0 },
};

KTEST_TABLE(sched_pelt, decay_by_periods, decay_cases, c)
{
	EXPECT_EQ(pelt_decay(c.val, c.n), c.expect);
}

/* The closed form of the periods in between: none for one period, all of them after many. */
static const struct {
	u64 periods;
	u32 d1, d3, expect;
} segment_cases[] = {
	{ 1, 0, 0, 0 },
	{ 1, 1024, 0, 1002 },  // the old period's 1024 units, decayed once
	{ 1, 0, 500, 500 },
	{ 2, 1024, 0, 1981 },
	{ 3000, 1024, 0, PELT_MIN_DIVIDER },
};

KTEST_TABLE(sched_pelt, segments_of_a_span, segment_cases, c)
{
	EXPECT_EQ(__accumulate_pelt_segments(c.periods, c.d1, c.d3), c.expect);
}

/* The maximum is what adding a full period to a decayed sum converges to. */
KTEST(sched_pelt, always_running_sum_converges_to_maximum)
{
	u64 sum = 0;
	for (int i = 0; i < 3000; i++)
		sum = pelt_decay(sum, 1) + 1024;
	EXPECT_EQ(sum, static_cast<u64>(LOAD_AVG_MAX));

	// One long step ending on a period boundary: every period but the new one is full.
	struct sched_avg sa = signal_upto(3000 * PERIOD_NS, 1);
	EXPECT_EQ(sa.period_contrib, 0u);
	EXPECT_EQ(sa.load_sum + 1024, static_cast<u64>(LOAD_AVG_MAX));
	EXPECT_EQ(sa.util_avg, 1024UL);
	EXPECT_EQ(sa.runnable_avg, 1024UL);

	// Many short steps round down a little, and never beyond the maximum.
	struct sched_avg st = {};
	for (u64 t = 7 * 1024; t <= 3000 * PERIOD_NS; t += 7 * 1024)
		pelt_accumulate(t, &st, 1, 1, 1);
	pelt_average(&st, 1024);
	EXPECT_LE(st.load_sum + 1024 - st.period_contrib, static_cast<u64>(LOAD_AVG_MAX));
	EXPECT_GE(st.load_avg, 1020UL);
	EXPECT_LE(st.load_avg, 1024UL);
}

/* A running entity's load average reaches its weight. */
KTEST(sched_pelt, running_entity_reaches_its_weight)
{
	test_queue tq;
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	struct sched_entity *se = &tt.p->se;
	se->on_rq = 1;
	tq.q.curr = se;
	for (u64 n = 1; n <= 3000; n++)
		__update_load_avg_se(n * PERIOD_NS, &tq.q, se);
	EXPECT_GE(se->avg.load_avg, 1023UL);
	EXPECT_LE(se->avg.load_avg, 1024UL);
	EXPECT_GE(se->avg.util_avg, 1023UL);
	EXPECT_LE(se->avg.util_avg, 1024UL);
	// Waiting, not running: runnable stays full while utilisation halves in 32 periods.
	tq.q.curr = nullptr;
	__update_load_avg_se(3032 * PERIOD_NS, &tq.q, se);
	EXPECT_GE(se->avg.runnable_avg, 1023UL);
	EXPECT_GE(se->avg.util_avg, 510UL);
	EXPECT_LE(se->avg.util_avg, 513UL);
}

/* 32 idle periods halve the average, from a period boundary or from the middle of one. */
static const struct {
	u64 start_units;
} halving_cases[] = { { 0 }, { 500 }, { 1023 } };

KTEST_TABLE(sched_pelt, thirty_two_periods_halve_util, halving_cases, c)
{
	u64 start = 3000 * PERIOD_NS + c.start_units * 1024;
	struct sched_avg sa = signal_upto(start, 1);
	unsigned long before = sa.util_avg;
	EXPECT_EQ(pelt_accumulate(start + 32 * PERIOD_NS, &sa, 0, 0, 0), 1);
	pelt_average(&sa, 1);
	EXPECT_GE(sa.util_avg * 2 + 3, before);
	EXPECT_LE(sa.util_avg * 2, before + 3);
}

/* Past the cut-off nothing of a full signal is left. */
KTEST(sched_pelt, long_idle_clears_the_signal)
{
	u64 start = 3000 * PERIOD_NS + 300 * 1024;
	struct sched_avg sa = signal_upto(start, 1);
	EXPECT_EQ(pelt_accumulate(start + (LOAD_AVG_MAX_N + 1) * PERIOD_NS, &sa, 0, 0, 0), 1);
	pelt_average(&sa, 1);
	EXPECT_EQ(sa.load_sum, 0ULL);
	EXPECT_EQ(sa.runnable_sum, 0ULL);
	EXPECT_EQ(sa.util_sum, 0u);
	EXPECT_EQ(sa.load_avg, 0UL);
	EXPECT_EQ(sa.runnable_avg, 0UL);
	EXPECT_EQ(sa.util_avg, 0UL);
}

/* Less than a unit counts nothing yet but is not lost; a clock that went back counts nothing. */
KTEST(sched_pelt, partial_units_and_backward_clock)
{
	struct sched_avg sa = {};
	EXPECT_EQ(pelt_accumulate(1000, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 0ULL);
	EXPECT_EQ(sa.load_sum, 0ULL);
	EXPECT_EQ(pelt_accumulate(2047, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 1024ULL);
	EXPECT_EQ(sa.load_sum, 1ULL);
	EXPECT_EQ(sa.period_contrib, 1u);
	// The 1023 ns kept from the last step complete the next unit.
	EXPECT_EQ(pelt_accumulate(2048, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 2048ULL);
	EXPECT_EQ(sa.load_sum, 2ULL);
	EXPECT_EQ(sa.util_sum, 2048u);

	EXPECT_EQ(pelt_accumulate(1500, &sa, 1, 1, 1), 0);
	EXPECT_EQ(sa.last_update_time, 1500ULL);
	EXPECT_EQ(sa.load_sum, 2ULL);
}

/* An idle step names no runnable or running time, whatever the caller passes. */
KTEST(sched_pelt, no_load_means_not_running)
{
	struct sched_avg sa = {};
	pelt_accumulate(10 * PERIOD_NS, &sa, 0, 1, 1);
	EXPECT_EQ(sa.runnable_sum, 0ULL);
	EXPECT_EQ(sa.util_sum, 0u);
}

/* Interrupt time filling every step drives the signal full; none lets it decay. */
KTEST(sched_pelt, irq_signal_follows_interrupt_time)
	__no_lock_check("a private runqueue that no other CPU or task can see")
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	ASSERT_TRUE(rq != nullptr);
	for (u64 n = 1; n <= 3000; n++) {
		rq->clock = n * PERIOD_NS;
		update_irq_load_avg(rq, PERIOD_NS);
	}
	EXPECT_GE(rq->avg_irq.util_avg, 1020UL);
	unsigned long full = rq->avg_irq.util_avg;
	// Half of each period in interrupts settles at half.
	for (u64 n = 3001; n <= 6000; n++) {
		rq->clock = n * PERIOD_NS;
		update_irq_load_avg(rq, PERIOD_NS / 2);
	}
	EXPECT_GE(rq->avg_irq.util_avg, 500UL);
	EXPECT_LE(rq->avg_irq.util_avg, 530UL);
	rq->clock = 6000 * PERIOD_NS + (LOAD_AVG_MAX_N + 1) * PERIOD_NS;
	EXPECT_EQ(update_irq_load_avg(rq, 0), 1);
	EXPECT_EQ(rq->avg_irq.util_avg, 0UL);
	EXPECT_LE(rq->avg_irq.util_avg, full);

	// The real-time signal is the same kind: running halves per 32 idle periods.
	for (u64 n = 1; n <= 3000; n++)
		update_rt_rq_load_avg(n * PERIOD_NS, rq, 1);
	EXPECT_EQ(rq->avg_rt.util_avg, 1024UL);
	update_rt_rq_load_avg(3032 * PERIOD_NS, rq, 0);
	EXPECT_GE(rq->avg_rt.util_avg, 510UL);
	EXPECT_LE(rq->avg_rt.util_avg, 513UL);
	kfree(rq);
}

/* A new task's utilisation: its share of the queue's, within half of the capacity left. */
static const struct {
	unsigned long q_util, q_load, expect;
} new_task_cases[] = {
	{ 0, 0, 512 },        // an idle CPU of capacity 1024
	{ 1023, 5000, 0 },    // nothing left to share
	{ 1024, 0, 0 },
	{ 200, 1024, 412 },   // the share exceeds half of what is left
	{ 100, 2000000, 52 }, // 100 * 1048576 / 2000001
};

KTEST_TABLE(sched_pelt, new_task_starts_at_its_share, new_task_cases, c)
{
	test_queue tq;
	tq.set(c.q_load, c.q_util, c.q_util);
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	init_entity_runnable_average(&tt.p->se);
	EXPECT_EQ(tt.p->se.avg.load_avg, 1024UL);  // a new task starts fully loaded
	post_init_entity_util_avg(tt.p);
	EXPECT_EQ(tt.p->se.avg.util_avg, c.expect);
	EXPECT_EQ(tt.p->se.avg.runnable_avg, c.expect);
	EXPECT_EQ(tt.p->se.avg.last_update_time, 0ULL);  // attached at its first enqueue
}

/* Attaching adds the entity's averages with sums on the queue's clock; detaching takes them out. */
KTEST(sched_pelt, attach_then_detach_restores_the_queue)
{
	test_queue tq;
	tq.q.avg.last_update_time = 12345 * 1024;
	tq.q.avg.period_contrib = 100;
	tq.set(500, 300, 400);
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	struct sched_entity *se = &tt.p->se;
	se->avg.load_avg = 1024;
	se->avg.util_avg = 512;
	se->avg.runnable_avg = 512;

	attach_entity_load_avg(&tq.q, se);
	u32 divider = PELT_MIN_DIVIDER + 100;
	EXPECT_EQ(se->avg.last_update_time, 12345ULL * 1024);
	EXPECT_EQ(se->avg.period_contrib, 100u);
	EXPECT_EQ(se->avg.util_sum, 512u * divider);
	EXPECT_EQ(se->avg.load_sum, static_cast<u64>(divider));
	EXPECT_EQ(tq.q.avg.load_avg, 1524UL);
	EXPECT_EQ(tq.q.avg.util_avg, 812UL);
	EXPECT_EQ(tq.q.avg.runnable_avg, 912UL);
	EXPECT_EQ(tq.q.propagate, 1L);
	EXPECT_EQ(tq.q.prop_runnable_sum, static_cast<long>(divider));

	detach_entity_load_avg(&tq.q, se);
	EXPECT_EQ(tq.q.avg.load_avg, 500UL);
	EXPECT_EQ(tq.q.avg.util_avg, 300UL);
	EXPECT_EQ(tq.q.avg.runnable_avg, 400UL);
	EXPECT_EQ(tq.q.avg.load_sum, 500ULL * divider);
	EXPECT_EQ(tq.q.prop_runnable_sum, 0L);
}

/* Load removed by departed tasks that exceeds what decay left ends at 0, not below. */
KTEST(sched_pelt, removed_load_clamps_at_zero)
	__no_lock_check("a private queue that no other CPU or task can see")
{
	test_queue tq;
	tq.q.avg.last_update_time = 5000 * 1024;
	tq.set(100, 50, 60);
	tq.q.removed.nr = 2;
	tq.q.removed.load_avg = 300;
	tq.q.removed.util_avg = 300;
	tq.q.removed.runnable_avg = 300;
	EXPECT_EQ(update_cfs_rq_load_avg(tq.q.avg.last_update_time, &tq.q), 1);
	EXPECT_EQ(tq.q.avg.load_avg, 0UL);
	EXPECT_EQ(tq.q.avg.load_sum, 0ULL);
	EXPECT_EQ(tq.q.avg.util_avg, 0UL);
	EXPECT_EQ(tq.q.avg.util_sum, 0u);
	EXPECT_EQ(tq.q.avg.runnable_avg, 0UL);
	EXPECT_EQ(tq.q.avg.runnable_sum, 0ULL);
	EXPECT_EQ(tq.q.removed.nr, 0);
	EXPECT_EQ(tq.q.removed.load_avg, 0UL);
	EXPECT_EQ(tq.q.propagate, 1L);
	EXPECT_LT(tq.q.prop_runnable_sum, 0L);
}

/*
 * A departing task records what it leaves for the old queue; a new task
 * moved by its first wake-up was never attached and must leave nothing,
 * or the queue would lose load it never had.
 */
KTEST(sched_pelt, removal_records_only_attached_load)
	__no_lock_check("a private queue that no other CPU or task can see")
{
	test_queue tq;
	tq.q.avg.last_update_time = 3000 * PERIOD_NS;
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	struct sched_entity *se = &tt.p->se;
	init_entity_runnable_average(se);
	remove_entity_load_avg(se);
	EXPECT_EQ(tq.q.removed.nr, 0);
	EXPECT_EQ(tq.q.removed.load_avg, 0UL);

	// Attached, then asleep for 32 periods before it leaves: it leaves its decayed load.
	se->avg.last_update_time = 2968 * PERIOD_NS;
	se->avg.load_sum = PELT_MIN_DIVIDER;
	se->avg.load_avg = 1024;
	se->avg.util_sum = PELT_MIN_DIVIDER * 1024;
	se->avg.util_avg = 1024;
	remove_entity_load_avg(se);
	EXPECT_EQ(tq.q.removed.nr, 1);
	EXPECT_EQ(se->avg.last_update_time, 3000 * PERIOD_NS);
	EXPECT_GE(tq.q.removed.load_avg, 510UL);
	EXPECT_LE(tq.q.removed.load_avg, 513UL);
	EXPECT_EQ(tq.q.removed.util_avg, se->avg.util_avg);
}

/* A queue's change reaches its group's total only when it is more than 1/64 of the last. */
static const struct {
	unsigned long load_avg;
	long group_delta;
} contrib_cases[] = {
	{ 650, 0 }, // exactly 1/64 of 640
	{ 651, 11 },
	{ 630, 0 },
	{ 629, -11 },
	{ 640, 0 },
};

KTEST_TABLE(sched_pelt, group_contribution_needs_a_real_change, contrib_cases, c)
{
	struct task_group tg = {};
	test_queue tq;
	tq.q.tg = &tg;
	tq.q.tg_load_avg_contrib = 640;
	atomic_long_set(&tg.load_avg, 640);
	tq.q.avg.load_avg = c.load_avg;
	group_load_contrib_update(&tq.q);
	EXPECT_EQ(atomic_long_read(&tg.load_avg), 640 + c.group_delta);
	EXPECT_EQ(tq.q.tg_load_avg_contrib, c.group_delta ? c.load_avg : 640UL);

	// The root group keeps no total.
	tq.q.tg = &root_task_group;
	long root = atomic_long_read(&root_task_group.load_avg);
	tq.q.tg_load_avg_contrib = 0;
	group_load_contrib_update(&tq.q);
	EXPECT_EQ(atomic_long_read(&root_task_group.load_avg), root);
	EXPECT_EQ(tq.q.tg_load_avg_contrib, 0UL);
}

/* The estimate a sleep takes: fast up, slowly down, and not again for an unchanged average. */
static const struct {
	unsigned int ewma, enqueued;
	unsigned long util;
	bool sleep;
	unsigned int new_ewma, new_enqueued;
} util_est_cases[] = {
	{ 100, 100, 300, true, 300, 300 | UTIL_AVG_UNCHANGED },  // rising: at once
	{ 400, 400, 200, true, 350, 200 | UTIL_AVG_UNCHANGED },  // falling: a quarter of the way
	{ 300, 302, 295, true, 300, 302 },                       // within 9 of both: unchanged
	{ 300, 305, 295, true, 300, 295 | UTIL_AVG_UNCHANGED },  // within 9 of the average only
	{ 600, 100 | UTIL_AVG_UNCHANGED, 100, true, 600, 100 | UTIL_AVG_UNCHANGED },  // average unchanged since
	{ 2000, 2000, 1100, true, 2000, 2000 },                  // bigger than the CPU: no sample
	{ 100, 100, 300, false, 100, 100 },                      // not a sleep
};

KTEST_TABLE(sched_pelt, estimate_on_sleep, util_est_cases, c)
{
	test_queue tq;
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	tt.p->se.avg.util_avg = c.util;
	tt.p->se.avg.util_est.ewma = c.ewma;
	tt.p->se.avg.util_est.enqueued = c.enqueued;
	util_est_update(&tq.q, tt.p, c.sleep);
	EXPECT_EQ(tt.p->se.avg.util_est.ewma, c.new_ewma);
	EXPECT_EQ(tt.p->se.avg.util_est.enqueued, c.new_enqueued);
}

/* A new period of the average clears the unchanged mark, so the next sleep samples again. */
KTEST(sched_pelt, average_update_clears_unchanged_mark)
{
	test_queue tq;
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	struct sched_entity *se = &tt.p->se;
	se->avg.last_update_time = PERIOD_NS;
	se->avg.util_est.enqueued = 100 | UTIL_AVG_UNCHANGED;
	EXPECT_EQ(__update_load_avg_se(PERIOD_NS + 1024, &tq.q, se), 0);
	EXPECT_EQ(se->avg.util_est.enqueued, 100u | UTIL_AVG_UNCHANGED);
	EXPECT_EQ(__update_load_avg_se(2 * PERIOD_NS, &tq.q, se), 1);
	EXPECT_EQ(se->avg.util_est.enqueued, 100u);
}

static const struct {
	unsigned long util, capacity;
	bool fits;
} fits_cases[] = {
	{ 800, 1024, true },
	{ 819, 1024, true },
	{ 820, 1024, false },  // 820 * 1.25 = 1025
	{ 0, 0, false },
};

KTEST_TABLE(sched_pelt, fits_capacity_leaves_a_fifth, fits_cases, c)
{
	EXPECT_EQ(fits_capacity(c.util, c.capacity), c.fits);
}

namespace {

struct spin_arg {
	u64 end;
};

void spin_for(void *arg)
{
	auto *s = static_cast<struct spin_arg *>(arg);
	while (local_clock() < s->end) {
		scheduler_tick();
		cond_resched();
	}
}

} // namespace

/* A task that runs flat out for 200 ms shows nearly full load and utilisation. */
KTEST(sched_pelt, cpu_bound_task_fills_its_average)
{
	ktask_runner_yields yields;
	struct spin_arg s = { local_clock() + 200000000ULL };
	struct task_struct *p = ktask_create(spin_for, &s, "ktest-pelt", 0);
	ASSERT_TRUE(p != nullptr);
	ktask_start(p);
	// Attached by its first enqueue: it starts with a clock of its queue.
	EXPECT_NE(READ_ONCE(p->se.avg.last_update_time), 0ULL);
	ASSERT_TRUE(ktask_wait_dead(p, 5000));
	EXPECT_GE(p->se.avg.util_avg, 900UL);
	EXPECT_GE(p->se.avg.load_avg, 900UL);
	EXPECT_LE(p->se.avg.util_avg, 1024UL);
	EXPECT_LE(p->se.avg.load_avg, 1024UL);
	ktask_free(p);
}

/* A CPU that ran flat out until it idles lost the gap between its clocks; one that idled did not. */
static const struct {
	u32 cfs_util_sum, rt_util_sum;
	unsigned long lost;
} lost_idle_cases[] = {
	{ 47791490, 0, 5000 },             // saturated by fair tasks alone
	{ 40000000, 7791490, 5000 },       // by fair and real-time work together
	{ 47791489, 0, 0 },                // not quite
};

KTEST_TABLE(sched_pelt, saturated_cpu_loses_idle_time, lost_idle_cases, c)
	__no_lock_check("a private runqueue that no other CPU or task can see")
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	ASSERT_TRUE(rq != nullptr);
	rq->clock_task = 1000000;
	rq->clock_pelt = 995000;
	rq->cfs.avg.util_sum = c.cfs_util_sum;
	rq->avg_rt.util_sum = c.rt_util_sum;
	update_idle_rq_clock_pelt(rq);
	EXPECT_EQ(rq->lost_idle_time, c.lost);
	rq->clock_update_flags = RQCF_UPDATED;
	EXPECT_EQ(rq_clock_pelt(rq), 995000ULL - c.lost);
	kfree(rq);
}

/* The root queue's hierarchical load is its load; a task's is its share of it, once a jiffy. */
KTEST(sched_pelt, hierarchical_load_of_the_root_queue)
{
	test_queue tq;
	tq.q.avg.load_avg = 2047;
	test_task tt(&tq.q);
	ASSERT_TRUE(tt.p != nullptr);
	tt.p->se.avg.load_avg = 1024;
	EXPECT_EQ(task_hier_load(tt.p), 1023UL);
	EXPECT_EQ(tq.q.h_load, 2047UL);
	// Within the same jiffy the stamp holds the value.
	tq.q.last_h_load_update = jiffies;
	tq.q.avg.load_avg = 4095;
	update_cfs_rq_h_load(&tq.q);
	EXPECT_EQ(tq.q.h_load, 2047UL);
	tq.q.last_h_load_update = jiffies - 1;
	update_cfs_rq_h_load(&tq.q);
	EXPECT_EQ(tq.q.h_load, 4095UL);
}

/*
 * A group entity follows its queue: utilisation and runnable as they are,
 * load by what arrived below (up to always runnable) or left (down to what
 * the queue still shows, but not below the time it ran), and the parent
 * queue takes the differences.
 */
KTEST(sched_pelt, group_entity_carries_its_queue_change_up)
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	auto *q = static_cast<struct cfs_rq *>(kcalloc(2, sizeof(struct cfs_rq), GFP_KERNEL));
	auto *se = static_cast<struct sched_entity *>(kcalloc(2, sizeof(struct sched_entity), GFP_KERNEL));
	ASSERT_TRUE(rq && q && se);
	rq->clock_update_flags = RQCF_UPDATED;
	struct cfs_rq *parent = &q[0], *child = &q[1];
	struct sched_entity *gse = &se[0], *tse = &se[1];
	init_cfs_rq(parent);
	init_cfs_rq(child);
	parent->rq = child->rq = rq;
	parent->tg = &root_task_group;
	gse->my_q = child;
	gse->cfs_rq = parent;
	gse->load.weight = NICE_0_LOAD;
	gse->on_rq = 1;
	tse->parent = gse;
	tse->cfs_rq = child;

	const u64 d = PELT_MIN_DIVIDER;
	gse->avg.util_avg = parent->avg.util_avg = 100;
	gse->avg.util_sum = parent->avg.util_sum = static_cast<u32>(100 * d);
	gse->avg.runnable_avg = parent->avg.runnable_avg = 100;
	gse->avg.runnable_sum = parent->avg.runnable_sum = 100 * d;
	gse->avg.load_sum = 10000;
	parent->avg.load_sum = 1024 * 10000;
	gse->avg.load_avg = parent->avg.load_avg = 219;
	child->avg.util_avg = 300;
	child->avg.runnable_avg = 300;
	child->propagate = 1;
	child->prop_runnable_sum = 20000;

	propagate_entity_cfs_rq(tse);
	EXPECT_EQ(child->propagate, 0L);
	EXPECT_EQ(child->prop_runnable_sum, 0L);
	EXPECT_EQ(gse->avg.util_avg, 300UL);
	EXPECT_EQ(gse->avg.util_sum, static_cast<u32>(300 * d));
	EXPECT_EQ(parent->avg.util_avg, 300UL);
	EXPECT_EQ(parent->avg.util_sum, static_cast<u32>(300 * d));
	EXPECT_EQ(gse->avg.runnable_avg, 300UL);
	EXPECT_EQ(parent->avg.runnable_avg, 300UL);
	EXPECT_EQ(gse->avg.load_sum, 30000ULL);
	EXPECT_EQ(gse->avg.load_avg, 657UL);
	EXPECT_EQ(parent->avg.load_avg, 657UL);
	EXPECT_EQ(parent->propagate, 1L);
	EXPECT_EQ(parent->prop_runnable_sum, 20000L);

	// Load leaves: the queue shows 8000 of runnable time, but the entity ran 13686.
	child->propagate = 1;
	child->prop_runnable_sum = -5000;
	child->load.weight = NICE_0_LOAD;
	child->avg.load_sum = 1024 * 8000;
	propagate_entity_cfs_rq(tse);
	EXPECT_EQ(gse->avg.load_sum, 13686ULL);
	EXPECT_EQ(gse->avg.load_avg, 299UL);
	EXPECT_EQ(parent->avg.load_avg, 299UL);
	EXPECT_EQ(parent->prop_runnable_sum, 15000L);
	kfree(se);
	kfree(q);
	kfree(rq);
}
