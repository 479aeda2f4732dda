/*
 * The tick's per-CPU scheduling state: the notices that a CPU may now
 * switch its tick device to one-shot mode, and the idle statistics.
 * PENDING: the sched timer (the tick as an hrtimer or a bare one-shot
 * event), stopping the tick in idle and full dynticks, and the jiffies
 * catch-up that goes with them. Until they exist every CPU keeps its
 * periodic tick, so no CPU is ever tickless and the idle statistics
 * report that they are not kept.
 */
#include <asm/bitops.h>
#include <tovek/cpumask.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>
#include <tovek/tick.h>

#include "tick_internal.h"

/* PENDING: per-CPU areas; until they exist the state is an array by CPU number. */
static struct tick_sched tick_cpu_sched[NR_CPUS];

extern "C" {

struct tick_sched *tick_get_tick_sched(int cpu)
{
	return &tick_cpu_sched[cpu];
}

/* A new clocksource may allow high resolution: every CPU looks again on its next tick. */
void tick_clock_notify(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &tick_cpu_sched[cpu].check_clocks);
}

/* A one-shot capable tick device arrived on this CPU. */
void tick_oneshot_notify(void)
{
	set_bit(0, &tick_cpu_sched[smp_processor_id()].check_clocks);
}

/*
 * Polled from every periodic tick. The notice is taken, but without the
 * sched timer nothing would run the tick once the device left periodic
 * mode, so the CPU stays periodic (0: no switch to high resolution).
 */
int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = &tick_cpu_sched[smp_processor_id()];
	test_and_clear_bit(0, &ts->check_clocks);
	return 0;
}

int tick_nohz_tick_stopped(void)
{
	return tick_cpu_sched[smp_processor_id()].tick_stopped;
}

int tick_nohz_tick_stopped_cpu(int cpu)
{
	return tick_cpu_sched[cpu].tick_stopped;
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu)
{
	return tick_cpu_sched[cpu].idle_calls;
}

/* All ones until some CPU has been tickless: the statistics are kept only then. */
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	if (!tick_nohz_active)
		return ~0ULL;
	return static_cast<u64>(tick_cpu_sched[cpu].idle_sleeptime) / 1000;
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	if (!tick_nohz_active)
		return ~0ULL;
	return static_cast<u64>(tick_cpu_sched[cpu].iowait_sleeptime) / 1000;
}

unsigned long tick_nohz_active;

} // extern "C"
