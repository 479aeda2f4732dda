/*
 * The fair class: every runnable task of the normal, batch and idle
 * policies accumulates virtual runtime (run time scaled by the inverse of
 * its weight), and the entity that has the least runs next, within a
 * period that gives every queued entity one slice.
 * PENDING(sched-balance): load balancing, NUMA placement and the wake-up
 * CPU choice.
 * PENDING(sched-balance): task groups with bandwidth control.
 * Every task is queued on the root queue of its CPU.
 */
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/jiffies.h>
#include <tovek/list.h>
#include <tovek/rbtree.h>
#include <tovek/init.h>
#include "pelt.h"

extern "C" {

unsigned int sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
/* Rule 0 none, 1 logarithmic, 2 linear in the number of CPUs. */
unsigned int sysctl_sched_tunable_scaling = 1;
unsigned int sysctl_sched_migration_cost = 500000;
unsigned int sysctl_sched_child_runs_first;
/* Queue length beyond which the period grows: latency / min_granularity. */
unsigned int sched_nr_latency = 8;

}

/* PENDING(sched-debug): the run-time feature switches (scheduler debug files); these are their defaults. */
static constexpr bool feat_gentle_fair_sleepers = true;
static constexpr bool feat_start_debit = true;
static constexpr bool feat_last_buddy = true;
static constexpr bool feat_wakeup_preemption = true;
static constexpr bool feat_alt_period = true;
static constexpr bool feat_base_slice = true;
static constexpr bool feat_util_est = true;
static constexpr bool feat_util_est_fastup = true;
static constexpr bool feat_attach_age_load = true;

#define TUNABLE_SCALING_NONE 0
#define TUNABLE_SCALING_LINEAR 2

unsigned int sched_tunable_factor(unsigned int cpus)
{
	if (cpus > 8)
		cpus = 8;
	if (!cpus)
		cpus = 1;
	switch (sysctl_sched_tunable_scaling) {
	case TUNABLE_SCALING_NONE:
		return 1;
	case TUNABLE_SCALING_LINEAR:
		return cpus;
	default:
		return 1 + (fls(cpus) - 1);
	}
}

void update_sysctl_for(unsigned int cpus)
{
	unsigned int factor = sched_tunable_factor(cpus);
	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

/*
 * After an administrator writes the latency, a granularity or the scaling
 * rule: the derived queue length follows, and the normalised values are
 * taken back from what was written, so that a later hot-plug rescales
 * from it. PENDING(sysctl): the sysctl files that call this after a write.
 */
void sched_update_scaling(void)
{
	unsigned int factor = sched_tunable_factor(cpumask_weight(cpu_online_mask));
	sched_nr_latency = (sysctl_sched_latency + sysctl_sched_min_granularity - 1) / sysctl_sched_min_granularity;
	normalized_sysctl_sched_latency = sysctl_sched_latency / factor;
	normalized_sysctl_sched_min_granularity = sysctl_sched_min_granularity / factor;
	normalized_sysctl_sched_wakeup_granularity = sysctl_sched_wakeup_granularity / factor;
}

static void update_sysctl(void)
{
	update_sysctl_for(cpumask_weight(cpu_online_mask));
}

/* --------------------------------------------------------- weighted time */

static inline void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

static inline void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

static void update_inv_weight(struct load_weight *lw)
{
	if (likely(lw->inv_weight))
		return;
	unsigned long w = scale_load_down(lw->weight);
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (!w)
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = static_cast<u32>(WMULT_CONST / w);
}

extern "C" u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = scale_load_down(weight);
	u32 fact_hi = static_cast<u32>(fact >> 32);
	int shift = WMULT_SHIFT;

	update_inv_weight(lw);
	if (unlikely(fact_hi)) {
		int fs = static_cast<int>(fls(fact_hi));
		shift -= fs;
		fact >>= fs;
	}
	fact = static_cast<u64>(static_cast<u32>(fact)) * lw->inv_weight;
	fact_hi = static_cast<u32>(fact >> 32);
	if (fact_hi) {
		int fs = static_cast<int>(fls(fact_hi));
		shift -= fs;
		fact >>= fs;
	}
	return static_cast<u64>((static_cast<unsigned __int128>(delta_exec) * static_cast<u32>(fact)) >> shift);
}

/* Time scaled by nice-0 weight / the entity's weight. */
static inline u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

/* ------------------------------------------------------------- hierarchy */

#define for_each_sched_entity(se) for (; se; se = se->parent)

static inline struct cfs_rq *cfs_rq_of(struct sched_entity *se)
{
	return se->cfs_rq;
}

static inline struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}

static inline struct cfs_rq *group_cfs_rq(struct sched_entity *se)
{
	return se->my_q;
}

static inline struct sched_entity *parent_entity(struct sched_entity *se)
{
	return se->parent;
}

static inline struct cfs_rq *task_cfs_rq(struct task_struct *p)
{
	return p->se.cfs_rq;
}

static inline struct cfs_rq *is_same_group(struct sched_entity *se, struct sched_entity *pse)
{
	return se->cfs_rq == pse->cfs_rq ? se->cfs_rq : nullptr;
}

/* Brings two entities up to siblings on one queue. */
static void find_matching_se(struct sched_entity **se, struct sched_entity **pse)
{
	while ((*se)->depth > (*pse)->depth)
		*se = parent_entity(*se);
	while ((*pse)->depth > (*se)->depth)
		*pse = parent_entity(*pse);
	while (!is_same_group(*se, *pse)) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
		BUG_ON(!*se || !*pse);
	}
}

/* --------------------------------------------------------- load tracking */

/* Options of the wrapper update. */
#define UPDATE_TG 0x1
#define SKIP_AGE_LOAD 0x2
#define DO_ATTACH 0x4

/* x -= y, stopping at 0: departed load may exceed what decay left. */
template <typename T, typename U>
static inline void sub_positive(T *x, U y)
{
	// Compared in the wider type: y may not fit in the field.
	using W = decltype(T() + U());
	W v = READ_ONCE(*x);
	W d = static_cast<W>(y);
	WRITE_ONCE(*x, v > d ? static_cast<T>(v - d) : static_cast<T>(0));
}

