/*
 * The load-average state as one set of references, so that the steps run
 * on the global state in the kernel and on a private copy in the tests,
 * which cannot stop the timekeeping CPU from stepping the real one.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/sched/loadavg.h>

struct rq;

struct calc_load_state {
	atomic_long_t &tasks;       // active tasks, summed from the CPUs' deltas
	unsigned long &update;      // jiffies at which the next sample is due
	int &idx;                   // which nohz bucket is current
	atomic_long_t (&nohz)[2];   // deltas of CPUs without tick, around the sample point
	unsigned long (&loads)[3];  // the 1, 5 and 15 minute averages
};

/* The global step at jiffies now. */
void calc_global_load_in(const struct calc_load_state &s, unsigned long now);
/* A CPU's fold at its sample time. */
void calc_global_load_tick_in(const struct calc_load_state &s, struct rq *rq, unsigned long now);
/* A CPU without tick folds into the bucket of the window in force at now. */
void calc_load_nohz_fold_in(const struct calc_load_state &s, struct rq *rq, unsigned long now);
/* A CPU whose tick restarts takes up the sample time again. */
void calc_load_nohz_stop_in(const struct calc_load_state &s, struct rq *rq, unsigned long now);
