/* The per-task and per-group CPU-time timers: one queue per clock (profiling, virtual, scheduler time). */
#pragma once

#include <tovek/timerqueue.h>
#include <tovek/types.h>

#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3

struct posix_cputimer_base {
	u64 nextevt;
	struct timerqueue_head tqhead;
};

struct posix_cputimers {
	struct posix_cputimer_base bases[CPUCLOCK_MAX];
	unsigned int timers_active;
	unsigned int expiry_active;
};

/* No timer armed: every base's next expiry is "never". */
static inline void posix_cputimers_init(struct posix_cputimers *pct)
{
	for (auto &base : pct->bases) {
		base.nextevt = ~0ULL;
		timerqueue_init_head(&base.tqhead);
	}
	pct->timers_active = 0;
	pct->expiry_active = 0;
}

/* A new group's timers: none armed, but a finite CPU limit (seconds) expires like one. */
static inline void posix_cputimers_group_init(struct posix_cputimers *pct, u64 cpu_limit)
{
	posix_cputimers_init(pct);
	if (cpu_limit != ~0ULL) {
		pct->bases[CPUCLOCK_PROF].nextevt = cpu_limit * 1000000000ULL;
		pct->timers_active = 1;
	}
}
