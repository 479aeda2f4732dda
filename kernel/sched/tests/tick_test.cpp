/*
 * The scheduler's side of the tick: whether a full-dynticks CPU may stop
 * it for what its runqueue holds, and the runqueue clock that the tick
 * and every charge read, with steal time kept out of the task clock.
 */
#include <tovek/hrtimer.h>
#include <tovek/ktest.h>
#include <tovek/timekeeping.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include "../sched.h"
#include "steal_model.h"

namespace {

struct stop_tick_case {
	const char *name;
	unsigned int dl, rt, rr, fair;
	bool can_stop;
};

const struct stop_tick_case stop_tick_cases[] = {
	{ "two round-robin tasks", 0, 2, 2, 0, false },
	{ "FIFO and fair", 0, 1, 0, 1, true },
	{ "two fair tasks", 0, 0, 0, 2, false },
	{ "one fair task", 0, 0, 0, 1, true },
	{ "one round-robin and fair", 0, 1, 1, 1, true },
	{ "FIFO and round-robin", 0, 2, 1, 0, true },
	{ "a deadline task", 1, 0, 0, 0, false },
};

constexpr u64 MS = 1000000;

} // namespace

KTEST_TABLE(sched_tick, can_stop_tick_by_queued_classes, stop_tick_cases, c)
	__no_lock_check("a private runqueue that no other CPU or task can see")
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	ASSERT_TRUE(rq != nullptr);
	rq->dl.dl_nr_running = c.dl;
	rq->rt.rt_nr_running = c.rt;
	rq->rt.rr_nr_running = c.rr;
	rq->nr_running = c.dl + c.rt + c.fair;
	EXPECT_EQ(sched_can_stop_tick(rq), c.can_stop);
	kfree(rq);
}

namespace {

struct clock_case {
	const char *name;
	s64 behind;  // how far the runqueue clock lags the scheduler clock
	u64 steal;
	bool skip;
};

const struct clock_case clock_cases[] = {
	{ "no steal", 10 * static_cast<s64>(MS), 0, false },
	{ "3 ms stolen of 10", 10 * static_cast<s64>(MS), 3 * MS, false },
	{ "more stolen than passed", 10 * static_cast<s64>(MS), 50 * MS, false },
	{ "scheduler clock behind", -1000 * static_cast<s64>(MS), 3 * MS, false },
	{ "update skipped", 10 * static_cast<s64>(MS), 3 * MS, true },
};

} // namespace

/* The clock moves only forward; the task clock leaves out steal, at most what passed. */
KTEST_TABLE(sched_tick, rq_clock_steps_without_steal, clock_cases, c)
	__no_lock_check("a private runqueue that no other CPU or task can see")
{
	auto *rq = static_cast<struct rq *>(kzalloc(sizeof(struct rq), GFP_KERNEL));
	ASSERT_TRUE(rq != nullptr);
	unsigned long flags;
	local_irq_save(flags);
	int cpu = static_cast<int>(smp_processor_id());
	rq->cpu = cpu;
	rq->curr = current;  // a busy CPU: the load-tracking clock follows the task clock
	rq->clock = sched_clock_cpu(cpu) - static_cast<u64>(c.behind);
	rq->clock_task = 5 * MS;
	rq->prev_steal_time_rq = steal_model_read(cpu);
	rq->clock_update_flags = c.skip ? RQCF_ACT_SKIP : 0;
	u64 clock = rq->clock, steal_before = rq->prev_steal_time_rq;
	steal_model_install();
	steal_model_add(cpu, c.steal);
	update_rq_clock(rq);
	steal_model_remove();
	local_irq_restore(flags);

	u64 passed = rq->clock - clock;
	u64 taken = rq->prev_steal_time_rq - steal_before;
	if (c.skip || c.behind < 0) {
		EXPECT_EQ(passed, 0ULL);
		EXPECT_EQ(taken, 0ULL);
		EXPECT_EQ(rq->clock_task, 5 * MS);
	} else {
		EXPECT_GE(passed, static_cast<u64>(c.behind));
		EXPECT_EQ(taken, c.steal < passed ? c.steal : passed);
		EXPECT_EQ(rq->clock_task, 5 * MS + passed - taken);
		EXPECT_EQ(rq->clock_pelt, passed - taken);
		EXPECT_TRUE(rq->clock_update_flags & RQCF_UPDATED);
	}
	kfree(rq);
}

namespace {

struct hrtick_case {
	const char *name;
	u64 delay;
	s64 ahead;
};

const struct hrtick_case hrtick_cases[] = {
	{ "1 us is raised to 10 us", 1000, 10000 },
	{ "zero is raised to 10 us", 0, 10000 },
	{ "2 ms stays", 2 * MS, 2 * static_cast<s64>(MS) },
};

} // namespace

/* The high-resolution tick is armed at the slice end, never sooner than 10 us ahead. */
KTEST_TABLE(sched_tick, hrtick_arms_at_least_10us_ahead, hrtick_cases, c)
	__no_lock_check("interrupts off: nothing else arms this CPU's high-resolution tick meanwhile")
{
	unsigned long flags;
	local_irq_save(flags);  // it must not fire before it is looked at
	struct rq *rq = this_rq();
	ktime_t before = ktime_get();
	hrtick_start(rq, c.delay);
	ktime_t after = ktime_get();
	ktime_t expires = hrtimer_get_expires(&rq->hrtick_timer);
	bool armed = hrtimer_active(&rq->hrtick_timer);
	hrtick_clear(rq);
	bool cleared = !hrtimer_active(&rq->hrtick_timer);
	local_irq_restore(flags);

	EXPECT_TRUE(armed);
	EXPECT_TRUE(cleared);
	EXPECT_GE(expires - before, c.ahead);
	EXPECT_LE(expires - after, c.ahead);
}

/* Its expiry runs the class's tick once and does not re-arm. */
KTEST(sched_tick, hrtick_fires_once)
	__no_lock_check("interrupts off: nothing else arms this CPU's high-resolution tick meanwhile")
{
	struct rq *rq = this_rq();
	unsigned long flags;
	local_irq_save(flags);
	hrtick_start(rq, 20000);
	local_irq_restore(flags);
	u64 start = local_clock();
	while (hrtimer_active(&rq->hrtick_timer) && local_clock() - start < 500 * MS)
		cpu_relax();
	EXPECT_FALSE(hrtimer_active(&rq->hrtick_timer));
	hrtick_clear(rq);
}
