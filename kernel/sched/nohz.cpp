/*
 * What the tickless tick asks the scheduler: may a full-dynticks CPU run
 * without its tick, given the tasks its runqueue holds; which CPU should
 * take a new timer, and how a CPU without tick learns of one.
 */
#include <asm/smp.h>
#include <tovek/sched/isolation.h>
#include <tovek/sched/nohz.h>
#include <tovek/tick.h>
#include "sched.h"

/*
 * PENDING(context-tracking): the once-a-second remote tick of full-dynticks CPUs
 * (sched_tick_offload_init, sched_tick_remote), with the CPU hot-plug
 * callbacks that start and stop it.
 */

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
	// PENDING(sched-balance): a lone fair task limited by CFS bandwidth keeps the tick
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

/*
 * A CPU whose tick may be stopped got a timer earlier than the one it
 * sleeps for: make it look at its timers again.
 */
extern "C" void wake_up_nohz_cpu(int cpu)
{
	if (!cpu_online(static_cast<unsigned int>(cpu)))
		return;
	int this_cpu = static_cast<int>(smp_processor_id());
	if (tick_nohz_full_cpu(cpu)) {
		// Its interrupt exit re-evaluates the tick.
		if (cpu != this_cpu || tick_nohz_tick_stopped())
			tick_nohz_full_kick_cpu(cpu);
		return;
	}
	if (cpu == this_cpu)
		return;
	// The idle loop leaves its wait for the flag and stops the tick anew.
	set_tsk_thread_flag(cpu_rq(cpu)->idle, TF_NEED_RESCHED);
	arch_smp_send_reschedule(cpu);
}

/*
 * The CPU a new timer should go to: this one while it is busy, else a
 * busy timer housekeeper, so that idle CPUs stay asleep.
 * PENDING(sched-balance): the walk over the scheduling domains (topology); without them
 * the housekeepers are taken in CPU order.
 */
extern "C" int get_nohz_timer_target(void)
{
	int cpu = static_cast<int>(smp_processor_id());
	const struct cpumask *housekeepers = housekeeping_cpumask(HK_FLAG_TIMER);
	bool housekeeper = cpumask_test_cpu(static_cast<unsigned int>(cpu), housekeepers);
	if (housekeeper && !idle_cpu(cpu))
		return cpu;
	unsigned int i;
	for_each_cpu_and(i, housekeepers, cpu_online_mask) {
		if (static_cast<int>(i) != cpu && !idle_cpu(static_cast<int>(i)))
			return static_cast<int>(i);
	}
	if (housekeeper)
		return cpu;
	return static_cast<int>(cpumask_any(housekeepers));
}
