/*
 * Sleepable RCU: readers of one domain may sleep inside their section;
 * synchronize_srcu waits only for the readers of its own domain.
 * PENDING(srcu): SRCU grace periods (per-CPU counters in two ranks, callbacks).
 * Until then a domain counts its readers, and a grace period is a moment
 * when the count is 0: every reader inside when the wait began has left
 * by then. An updater sleeps until that moment, for up to a second;
 * longer (a caller waiting from inside its own domain's section waits
 * for ever) is reported, and the wait ends.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/bug.h>

struct srcu_struct {
	atomic_t readers;
};

static inline int init_srcu_struct(struct srcu_struct *ssp)
{
	atomic_set(&ssp->readers, 0);
	return 0;
}

/* The count is raised before the section's reads and dropped after them. */
static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	atomic_inc(&ssp->readers);
	smp_mb__after_atomic();
	return 0;
}

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	(void)idx;
	smp_mb__before_atomic();
	atomic_dec(&ssp->readers);
}

extern "C" void synchronize_srcu(struct srcu_struct *ssp);