template <typename T, typename U>
static inline void add_positive(T *x, U y)
{
	s64 v = static_cast<s64>(READ_ONCE(*x)) + static_cast<s64>(y);
	WRITE_ONCE(*x, v > 0 ? static_cast<T>(v) : static_cast<T>(0));
}

/*
 * After subtracting averages and sums separately, a sum may have dropped
 * below what its average implies; raise it so the next average does not
 * fall further than the signal did.
 */
template <typename T>
static inline void sum_floor(T *sum, unsigned long avg)
{
	T floor = static_cast<T>(avg * PELT_MIN_DIVIDER);
	if (*sum < floor)
		*sum = floor;
}

/* Takes an average and its sum off a signal, each stopping at 0. */
template <typename S>
static inline void sub_avg_sum(unsigned long *avg, S *sum, unsigned long avg_part, u64 sum_part)
{
	sub_positive(avg, avg_part);
	sub_positive(sum, sum_part);
	sum_floor(sum, *avg);
}

/* Moves an average and its sum of a signal by signed deltas, each stopping at 0. */
template <typename S>
static inline void add_avg_sum(unsigned long *avg, S *sum, long delta_avg, long delta_sum)
{
	add_positive(avg, delta_avg);
	add_positive(sum, delta_sum);
	sum_floor(sum, *avg);
}

/* A group entity runs as many tasks as its queue holds. */
static inline void se_update_runnable(struct sched_entity *se)
{
	if (!entity_is_task(se))
		se->runnable_weight = se->my_q->h_nr_running;
}

/* PENDING(sched-balance): group shares (task groups): the root group's entities keep their weight. */
static inline void update_cfs_group(struct sched_entity *) {}

/* PENDING(pm): the frequency governor's update hook (schedutil): nobody listens yet. */
static inline void cfs_rq_util_change(struct cfs_rq *cfs_rq, int flags)
{
	(void)cfs_rq;
	(void)flags;
}

static inline void add_tg_cfs_propagate(struct cfs_rq *cfs_rq, long runnable_sum)
{
	cfs_rq->propagate = 1;
	cfs_rq->prop_runnable_sum += runnable_sum;
}

extern "C" void group_load_contrib_update(struct cfs_rq *cfs_rq)
{
	if (cfs_rq->tg == &root_task_group)
		return;
	long delta = static_cast<long>(cfs_rq->avg.load_avg - cfs_rq->tg_load_avg_contrib);
	long abs = delta < 0 ? -delta : delta;
	// Every CPU adds to one atomic: only changes that matter are worth it.
	if (abs > static_cast<long>(cfs_rq->tg_load_avg_contrib / 64)) {
		atomic_long_add(delta, &cfs_rq->tg->load_avg);
		cfs_rq->tg_load_avg_contrib = cfs_rq->avg.load_avg;
	}
}

/*
 * Carries a change of group queue gcfs_rq into its entity se on cfs_rq:
 * utilisation and runnable (this signal, by its average and sum fields)
 * follow the queue as they are; load follows by the runnable sum that
 * arrived or left below (update_tg_cfs_load).
 */
template <unsigned long sched_avg::*Avg, typename Sum, Sum sched_avg::*SumOf>
static void update_tg_cfs_signal(struct cfs_rq *cfs_rq, struct sched_entity *se, struct cfs_rq *gcfs_rq)
{
	long delta_avg = static_cast<long>(gcfs_rq->avg.*Avg - se->avg.*Avg);
	if (!delta_avg)
		return;
	u32 divider = get_pelt_divider(&cfs_rq->avg);
	Sum new_sum = static_cast<Sum>(gcfs_rq->avg.*Avg * divider);
	long delta_sum = static_cast<long>(new_sum) - static_cast<long>(se->avg.*SumOf);
	se->avg.*Avg = gcfs_rq->avg.*Avg;
	se->avg.*SumOf = new_sum;
	add_avg_sum(&(cfs_rq->avg.*Avg), &(cfs_rq->avg.*SumOf), delta_avg, delta_sum);
}

static void update_tg_cfs_load(struct cfs_rq *cfs_rq, struct sched_entity *se, struct cfs_rq *gcfs_rq)
{
	long runnable_sum = gcfs_rq->prop_runnable_sum;
	if (!runnable_sum)
		return;
	gcfs_rq->prop_runnable_sum = 0;
	u32 divider = get_pelt_divider(&cfs_rq->avg);

	u64 r;
	if (runnable_sum >= 0) {
		// Load arrived below: the entity runs more, up to all the time.
		r = static_cast<u64>(runnable_sum) + se->avg.load_sum;
		if (r > divider)
			r = divider;
	} else {
		// Load left: no more than the queue still shows.
		u64 w = scale_load_down(gcfs_rq->load.weight);
		u64 left = w ? gcfs_rq->avg.load_sum / w : 0;
		r = se->avg.load_sum < left ? se->avg.load_sum : left;
	}
	// A running entity was runnable at least while it ran.
	u64 running_sum = se->avg.util_sum >> SCHED_CAPACITY_SHIFT;
	if (r < running_sum)
		r = running_sum;

	u64 load_sum = se_weight(se) * r;
	unsigned long load_avg = static_cast<unsigned long>(load_sum / divider);
	long delta_avg = static_cast<long>(load_avg - se->avg.load_avg);
	if (!delta_avg)
		return;
	long delta_sum = static_cast<long>(load_sum - se_weight(se) * se->avg.load_sum);
	se->avg.load_sum = r;
	se->avg.load_avg = load_avg;
	add_avg_sum(&cfs_rq->avg.load_avg, &cfs_rq->avg.load_sum, delta_avg, delta_sum);
}

/* 1 when a group entity took a change from below. */
static int propagate_entity_load_avg(struct sched_entity *se)
{
	if (entity_is_task(se))
		return 0;
	struct cfs_rq *gcfs_rq = group_cfs_rq(se);
	if (!gcfs_rq->propagate)
		return 0;
	gcfs_rq->propagate = 0;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	add_tg_cfs_propagate(cfs_rq, gcfs_rq->prop_runnable_sum);
	update_tg_cfs_signal<&sched_avg::util_avg, u32, &sched_avg::util_sum>(cfs_rq, se, gcfs_rq);
	update_tg_cfs_signal<&sched_avg::runnable_avg, u64, &sched_avg::runnable_sum>(cfs_rq, se, gcfs_rq);
	update_tg_cfs_load(cfs_rq, se, gcfs_rq);
	return 1;
}

