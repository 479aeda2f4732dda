/*
 * The global load average. Each CPU folds the change of its active count
 * (runnable plus uninterruptible) into one global sum at its own sample
 * time; CPUs whose tick is stopped fold into one of two buckets instead,
 * chosen by which side of the sample point the fold lands. Ten ticks
 * after the sample point, when every ticking CPU has folded, the
 * timekeeping CPU takes the sum into the three averages and catches up
 * the windows it missed while every CPU slept.
 */
#include <tovek/jiffies.h>
#include <tovek/sched/loadavg.h>
#include "loadavg_internal.h"
#include "sched.h"

extern "C" {
atomic_long_t calc_load_tasks;
unsigned long calc_load_update;
int calc_load_idx;
atomic_long_t calc_load_nohz[2];
unsigned long avenrun[3];
}

/* Every ticking CPU folds within this many ticks of the sample point. */
static constexpr unsigned long fold_slack = 10;

static const struct calc_load_state global_load = {
	calc_load_tasks, calc_load_update, calc_load_idx, calc_load_nohz, avenrun,
};

/* x^n in fixed point with frac_bits fraction bits, each product rounded. */
static unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;
	while (n) {
		if (n & 1) {
			result *= x;
			result += 1UL << (frac_bits - 1);
			result >>= frac_bits;
		}
		n >>= 1;
		if (!n)
			break;
		x *= x;
		x += 1UL << (frac_bits - 1);
		x >>= frac_bits;
	}
	return result;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

static unsigned long scaled_active(const struct calc_load_state &s)
{
	long active = atomic_long_read(&s.tasks);
	return active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
}

/* The sleeping CPUs folded into the window that just closed. */
static long calc_load_nohz_read(const struct calc_load_state &s)
{
	int idx = READ_ONCE(s.idx) & 1;
	if (atomic_long_read(&s.nohz[idx]))
		return atomic_long_xchg(&s.nohz[idx], 0);
	return 0;
}

/* Every CPU slept through whole windows: decay the averages for all of them at once. */
static void calc_global_nohz(const struct calc_load_state &s, unsigned long now)
{
	unsigned long sample_window = READ_ONCE(s.update);
	if (time_before(now, sample_window + fold_slack))
		return;
	unsigned long n = 1 + (now - sample_window - fold_slack) / LOAD_FREQ;
	unsigned long active = scaled_active(s);
	s.loads[0] = calc_load_n(s.loads[0], EXP_1, active, static_cast<unsigned int>(n));
	s.loads[1] = calc_load_n(s.loads[1], EXP_5, active, static_cast<unsigned int>(n));
	s.loads[2] = calc_load_n(s.loads[2], EXP_15, active, static_cast<unsigned int>(n));
	WRITE_ONCE(s.update, sample_window + n * LOAD_FREQ);
}

void calc_global_load_in(const struct calc_load_state &s, unsigned long now)
{
	unsigned long sample_window = READ_ONCE(s.update);
	if (time_before(now, sample_window + fold_slack))
		return;
	long delta = calc_load_nohz_read(s);
	if (delta)
		atomic_long_add(delta, &s.tasks);
	unsigned long active = scaled_active(s);
	s.loads[0] = calc_load(s.loads[0], EXP_1, active);
	s.loads[1] = calc_load(s.loads[1], EXP_5, active);
	s.loads[2] = calc_load(s.loads[2], EXP_15, active);
	WRITE_ONCE(s.update, sample_window + LOAD_FREQ);
	calc_global_nohz(s, now);
	// CPUs that read the new sample time must also see the bucket switch.
	smp_wmb();
	WRITE_ONCE(s.idx, s.idx + 1);
}

void calc_global_load_tick_in(const struct calc_load_state &s, struct rq *rq, unsigned long now)
{
	if (time_before(now, rq->calc_load_update))
		return;
	long delta = calc_load_fold_active(rq, 0);
	if (delta)
		atomic_long_add(delta, &s.tasks);
	rq->calc_load_update += LOAD_FREQ;
}

void calc_load_nohz_fold_in(const struct calc_load_state &s, struct rq *rq, unsigned long now)
{
	long delta = calc_load_fold_active(rq, 0);
	if (!delta)
		return;
	// A fold after the sample point belongs to the next window's bucket:
	// the closing window may already have been read.
	int idx = READ_ONCE(s.idx);
	smp_rmb();
	if (!time_before(now, READ_ONCE(s.update)))
		idx++;
	atomic_long_add(delta, &s.nohz[idx & 1]);
}

void calc_load_nohz_stop_in(const struct calc_load_state &s, struct rq *rq, unsigned long now)
{
	rq->calc_load_update = READ_ONCE(s.update);
	if (time_before(now, rq->calc_load_update))
		return;
	// Already counted through the bucket for this window.
	if (time_before(now, rq->calc_load_update + fold_slack))
		rq->calc_load_update += LOAD_FREQ;
}

extern "C" {

/*
 * The tick and the tick's stop fold their own CPU's counts without its
 * runqueue lock: a wake-up or sleep in flight is off by one at most, and
 * the next fold takes it.
 */
long calc_load_fold_active(struct rq *rq, long adjust)
{
	long active = static_cast<long>(racy_read(rq->nr_running)) - adjust +
		      static_cast<long>(racy_read(rq->nr_uninterruptible));
	long delta = 0;
	if (active != rq->calc_load_active) {
		delta = active - rq->calc_load_active;
		rq->calc_load_active = active;
	}
	return delta;
}

void calc_global_load(void)
{
	calc_global_load_in(global_load, jiffies);
}

void calc_global_load_tick(struct rq *rq)
{
	calc_global_load_tick_in(global_load, rq, jiffies);
}

void calc_load_nohz_start(void)
{
	calc_load_nohz_fold_in(global_load, this_rq(), jiffies);
}

void calc_load_nohz_remote(struct rq *rq)
{
	calc_load_nohz_fold_in(global_load, rq, jiffies);
}

void calc_load_nohz_stop(void)
{
	calc_load_nohz_stop_in(global_load, this_rq(), jiffies);
}

void calc_load_migrate(struct rq *rq)
{
	// The dying CPU's stopper is still running: it does not count.
	long delta = calc_load_fold_active(rq, 1);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
}

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

} // extern "C"
