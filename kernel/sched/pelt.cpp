/*
 * The load-tracking signals. Every signal is a sum of 1024-unit periods,
 * each weighted by y^n for the period n periods ago (y^32 = 1/2), plus
 * the unfinished current period; its average is the sum divided by the
 * sum a signal that always ran would have. Sums are advanced only when
 * asked, in closed form: a span crossing many periods costs one table
 * look-up and a shift, not a loop.
 */
#include "pelt.h"

extern "C" {

const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a,
	0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
	0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85,
	0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
	0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4,
	0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
	0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a,
	0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

u64 pelt_decay(u64 val, u64 n)
{
	if (unlikely(n > LOAD_AVG_MAX_N))
		return 0;
	// Whole half-lives are shifts; only the rest needs the table.
	if (unlikely(n >= LOAD_AVG_PERIOD)) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	return static_cast<u64>((static_cast<unsigned __int128>(val) * runnable_avg_yN_inv[n]) >> 32);
}

/*
 * The rest of the old period (d1) decayed by all the periods crossed,
 * the full periods in between, and the new period's start (d3) as it is.
 * The full periods are 1024 * (y + ... + y^(periods-1)): the maximum sum
 * less what is older than them, less the newest period's 1024.
 */
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = static_cast<u32>(pelt_decay(d1, periods));
	u32 c2 = LOAD_AVG_MAX - static_cast<u32>(pelt_decay(LOAD_AVG_MAX, periods)) - 1024;
	return c1 + c2 + d3;
}

int pelt_accumulate(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	s64 sdelta = static_cast<s64>(now - sa->last_update_time);
	// A clock that went backwards: start again from now, counting nothing.
	if (sdelta < 0) {
		sa->last_update_time = now;
		return 0;
	}
	u64 delta = static_cast<u64>(sdelta) >> 10;
	if (!delta)
		return 0;
	// What is below a unit stays for the next update.
	sa->last_update_time += delta << 10;

	// Not runnable means neither runnable nor running, whatever the caller says.
	if (!load)
		runnable = running = 0;

	u64 contrib = delta;
	delta += sa->period_contrib;
	u64 periods = delta / 1024;
	if (periods) {
		sa->load_sum = pelt_decay(sa->load_sum, periods);
		sa->runnable_sum = pelt_decay(sa->runnable_sum, periods);
		sa->util_sum = static_cast<u32>(pelt_decay(sa->util_sum, periods));
		delta %= 1024;
		if (load)
			contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, static_cast<u32>(delta));
	}
	sa->period_contrib = static_cast<u32>(delta);

	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_sum += (runnable * contrib) << SCHED_CAPACITY_SHIFT;
	if (running)
		sa->util_sum += static_cast<u32>(contrib << SCHED_CAPACITY_SHIFT);
	return periods != 0;
}

void pelt_average(struct sched_avg *sa, unsigned long load)
{
	u32 divider = get_pelt_divider(sa);
	sa->load_avg = static_cast<unsigned long>(load * sa->load_sum / divider);
	sa->runnable_avg = static_cast<unsigned long>(sa->runnable_sum / divider);
	WRITE_ONCE(sa->util_avg, static_cast<unsigned long>(sa->util_sum / divider));
}

} // extern "C"

/* Advances sa to now and, when a period ended, recomputes its averages: 1 then. */
static int pelt_update(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running,
		       unsigned long factor)
{
	if (!pelt_accumulate(now, sa, load, runnable, running))
		return 0;
	pelt_average(sa, factor);
	return 1;
}

/* Tasks are runnable or not; a group entity counts its runnable tasks. */
static inline unsigned long se_runnable(const struct sched_entity *se)
{
	return entity_is_task(se) ? !!se->on_rq : se->runnable_weight;
}

/* util_avg moved: the next sleep may take a new estimate. */
static inline void se_util_changed(struct sched_entity *se)
{
	if (!entity_is_task(se))
		return;
	WRITE_ONCE(se->avg.util_est.enqueued, se->avg.util_est.enqueued & ~UTIL_AVG_UNCHANGED);
}

extern "C" {

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	return pelt_update(now, &se->avg, 0, 0, 0, se_weight(se));
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (!pelt_update(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se, se_weight(se)))
		return 0;
	se_util_changed(se);
	return 1;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	return pelt_update(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight), cfs_rq->h_nr_running,
			   cfs_rq->curr != nullptr, 1);
}

/* A class signal of the whole runqueue: running, runnable and load are one. */
static int update_class_avg(u64 now, struct sched_avg *sa, int running)
{
	return pelt_update(now, sa, running, running, running, 1);
}

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	return update_class_avg(now, &rq->avg_rt, running);
}

int update_dl_rq_load_avg(u64 now, struct rq *rq, int running)
{
	return update_class_avg(now, &rq->avg_dl, running);
}

/*
 * running ns of interrupt time that ended at the runqueue clock: the
 * signal idles up to its start and runs from there, scaled like the
 * load-tracking clock so that it measures work.
 */
int update_irq_load_avg(struct rq *rq, u64 running)
{
	int cpu = cpu_of(rq);
	running = cap_scale(running, arch_scale_freq_capacity(cpu));
	running = cap_scale(running, arch_scale_cpu_capacity(cpu));

	int ret = pelt_accumulate(rq->clock - running, &rq->avg_irq, 0, 0, 0);
	ret += pelt_accumulate(rq->clock, &rq->avg_irq, 1, 1, 1);
	if (ret) {
		pelt_average(&rq->avg_irq, 1);
		return 1;
	}
	return 0;
}

} // extern "C"
