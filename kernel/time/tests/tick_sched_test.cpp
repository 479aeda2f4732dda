/*
 * The tick's per-CPU state while every CPU keeps its periodic tick: the
 * switch-over notice is taken without leaving periodic mode, and the idle
 * statistics say that they are not kept.
 */
#include <tovek/cpumask.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/tick.h>

#include "../time_internal.h"

KTEST(tick_sched, clock_notice_is_taken_and_the_tick_stays_periodic)
{
	int cpu = static_cast<int>(smp_processor_id());
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	tick_clock_notify();
	EXPECT_TRUE(ts->check_clocks & 1);
	unsigned int other;
	for_each_possible_cpu(other)	// every CPU is told
		EXPECT_TRUE(tick_get_tick_sched(static_cast<int>(other))->check_clocks & 1);

	EXPECT_EQ(tick_check_oneshot_change(0), 0);
	EXPECT_FALSE(ts->check_clocks & 1);
	EXPECT_EQ(tick_get_device(cpu)->mode, TICKDEV_MODE_PERIODIC);
	EXPECT_EQ(ts->nohz_mode, NOHZ_MODE_INACTIVE);

	// The tick goes on.
	unsigned long j = jiffies;
	while (jiffies == j)
		cpu_relax();
	EXPECT_FALSE(tick_nohz_tick_stopped());
}

KTEST(tick_sched, idle_statistics_are_not_kept_without_tickless_mode)
{
	u64 last;
	EXPECT_EQ(tick_nohz_active, 0UL);
	EXPECT_EQ(get_cpu_idle_time_us(0, &last), ~0ULL);
	EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), ~0ULL);
}
