/*
 * The architected timer as the boot CPU's tick: the counter width and
 * event-stream divider it derives from a rate, the device it installed,
 * and the tick it drives: jiffies follow the counter, and a sleeping
 * task is woken by its timer.
 */
#include <asm/sysreg.h>
#include <tovek/clocksource/arm_arch_timer.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/hrtimer.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include <tovek/timer.h>

#include "../../../kernel/sched/tests/ktask.h"
#include "../../../kernel/time/tick_internal.h"

namespace {
const struct rate_case {
	const char *name;
	u64 rate;
	int width;
	unsigned int evtstrm;
} rate_cases[] = {
	{ "1 GHz", 1000000000ULL, 61, 15 },
	{ "62.5 MHz", 62500000ULL, 57, 13 },
	{ "25 MHz", 25000000ULL, 56, 11 },
	{ "100 MHz", 100000000ULL, 57, 13 },
	{ "19.2 MHz", 19200000ULL, 56, 11 },
	{ "5 kHz", 5000ULL, 56, 0 },
};

/* Waits for the tick and returns jiffies as it left them. */
unsigned long next_tick(void)
{
	unsigned long j = jiffies;
	while (jiffies == j)
		cpu_relax();
	return jiffies;
}

struct tick_device *boot_tick(void)
{
	return tick_get_device(static_cast<int>(smp_processor_id()));
}
} // namespace

KTEST_TABLE(arch_timer, width_and_event_stream_from_rate, rate_cases, c)
{
	EXPECT_EQ(arch_counter_get_width(c.rate), c.width);
	EXPECT_EQ(arch_timer_evtstrm_divider(c.rate), c.evtstrm);
}

KTEST(arch_timer, is_the_boot_cpus_tick_device)
{
	struct clock_event_device *dev = boot_tick()->evtdev;
	ASSERT_TRUE(dev != nullptr);
	EXPECT_STREQ(dev->name, "arch_sys_timer");
	EXPECT_EQ(dev->rating, 450);
	EXPECT_TRUE(dev->features & CLOCK_EVT_CAP_ONESHOT);
	next_tick();	// the first tick after the clocksource switch makes the hand-over
	// The counter allows high resolution: the periodic tick handed the
	// one-shot comparator over to the hrtimers (or the tickless tick).
	EXPECT_EQ(boot_tick()->mode, TICKDEV_MODE_ONESHOT);
	EXPECT_TRUE(clockevent_state_oneshot(dev));
	if (this_cpu_ptr(&hrtimer_bases)->hres_active)
		EXPECT_TRUE(dev->event_handler == hrtimer_interrupt);
	EXPECT_EQ(arch_timer_get_rate(), static_cast<u32>(read_sysreg(cntfrq_el0)));
	EXPECT_EQ(tick_do_timer_cpu, static_cast<int>(smp_processor_id()));

	char buf[64];
	EXPECT_EQ(clockevents_current_device_show(static_cast<int>(smp_processor_id()), buf), 15);
	EXPECT_STREQ(buf, "arch_sys_timer\n");
	// The only device of the CPU cannot be unbound.
	EXPECT_EQ(clockevents_unbind_store(static_cast<int>(smp_processor_id()), "arch_sys_timer\n", 15), -EBUSY);
	EXPECT_TRUE(boot_tick()->evtdev == dev);
}

KTEST(arch_timer, jiffies_follow_the_counter_at_hz)
{
	// 2 s measured on the counter: 200 ticks, give or take the one in
	// flight (and the ticks of any time the emulated CPU overran by).
	// Both ends are taken just after a tick, when any late ticks have
	// been caught up; a start tick that itself came late (the host held
	// the CPU) skews the count by one more.
	ktest_timed(t, 3, [&](struct ktest *t) {
		unsigned long j0 = next_tick();
		u64 c0 = sched_clock();
		mdelay(2000);
		unsigned long j1 = next_tick();
		u64 ns = sched_clock() - c0;
		long ticks = static_cast<long>(j1 - j0);
		long expected = static_cast<long>(ns / TICK_NSEC);
		EXPECT_GE(ns, 2000000000ULL);
		EXPECT_GE(ticks, expected - 1);
		EXPECT_LE(ticks, expected + 1);
	});
}

namespace {
struct sleeper {
	unsigned int ms;
	unsigned long jiffies_slept;
	u64 ns_slept;
	long left;
};

void sleep_fn(void *arg)
{
	struct sleeper *s = static_cast<struct sleeper *>(arg);
	unsigned long j0 = jiffies;
	u64 c0 = sched_clock();
	msleep(s->ms);
	s->ns_slept = sched_clock() - c0;
	s->jiffies_slept = jiffies - j0;
	// A timed sleep nobody interrupts runs to its end.
	set_current_state(TSTATE_UNINTERRUPTIBLE);
	s->left = schedule_timeout(3);
}
} // namespace

KTEST(arch_timer, msleep_is_woken_by_its_timer)
{
	ktest_timed(t, 3, [&](struct ktest *t) {
		struct sleeper s = { 100, 0, 0, -1 };
		struct task_struct *p = ktask_create(sleep_fn, &s, "msleep-test", 0);
		ASSERT_TRUE(p != nullptr);
		ktask_start(p);
		ASSERT_TRUE(ktask_wait_dead(p, 3000));
		ktask_free(p);
		// 100 ms is 10 jiffies, one more so that the sleep is never short.
		EXPECT_GE(s.jiffies_slept, 11UL);
		EXPECT_LE(s.jiffies_slept, 40UL);	// late only by what an emulated CPU can stall
		EXPECT_GE(s.ns_slept, 100000000ULL);
		EXPECT_EQ(s.left, 0L);
	});
}