extern "C" int update_cfs_rq_load_avg(u64 now, struct cfs_rq *cfs_rq)
{
	struct sched_avg *sa = &cfs_rq->avg;
	int decayed = 0;

	// A peek: a removal that races past it is taken at the next update.
	if (racy_read(cfs_rq->removed.nr)) {
		unsigned long removed_load, removed_util, removed_runnable;
		u32 divider = get_pelt_divider(sa);
		{
			raw_spin_lock_irqsave_guard g(&cfs_rq->removed.lock);
			removed_load = cfs_rq->removed.load_avg;
			removed_util = cfs_rq->removed.util_avg;
			removed_runnable = cfs_rq->removed.runnable_avg;
			cfs_rq->removed.load_avg = 0;
			cfs_rq->removed.util_avg = 0;
			cfs_rq->removed.runnable_avg = 0;
			cfs_rq->removed.nr = 0;
		}
		sub_avg_sum(&sa->load_avg, &sa->load_sum, removed_load, static_cast<u64>(removed_load) * divider);
		sub_avg_sum(&sa->util_avg, &sa->util_sum, removed_util, static_cast<u64>(removed_util) * divider);
		sub_avg_sum(&sa->runnable_avg, &sa->runnable_sum, removed_runnable,
			    static_cast<u64>(removed_runnable) * divider);
		// The parent's entity must lose what this queue lost.
		add_tg_cfs_propagate(cfs_rq, -static_cast<long>((static_cast<u64>(removed_runnable) * divider) >> SCHED_CAPACITY_SHIFT));
		decayed = 1;
	}
	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	return decayed;
}

extern "C" void attach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// The entity takes the queue's clock and period, so their sums decay in step.
	u32 divider = get_pelt_divider(&cfs_rq->avg);
	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;
	se->avg.util_sum = static_cast<u32>(se->avg.util_avg * divider);
	se->avg.runnable_sum = se->avg.runnable_avg * divider;
	se->avg.load_sum = se->avg.load_avg * divider;
	if (se_weight(se) < se->avg.load_sum)
		se->avg.load_sum /= se_weight(se);
	else
		se->avg.load_sum = 1;

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += se_weight(se) * se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
	cfs_rq->avg.runnable_sum += se->avg.runnable_sum;
	add_tg_cfs_propagate(cfs_rq, static_cast<long>(se->avg.load_sum));
	cfs_rq_util_change(cfs_rq, 0);
}

extern "C" void detach_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct sched_avg *sa = &cfs_rq->avg;
	sub_avg_sum(&sa->load_avg, &sa->load_sum, se->avg.load_avg, se_weight(se) * se->avg.load_sum);
	sub_avg_sum(&sa->util_avg, &sa->util_sum, se->avg.util_avg, se->avg.util_sum);
	sub_avg_sum(&sa->runnable_avg, &sa->runnable_sum, se->avg.runnable_avg, se->avg.runnable_sum);
	add_tg_cfs_propagate(cfs_rq, -static_cast<long>(se->avg.load_sum));
	cfs_rq_util_change(cfs_rq, 0);
}

/* Advances an entity and its queue; see the options above. */
static void update_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);

	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);
	int decayed = update_cfs_rq_load_avg(now, cfs_rq);
	decayed |= propagate_entity_load_avg(se);

	if (!se->avg.last_update_time && (flags & DO_ATTACH)) {
		// A task arriving on this CPU brings its averages along.
		attach_entity_load_avg(cfs_rq, se);
		group_load_contrib_update(cfs_rq);
	} else if (decayed) {
		cfs_rq_util_change(cfs_rq, 0);
		if (flags & UPDATE_TG)
			group_load_contrib_update(cfs_rq);
	}
}

/* PENDING(sched-balance): the leaf list and throttling (task groups, bandwidth control): every ancestor is updated. */
extern "C" void propagate_entity_cfs_rq(struct sched_entity *se)
{
	for (se = se->parent; se; se = se->parent)
		update_load_avg(cfs_rq_of(se), se, UPDATE_TG);
}

extern "C" void attach_entity_cfs_rq(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	// The averages age while detached, as a sleeper's would.
	update_load_avg(cfs_rq, se, feat_attach_age_load ? 0 : SKIP_AGE_LOAD);
	attach_entity_load_avg(cfs_rq, se);
	group_load_contrib_update(cfs_rq);
	propagate_entity_cfs_rq(se);
}

extern "C" void detach_entity_cfs_rq(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
	group_load_contrib_update(cfs_rq);
	propagate_entity_cfs_rq(se);
}

extern "C" void sync_entity_load_avg(struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	__update_load_avg_blocked_se(READ_ONCE(cfs_rq->avg.last_update_time), se);
}

/*
 * Records what a departing entity leaves on a queue whose lock is not
 * held; the queue's next update subtracts it. An entity attached to no
 * queue (a new task placed before its first enqueue) leaves nothing.
 */
extern "C" void remove_entity_load_avg(struct sched_entity *se)
{
	if (!se->avg.last_update_time)
		return;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	sync_entity_load_avg(se);
	raw_spin_lock_irqsave_guard g(&cfs_rq->removed.lock);
	cfs_rq->removed.nr++;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
}

/* A new entity starts fully loaded: it must show up before it has history. */
extern "C" void init_entity_runnable_average(struct sched_entity *se)
{
	memset(&se->avg, 0, sizeof(se->avg));
	if (entity_is_task(se))
		se->avg.load_avg = se_weight(se);
}

/*
 * A new task's utilisation is unknown: guess its share of what the queue
 * already uses, within half of the capacity the queue leaves.
 */
