/*
 * Sleepable RCU: readers of one domain may sleep inside their section;
 * synchronize_srcu waits only for the readers of its own domain.
 * PENDING: sleeping SRCU grace periods with the scheduler. Until then a
 * domain only counts its readers: correct because only the boot CPU runs
 * and nothing sleeps or preempts, so no reader can be inside a section
 * while an updater runs outside one, and a grace period has always
 * passed. A caller waiting from inside its own domain's section would
 * wait for ever in the real thing; that is reported.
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

static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	atomic_inc(&ssp->readers);
	return 0;
}

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	(void)idx;
	atomic_dec(&ssp->readers);
}

static inline void synchronize_srcu(struct srcu_struct *ssp)
{
	WARN_ON_ONCE(atomic_read(&ssp->readers));
	smp_mb();
}
