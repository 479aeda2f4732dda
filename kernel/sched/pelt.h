/*
 * Per-entity load tracking: geometrically decaying averages of the time
 * an entity, a queue or a CPU's other work spent runnable and running.
 * Time counts in units of 1024 ns; a period is 1024 units, and each
 * period ago weighs y^n with y^32 = 1/2.
 */
#pragma once

#include <tovek/arch_topology.h>
#include "sched.h"

/* Periods until a contribution halves. */
#define LOAD_AVG_PERIOD 32
/* The sum of a signal that always ran, 1024 * sum of y^n, as the fixed point reaches it. */
#define LOAD_AVG_MAX 47742
/* The divider of a signal at the start of a period. */
#define PELT_MIN_DIVIDER (LOAD_AVG_MAX - 1024)
/* After this many periods (63 half-lives) every contribution is gone. */
#define LOAD_AVG_MAX_N (LOAD_AVG_PERIOD * 63)

extern "C" {
/* floor((2^32 - 1) * y^n): multiplying by entry n and shifting by 32 decays by y^n. */
extern const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD];

/* val decayed by n periods. */
u64 pelt_decay(u64 val, u64 n);
/* What a span contributes that ends d1 units into the first of `periods` crossed and d3 into the new one. */
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3);
/* Advances sa's sums to now; 1 when a period boundary was crossed. */
int pelt_accumulate(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running);
/* Recomputes the averages from the sums; load is the factor of load_avg. */
void pelt_average(struct sched_avg *sa, unsigned long load);

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
/*
 * PENDING(sched-rt): the real-time and deadline classes advance their signals on
 * their tick, pick and put (real-time and deadline classes); until then
 * only the decay of blocked load does.
 */
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running) __must_hold(rq->lock);
int update_dl_rq_load_avg(u64 now, struct rq *rq, int running) __must_hold(rq->lock);
/*
 * Non-task time: the clock update passes each step's stolen time (no
 * separate interrupt time is kept), blocked-load decay passes none.
 */
int update_irq_load_avg(struct rq *rq, u64 running) __must_hold(rq->lock);
}

/* PENDING(trace): the load-tracking trace points and their sched_trace_* accessors (tracing). */

/* What turns a signal's sums into its averages. */
static inline u32 get_pelt_divider(const struct sched_avg *avg)
{
	return PELT_MIN_DIVIDER + avg->period_contrib;
}

/* A task's entity queues nothing of its own; a group's does. */
static inline bool entity_is_task(const struct sched_entity *se)
{
	return !se->my_q;
}

/* The entity's weight in the units the averages use. */
static inline unsigned long se_weight(const struct sched_entity *se)
{
	return scale_load_down(se->load.weight);
}

/* v scaled by a factor out of SCHED_CAPACITY_SCALE. */
static inline u64 cap_scale(u64 v, unsigned long s)
{
	return (v * s) >> SCHED_CAPACITY_SHIFT;
}

/*
 * The load-tracking clock runs slower than the task clock on a smaller or
 * slower CPU, so that a task's utilisation measures work, not time. On the
 * idle task it catches up with the task clock: an idle CPU has no work to
 * scale. The runqueue clock update calls this with the task-clock step.
 */
static inline void update_rq_clock_pelt(struct rq *rq, s64 delta)
{
	if (unlikely(is_idle_task(rq->curr))) {
		rq->clock_pelt = rq->clock_task;
		return;
	}
	u64 d = cap_scale(static_cast<u64>(delta), arch_scale_cpu_capacity(cpu_of(rq)));
	rq->clock_pelt += cap_scale(d, arch_scale_freq_capacity(cpu_of(rq)));
}

/*
 * A CPU about to idle after running flat out: it had no idle time in
 * which the slower load-tracking clock could catch up, so the gap to the
 * task clock was time lost to scaling, not idle. Counting it as lost
 * keeps it out of the fair queue's time, whose signals would otherwise
 * see a sudden stretch of idle.
 */
static inline void update_idle_rq_clock_pelt(struct rq *rq) __must_hold(rq->lock)
{
	u32 divider = (static_cast<u32>(PELT_MIN_DIVIDER) << SCHED_CAPACITY_SHIFT) - LOAD_AVG_MAX;
	u32 util_sum = rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum;
	if (util_sum >= divider)
		rq->lost_idle_time += rq->clock_task - rq->clock_pelt;
}

static inline u64 rq_clock_pelt(struct rq *rq)
{
	WARN_ONCE(rq->clock_update_flags < RQCF_ACT_SKIP, "rq->clock_update_flags < RQCF_ACT_SKIP");
	return rq->clock_pelt - rq->lost_idle_time;
}

/*
 * A fair queue's time.
 * PENDING(sched-balance): the time a throttled queue stands still (bandwidth control).
 */
static inline u64 cfs_rq_clock_pelt(struct cfs_rq *cfs_rq)
{
	return rq_clock_pelt(cfs_rq->rq);
}