extern "C" void post_init_entity_util_avg(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = cfs_rq_of(se);
	struct sched_avg *sa = &se->avg;

	if (p->sched_class != &fair_sched_class) {
		// Not queued here: start its clock so it does not age the time before.
		se->avg.last_update_time = cfs_rq_clock_pelt(cfs_rq);
		return;
	}
	long cpu_scale = static_cast<long>(arch_scale_cpu_capacity(cpu_of(rq_of(cfs_rq))));
	long cap = (cpu_scale - static_cast<long>(cfs_rq->avg.util_avg)) / 2;
	if (cap > 0) {
		if (cfs_rq->avg.util_avg) {
			sa->util_avg = cfs_rq->avg.util_avg * se->load.weight / (cfs_rq->avg.load_avg + 1);
			if (sa->util_avg > static_cast<unsigned long>(cap))
				sa->util_avg = static_cast<unsigned long>(cap);
		} else {
			sa->util_avg = static_cast<unsigned long>(cap);
		}
	}
	sa->runnable_avg = sa->util_avg;
}

/* ----------------------------------------------------- utilisation estimate */

static inline unsigned long task_util(const struct task_struct *p)
{
	return READ_ONCE(p->se.avg.util_avg);
}

static inline unsigned long task_util_est(const struct task_struct *p)
{
	unsigned long enqueued = READ_ONCE(p->se.avg.util_est.enqueued) & ~UTIL_AVG_UNCHANGED;
	unsigned long ewma = READ_ONCE(p->se.avg.util_est.ewma);
	return ewma > enqueued ? ewma : enqueued;
}

static inline void util_est_enqueue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	if (!feat_util_est)
		return;
	WRITE_ONCE(cfs_rq->avg.util_est.enqueued,
		   cfs_rq->avg.util_est.enqueued + static_cast<unsigned int>(task_util_est(p)));
}

static inline void util_est_dequeue(struct cfs_rq *cfs_rq, struct task_struct *p)
{
	if (!feat_util_est)
		return;
	unsigned int enqueued = cfs_rq->avg.util_est.enqueued;
	sub_positive(&enqueued, task_util_est(p));
	WRITE_ONCE(cfs_rq->avg.util_est.enqueued, enqueued);
}

static inline unsigned long within_margin(long a, long b)
{
	long d = a - b;
	return d > -10 && d < 10;
}

/*
 * A sleep closes an activation: its final utilisation becomes the
 * estimate, and feeds a moving average that remembers the task's size
 * across the decay of a long sleep.
 */
extern "C" void util_est_update(struct cfs_rq *cfs_rq, struct task_struct *p, bool task_sleep)
{
	if (!feat_util_est || !task_sleep)
		return;
	struct util_est ue = { READ_ONCE(p->se.avg.util_est.enqueued), READ_ONCE(p->se.avg.util_est.ewma) };
	// Nothing ran since the last estimate: the same sample again would bias it.
	if (ue.enqueued & UTIL_AVG_UNCHANGED)
		return;
	unsigned int util = static_cast<unsigned int>(task_util(p));
	unsigned int last_enqueued = ue.enqueued;

	if (feat_util_est_fastup && ue.ewma < util) {
		ue.ewma = util;
	} else if (within_margin(util, ue.ewma)) {
		if (within_margin(last_enqueued, util))
			return;
	} else {
		// A task too big for this CPU says nothing about its size.
		if (util > rq_of(cfs_rq)->cpu_capacity_orig)
			return;
		ue.ewma = (4 * ue.ewma + util - ue.ewma) / 4;
	}
	WRITE_ONCE(p->se.avg.util_est.ewma, ue.ewma);
	WRITE_ONCE(p->se.avg.util_est.enqueued, util | UTIL_AVG_UNCHANGED);
}

/* ------------------------------------------- utilisation of a CPU, blocked load */

/* The fair utilisation of cpu, less what p adds there when p is given. */
static unsigned long cpu_util(int cpu, struct task_struct *p)
{
	struct rq *rq = cpu_rq(cpu);
	struct cfs_rq *cfs_rq = &rq->cfs;
	unsigned long util = READ_ONCE(cfs_rq->avg.util_avg);
	if (p)
		sub_positive(&util, task_util(p));
	if (feat_util_est) {
		unsigned long est = READ_ONCE(cfs_rq->avg.util_est.enqueued);
		// Only a queued or running task is in the queue's estimate.
		if (p && unlikely(task_on_rq_queued(p) || task_current(rq, p)))
			sub_positive(&est, task_util_est(p));
		if (est > util)
			util = est;
	}
	unsigned long cap = rq->cpu_capacity_orig;
	return util < cap ? util : cap;
}

extern "C" unsigned long cpu_util_cfs(int cpu)
{
	return cpu_util(cpu, nullptr);
}

extern "C" unsigned long cpu_util_without(int cpu, struct task_struct *p)
{
	// A task attached elsewhere is not in this CPU's figures.
	if (cpu != static_cast<int>(task_cpu(p)) || !READ_ONCE(p->se.avg.last_update_time))
		p = nullptr;
	return cpu_util(cpu, p);
}

/* PENDING(sched-balance): setting the root domain's overutilised flag on the tick and enqueue (root domains). */
extern "C" bool cpu_overutilized(int cpu)
{
	return !fits_capacity(cpu_util_cfs(cpu), cpu_rq(cpu)->cpu_capacity);
}

/*
 * Decays what sleeping entities left on a CPU that nothing else updates.
 * PENDING(sched-balance): the group queues of the leaf list (task groups); only the root
 * queue exists. Load balancing calls this (load balancing).
 */
