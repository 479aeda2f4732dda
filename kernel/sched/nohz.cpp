/*
 * What the tickless tick asks the scheduler: may a full-dynticks CPU run
 * without its tick, given the tasks its runqueue holds.
 */
#include <tovek/tick.h>
#include "sched.h"

extern "C" bool sched_can_stop_tick(struct rq *rq)
{
	// Deadline tasks are enforced by the tick.
	if (rq->dl.dl_nr_running)
		return false;
	// Round-robin tasks need it to slice among themselves, unless there is one.
	if (rq->rt.rr_nr_running)
		return rq->rt.rr_nr_running == 1;
	// FIFO tasks run until they yield: lower classes wait regardless.
	if (rq->rt.rt_nr_running - rq->rt.rr_nr_running)
		return true;
	// Fair tasks share the CPU by the tick's preemption checks.
	if (rq->nr_running > 1)
		return false;
	// PENDING: a lone fair task limited by CFS bandwidth keeps the tick
	// (task groups); no queue is ever limited yet.
	return true;
}

/*
 * A full-dynticks CPU's task count changed: keep or release the tick on
 * the scheduler's account. Other CPUs tick anyway.
 */
extern "C" void sched_update_tick_dependency(struct rq *rq)
{
	int cpu = cpu_of(rq);
	if (!tick_nohz_full_cpu(cpu))
		return;
	if (sched_can_stop_tick(rq))
		tick_nohz_dep_clear_cpu(cpu, TICK_DEP_BIT_SCHED);
	else
		tick_nohz_dep_set_cpu(cpu, TICK_DEP_BIT_SCHED);
}