extern "C" void update_blocked_averages(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	bool decayed = false, done = true;

	rq_lock_irqsave(rq, &rf);
	rq->last_blocked_load_update_tick = jiffies;
	update_rq_clock(rq);

	u64 now = rq_clock_pelt(rq);
	const struct sched_class *curr_class = rq->curr->sched_class;
	decayed |= update_rt_rq_load_avg(now, rq, curr_class == &rt_sched_class);
	decayed |= update_dl_rq_load_avg(now, rq, curr_class == &dl_sched_class);
	decayed |= update_irq_load_avg(rq, 0);
	if (READ_ONCE(rq->avg_rt.util_avg) || READ_ONCE(rq->avg_dl.util_avg) || READ_ONCE(rq->avg_irq.util_avg))
		done = false;

	struct cfs_rq *cfs_rq = &rq->cfs;
	if (update_cfs_rq_load_avg(cfs_rq_clock_pelt(cfs_rq), cfs_rq)) {
		group_load_contrib_update(cfs_rq);
		decayed = true;
	}
	if (cfs_rq->avg.load_avg || cfs_rq->avg.util_avg)
		done = false;

	if (done)
		rq->has_blocked_load = 0;
	if (decayed)
		cfs_rq_util_change(cfs_rq, 0);
	rq_unlock_irqrestore(rq, &rf);
}

static inline unsigned long cfs_rq_load_avg(struct cfs_rq *cfs_rq)
{
	return cfs_rq->avg.load_avg;
}

/*
 * A queue's share of its CPU's root load: each level passes down the
 * fraction its entity holds of the level above. At most once a jiffy.
 */
extern "C" void update_cfs_rq_h_load(struct cfs_rq *cfs_rq)
{
	struct rq *rq = rq_of(cfs_rq);
	struct sched_entity *se = cfs_rq->tg->se[cpu_of(rq)];
	unsigned long now = jiffies;

	if (cfs_rq->last_h_load_update == now)
		return;
	WRITE_ONCE(cfs_rq->h_load_next, nullptr);
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		WRITE_ONCE(cfs_rq->h_load_next, se);
		if (cfs_rq->last_h_load_update == now)
			break;
	}
	if (!se) {
		cfs_rq->h_load = cfs_rq_load_avg(cfs_rq);
		cfs_rq->last_h_load_update = now;
	}
	while ((se = READ_ONCE(cfs_rq->h_load_next)) != nullptr) {
		unsigned long load = cfs_rq->h_load;
		load = static_cast<unsigned long>(static_cast<u64>(load) * se->avg.load_avg / (cfs_rq_load_avg(cfs_rq) + 1));
		cfs_rq = group_cfs_rq(se);
		cfs_rq->h_load = load;
		cfs_rq->last_h_load_update = now;
	}
}

extern "C" unsigned long task_hier_load(struct task_struct *p)
{
	struct cfs_rq *cfs_rq = task_cfs_rq(p);
	update_cfs_rq_h_load(cfs_rq);
	return static_cast<unsigned long>(static_cast<u64>(p->se.avg.load_avg) * cfs_rq->h_load /
					  (cfs_rq_load_avg(cfs_rq) + 1));
}

/* ------------------------------------------------------- virtual runtime */

static inline u64 max_vruntime(u64 max_v, u64 v)
{
	return static_cast<s64>(v - max_v) > 0 ? v : max_v;
}

static inline u64 min_vruntime(u64 min_v, u64 v)
{
	return static_cast<s64>(v - min_v) < 0 ? v : min_v;
}

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}

static struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
	return left ? rb_entry(left, struct sched_entity, run_node) : nullptr;
}

static struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
	struct rb_node *next = rb_next(&se->run_node);
	return next ? rb_entry(next, struct sched_entity, run_node) : nullptr;
}

static void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *leftmost = __pick_first_entity(cfs_rq);
	u64 vruntime = cfs_rq->min_vruntime;

	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}
	if (leftmost) {
		if (!curr)
			vruntime = leftmost->vruntime;
		else
			vruntime = min_vruntime(vruntime, leftmost->vruntime);
	}
	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

/* Equal keys go to the right, so they are served in queueing order. */
static void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		struct sched_entity *entry = rb_entry(parent, struct sched_entity, run_node);
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost);
}

static void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_cached(&se->run_node, &cfs_rq->tasks_timeline);
}

static void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;
	u64 now = rq_clock_task(rq_of(cfs_rq));
	s64 delta_exec = static_cast<s64>(now - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return;
	curr->exec_start = now;
	curr->sum_exec_runtime += static_cast<u64>(delta_exec);
	cfs_rq->exec_clock += static_cast<u64>(delta_exec);
	curr->vruntime += calc_delta_fair(static_cast<u64>(delta_exec), curr);
	update_min_vruntime(cfs_rq);
	// PENDING(cgroup): charging the task's cgroup CPU accounting.
	// PENDING(task): its thread group's CPU-timer clock.
	// PENDING(sched-balance): the queue's bandwidth runtime.
}

/* -------------------------------------------------------- period, slices */

static u64 __sched_period(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

extern "C" u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned int nr_running = feat_alt_period ? rq_of(cfs_rq)->cfs.h_nr_running : cfs_rq->nr_running;
	u64 slice = __sched_period(nr_running + !se->on_rq);

	for_each_sched_entity(se) {
		struct cfs_rq *qcfs_rq = cfs_rq_of(se);
		struct load_weight *load = &qcfs_rq->load;
		struct load_weight lw;
		if (unlikely(!se->on_rq)) {
			lw = qcfs_rq->load;
			update_load_add(&lw, se->load.weight);
			load = &lw;
		}
		slice = __calc_delta(slice, se->load.weight, load);
	}
	if (feat_base_slice && slice < sysctl_sched_min_granularity)
		slice = sysctl_sched_min_granularity;
	return slice;
}

static u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

/* ----------------------------------------------------------- reweighting */

/*
 * Changes an entity's weight where it is: a queued entity's queue load
 * follows, and so does its load average, which scales with the weight.
 */
static void reweight_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, unsigned long weight)
{
	if (se->on_rq) {
		// The time run so far is charged at the old weight.
		if (cfs_rq->curr == se)
			update_curr(cfs_rq);
		update_load_sub(&cfs_rq->load, se->load.weight);
	}
	unsigned long old_weight = se_weight(se);
	bool attached = se->avg.last_update_time;
	if (attached) {
		// A sleeper's contribution has decayed with its queue's since it left.
		if (!se->on_rq)
			sync_entity_load_avg(se);
		struct sched_avg *sa = &cfs_rq->avg;
		sub_avg_sum(&sa->load_avg, &sa->load_sum, se->avg.load_avg, se_weight(se) * se->avg.load_sum);
	}
	se->load.weight = weight;
	se->load.inv_weight = 0;
	if (attached) {
		u32 divider = get_pelt_divider(&se->avg);
		se->avg.load_avg = static_cast<unsigned long>(se_weight(se) * se->avg.load_sum / divider);
		cfs_rq->avg.load_avg += se->avg.load_avg;
		cfs_rq->avg.load_sum += se_weight(se) * se->avg.load_sum;
	} else if (old_weight) {
		// On no queue's sums (new, or between CPUs): attaching derives
		// them from load_avg, which must carry the new weight.
		se->avg.load_avg = static_cast<unsigned long>(static_cast<u64>(se->avg.load_avg) * se_weight(se) /
							      old_weight);
	}
	if (se->on_rq)
		update_load_add(&cfs_rq->load, se->load.weight);
}

extern "C" void reweight_task(struct task_struct *p, int prio)
{
	struct sched_entity *se = &p->se;
	reweight_entity(cfs_rq_of(se), se, scale_load(sched_prio_to_weight[prio]));
	se->load.inv_weight = sched_prio_to_wmult[prio];
}

/* ------------------------------------------------------------- queueing */

static bool entity_is_long_sleeper(struct sched_entity *se)
{
	if (se->exec_start == 0)
		return false;
	u64 sleep_time = rq_clock_task(rq_of(cfs_rq_of(se))) - se->exec_start;
	return static_cast<s64>(sleep_time) > static_cast<s64>(1ULL << 53);
}

static void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;

	// A new task starts one slice in the future, so forking cannot buy time.
	if (initial && feat_start_debit)
		vruntime += sched_vslice(cfs_rq, se);
	// A sleeper gets a bounded credit, never more.
	if (!initial) {
		unsigned long thresh = sysctl_sched_latency;
		if (feat_gentle_fair_sleepers)
			thresh >>= 1;
		vruntime -= thresh;
	}
	if (entity_is_long_sleeper(se))
		se->vruntime = vruntime;
	else
		se->vruntime = max_vruntime(se->vruntime, vruntime);
}

static void check_spread(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	s64 d = static_cast<s64>(se->vruntime - cfs_rq->min_vruntime);
	if (d < 0)
		d = -d;
	if (d > 3 * static_cast<s64>(sysctl_sched_latency))
		cfs_rq->nr_spread_over++;
}

static void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	bool renorm = !(flags & ENQ_WAKEUP) || (flags & ENQ_MIGRATED);
	bool curr = cfs_rq->curr == se;

	// The running entity is renormalised before the clock moves it on.
	if (renorm && curr)
		se->vruntime += cfs_rq->min_vruntime;
	update_curr(cfs_rq);
	if (renorm && !curr)
		se->vruntime += cfs_rq->min_vruntime;
	// Its averages age to now, or join the queue if it arrives from elsewhere.
	update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	se_update_runnable(se);
	update_cfs_group(se);
	update_load_add(&cfs_rq->load, se->load.weight);
	if (entity_is_task(se))
		list_add(&se->group_node, &rq_of(cfs_rq)->cfs_tasks);
	cfs_rq->nr_running++;
	if (flags & ENQ_WAKEUP)
		place_entity(cfs_rq, se, 0);
	if (flags & ENQ_MIGRATED)
		se->exec_start = 0;
	check_spread(cfs_rq, se);
	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
}

static void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct sched_entity *walk;
	for (walk = se; walk && cfs_rq_of(walk)->last == walk; walk = walk->parent)
		cfs_rq_of(walk)->last = nullptr;
	for (walk = se; walk && cfs_rq_of(walk)->next == walk; walk = walk->parent)
		cfs_rq_of(walk)->next = nullptr;
	for (walk = se; walk && cfs_rq_of(walk)->skip == walk; walk = walk->parent)
		cfs_rq_of(walk)->skip = nullptr;
	(void)cfs_rq;
}

static void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, UPDATE_TG);
	se_update_runnable(se);
	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	update_load_sub(&cfs_rq->load, se->load.weight);
	if (entity_is_task(se))
		list_del_init(&se->group_node);
	cfs_rq->nr_running--;
	// Anything but a sleep carries the entity elsewhere: keep it relative.
	if (!(flags & DEQ_SLEEP))
		se->vruntime -= cfs_rq->min_vruntime;
	update_cfs_group(se);
	if ((flags & (DEQ_SAVE | DEQ_MOVE)) != DEQ_SAVE)
		update_min_vruntime(cfs_rq);
}

static void set_next_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && task_has_idle_policy(task_of(se)))
		return;
	for_each_sched_entity(se) {
		if (WARN_ON_ONCE(!se->on_rq))
			return;
		cfs_rq_of(se)->next = se;
	}
}

static void set_last_buddy(struct sched_entity *se)
{
	if (entity_is_task(se) && task_has_idle_policy(task_of(se)))
		return;
	for_each_sched_entity(se) {
		if (WARN_ON_ONCE(!se->on_rq))
			return;
		cfs_rq_of(se)->last = se;
	}
}

static void set_skip_buddy(struct sched_entity *se)
{
	for_each_sched_entity(se)
		cfs_rq_of(se)->skip = se;
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock)
{
	struct sched_entity *se = &p->se;
	int idle_h_nr_running = task_has_idle_policy(p);

	// Before the averages move: the estimate counts from the task's last activation.
	util_est_enqueue(&rq->cfs, p);
	// PENDING(pm): the frequency hint of an I/O waker (schedutil).
	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		enqueue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running++;
		cfs_rq->idle_h_nr_running += idle_h_nr_running;
		flags = ENQ_WAKEUP;
	}
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		se_update_runnable(se);
		update_cfs_group(se);
		cfs_rq->h_nr_running++;
		cfs_rq->idle_h_nr_running += idle_h_nr_running;
	}
	// PENDING(sched-balance): the overutilised flag of a non-new enqueue (root domains).
	if (!se)
		add_nr_running(rq, 1);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock)
{
	struct sched_entity *se = &p->se;
	int task_sleep = flags & DEQ_SLEEP;
	int idle_h_nr_running = task_has_idle_policy(p);

	util_est_dequeue(&rq->cfs, p);
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		dequeue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running--;
		cfs_rq->idle_h_nr_running -= idle_h_nr_running;
		// The group still has work: it keeps its place, and the CPU if it slept.
		if (cfs_rq->load.weight) {
			se = parent_entity(se);
			if (task_sleep && se)
				set_next_buddy(se);
			break;
		}
		flags |= DEQ_SLEEP;
	}
	for_each_sched_entity(se) {
		struct cfs_rq *cfs_rq = cfs_rq_of(se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		se_update_runnable(se);
		update_cfs_group(se);
		cfs_rq->h_nr_running--;
		cfs_rq->idle_h_nr_running -= idle_h_nr_running;
	}
	// PENDING(sched-balance): a runqueue left with only idle-policy tasks
	// sets next_balance to now, so that the next tick balances.
	if (!se)
		sub_nr_running(rq, 1);
	// After the dequeue, so that util_avg includes the activation that ends.
	util_est_update(&rq->cfs, p, task_sleep);
}

/* ---------------------------------------------------------------- picking */

/* 1: curr is ahead of se by more than se's wake-up granularity; -1: not ahead. */
static int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	s64 gran = static_cast<s64>(calc_delta_fair(sysctl_sched_wakeup_granularity, se));
	if (vdiff > gran)
		return 1;
	return 0;
}

static struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	struct sched_entity *left = __pick_first_entity(cfs_rq);
	if (!left || (curr && entity_before(curr, left)))
		left = curr;
	struct sched_entity *se = left;

	if (cfs_rq->skip && cfs_rq->skip == se) {
		struct sched_entity *second;
		if (se == curr) {
			second = __pick_first_entity(cfs_rq);
		} else {
			second = __pick_next_entity(se);
			if (!second || (curr && entity_before(curr, second)))
				second = curr;
		}
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
		se = cfs_rq->next;
	else if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
		se = cfs_rq->last;
	clear_buddies(cfs_rq, se);
	return se;
}

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// Up to now it waited; from here on it runs.
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
	}
	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		check_spread(cfs_rq, prev);
		__enqueue_entity(cfs_rq, prev);
		// Up to now it ran; from here on it waits.
		update_load_avg(cfs_rq, prev, 0);
	}
	cfs_rq->curr = nullptr;
}

static void put_prev_task_fair(struct rq *, struct task_struct *prev)
{
	struct sched_entity *se = &prev->se;
	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

extern "C" struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se;
	struct task_struct *p;

	if (!cfs_rq->nr_running)
		goto idle;
	if (!prev || prev->sched_class != &fair_sched_class)
		goto simple;

	// Only the levels where prev and the new task differ change hands.
	do {
		struct sched_entity *curr = cfs_rq->curr;
		if (curr) {
			if (curr->on_rq)
				update_curr(cfs_rq);
			else
				curr = nullptr;
		}
		se = pick_next_entity(cfs_rq, curr);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	p = task_of(se);
	if (prev != p) {
		struct sched_entity *pse = &prev->se;
		while (!(cfs_rq = is_same_group(se, pse))) {
			int se_depth = se->depth, pse_depth = pse->depth;
			if (se_depth <= pse_depth) {
				put_prev_entity(cfs_rq_of(pse), pse);
				pse = parent_entity(pse);
			}
			if (se_depth >= pse_depth) {
				set_next_entity(cfs_rq_of(se), se);
				se = parent_entity(se);
			}
		}
		put_prev_entity(cfs_rq, pse);
		set_next_entity(cfs_rq, se);
	}
	goto done;

simple:
	if (prev)
		put_prev_task(rq, prev);
	do {
		se = pick_next_entity(cfs_rq, nullptr);
		set_next_entity(cfs_rq, se);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	p = task_of(se);
done:
	// The most recently picked task heads the list that balancing walks.
	list_move(&p->se.group_node, &rq->cfs_tasks);
	return p;

idle:
	if (!rf)
		return nullptr;
	// PENDING(sched-balance): newly-idle balancing (load balancing); nothing is pulled.
	update_idle_rq_clock_pelt(rq);
	return nullptr;
}

static struct task_struct *__pick_next_task_fair(struct rq *rq) __must_hold(rq->lock)
{
	return pick_next_task_fair(rq, nullptr, nullptr);
}

static void set_next_task_fair(struct rq *rq, struct task_struct *p, bool)
{
	struct sched_entity *se = &p->se;
	if (task_on_rq_queued(p))
		list_move(&se->group_node, &rq->cfs_tasks);
	for_each_sched_entity(se)
		set_next_entity(cfs_rq_of(se), se);
}

static int balance_fair(struct rq *rq, struct task_struct *, struct rq_flags *) __must_hold(rq->lock)
{
	// PENDING(sched-balance): newly-idle balancing (load balancing).
	return rq->nr_running != 0;
}

/* ------------------------------------------------------------ preemption */

static void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	if (ideal_runtime > sysctl_sched_latency)
		ideal_runtime = sysctl_sched_latency;
	u64 delta_exec = curr->sum_exec_runtime - curr->prev_sum_exec_runtime;
	if (delta_exec > ideal_runtime) {
		resched_curr(rq_of(cfs_rq));
		// Buddies must not hand the CPU straight back to it.
		clear_buddies(cfs_rq, curr);
		return;
	}
	// A minimum slice first, so that switching never costs more than running.
	if (delta_exec < sysctl_sched_min_granularity)
		return;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	s64 delta = static_cast<s64>(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if (static_cast<u64>(delta) > ideal_runtime)
		resched_curr(rq_of(cfs_rq));
}

static void entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, curr, UPDATE_TG);
	update_cfs_group(curr);
	if (queued) {
		resched_curr(rq_of(cfs_rq));
		return;
	}
	// PENDING(sched-debug): the high-resolution tick (the HRTICK feature
	// switch, off by default), which would own preemption while armed.
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, curr);
}

static void task_tick_fair(struct rq *, struct task_struct *curr, int queued)
{
	struct sched_entity *se = &curr->se;
	for_each_sched_entity(se)
		entity_tick(cfs_rq_of(se), se, queued);
	// PENDING(sched-balance): the NUMA tick (NUMA balancing), the misfit
	// status (asymmetric CPU capacities, scheduling domains) and the
	// overutilised flag (root domains).
}

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	bool scale = cfs_rq->nr_running >= sched_nr_latency;

	if (unlikely(se == pse))
		return;
	if (test_tsk_need_resched(curr))
		return;
	// An idle-policy task gives way to any other; batch and idle wakers never preempt.
	if (unlikely(task_has_idle_policy(curr))) {
		if (!task_has_idle_policy(p))
			goto preempt;
		return;
	}
	if (unlikely(p->policy != SCHED_NORMAL) || !feat_wakeup_preemption)
		return;
	find_matching_se(&se, &pse);
	update_curr(cfs_rq_of(se));
	if (wakeup_preempt_entity(se, pse) == 1) {
		set_next_buddy(pse);
		goto preempt;
	}
	return;

preempt:
	resched_curr(rq);
	// The preempted task gets the CPU back soon after the waker.
	if (unlikely(!se->on_rq || curr == rq->idle))
		return;
	if (feat_last_buddy && scale && entity_is_task(se))
		set_last_buddy(se);
}

static void yield_task_fair(struct rq *rq) __must_hold(rq->lock)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = task_cfs_rq(curr);
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		rq->clock_update_flags |= RQCLK_SKIP_REQUESTED;
	}
	set_skip_buddy(se);
}

static bool yield_to_task_fair(struct rq *rq, struct task_struct *p) __must_hold(rq->lock)
{
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

/* ------------------------------------------------- fork, moves, changes */

static void task_fork_fair(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct rq *rq = this_rq();
	struct rq_flags rf;

	init_entity_runnable_average(se);
	// The tick takes this lock from its interrupt: keep interrupts off while holding it.
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	struct cfs_rq *cfs_rq = task_cfs_rq(p);
	struct sched_entity *curr = cfs_rq->curr;
	if (curr) {
		update_curr(cfs_rq);
		se->vruntime = curr->vruntime;
	}
	place_entity(cfs_rq, se, 1);
	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 v = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = v;
		resched_curr(rq);
	}
	// Relative until the first enqueue, which may be on another CPU.
	se->vruntime -= cfs_rq->min_vruntime;
	rq_unlock_irqrestore(rq, &rf);
}

/*
 * The previous CPU if it idles, else the waking CPU if it idles and is
 * allowed, else the previous one.
 * PENDING(sched-balance): the idle-sibling search and the domain walk (scheduling domains).
 */
static int select_task_rq_fair(struct task_struct *p, int prev_cpu, int)
{
	if (idle_cpu(prev_cpu))
		return prev_cpu;
	int this_cpu = smp_processor_id();
	if (cpumask_test_cpu(this_cpu, p->cpus_ptr) && idle_cpu(this_cpu))
		return this_cpu;
	return prev_cpu;
}

static void migrate_task_rq_fair(struct task_struct *p, int)
{
	// A waking task carries its lead over the old queue's floor.
	if (READ_ONCE(p->__state) == TSTATE_WAKING)
		p->se.vruntime -= task_cfs_rq(p)->min_vruntime;
	// A queued task moves under the old runqueue's lock: take its load out
	// now. Otherwise that lock is not held: leave the load for the old
	// queue to subtract at its next update.
	if (p->on_rq == ONRQ_MIGRATING)
		detach_entity_cfs_rq(&p->se);
	else
		remove_entity_load_avg(&p->se);
	// Unattached: the enqueue on the new CPU attaches it.
	p->se.avg.last_update_time = 0;
	// PENDING(sched-balance): the NUMA scan period (NUMA balancing).
	p->se.exec_start = 0;
}

static void rq_online_fair(struct rq *)
{
	update_sysctl();
}

static void rq_offline_fair(struct rq *)
{
	update_sysctl();
}

static void task_dead_fair(struct task_struct *p)
{
	remove_entity_load_avg(&p->se);
}

static bool vruntime_normalized(struct task_struct *p)
{
	if (p->on_rq || !p->se.sum_exec_runtime)
		return true;
	return READ_ONCE(p->__state) == TSTATE_WAKING;
}

static void detach_task_cfs_rq(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	if (!vruntime_normalized(p)) {
		place_entity(cfs_rq_of(se), se, 0);
		se->vruntime -= cfs_rq_of(se)->min_vruntime;
	}
	detach_entity_cfs_rq(se);
}

static void attach_task_cfs_rq(struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	attach_entity_cfs_rq(se);
	if (!vruntime_normalized(p))
		se->vruntime += cfs_rq_of(se)->min_vruntime;
}

static void switched_from_fair(struct rq *, struct task_struct *p)
{
	detach_task_cfs_rq(p);
}

static void switched_to_fair(struct rq *rq, struct task_struct *p) __must_hold(rq->lock)
{
	attach_task_cfs_rq(p);
	if (task_on_rq_queued(p)) {
		if (task_current(rq, p))
			resched_curr(rq);
		else
			check_preempt_curr(rq, p, 0);
	}
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio) __must_hold(rq->lock)
{
	if (!task_on_rq_queued(p) || rq->cfs.nr_running == 1)
		return;
	if (task_current(rq, p)) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

static unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	return static_cast<unsigned int>(sched_slice(cfs_rq_of(&task->se), &task->se) / (1000000000UL / HZ));
}

static void update_curr_fair(struct rq *rq)
{
	update_curr(cfs_rq_of(&rq->curr->se));
}

static void task_change_group_fair(struct task_struct *, int)
{
	// PENDING(sched-balance): task groups; every task stays in the root group.
}

extern "C" {

const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = __pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_next_task = set_next_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = task_dead_fair,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
	.task_change_group = task_change_group_fair,
	.balance = balance_fair,
	.find_lock_rq = nullptr,
};

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	cfs_rq->min_vruntime = 0;
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

void sched_init_granularity(void)
{
	update_sysctl();
}

void __init init_sched_fair_class(void)
{
	// PENDING(sched-balance): the scheduler softirq and idle balancing (load balancing).
	sched_init_granularity();
}

} // extern "C"
