/*
 * The local clock on epoch records of the test's own, read through
 * counters the test sets by hand: the registration message, the rule
 * that a slower counter never replaces a faster one, and continuity
 * across a change of counter. Then the system's own clock and the vDSO
 * time records the timekeeper publishes.
 */
#include <asm/irqflags.h>
#include <tovek/delay.h>
#include <tovek/hrtimer.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>
#include <tovek/timekeeping.h>
#include <uapi/tovek/time.h>
#include <vdso/datapage.h>

#include "../sched_clock_internal.h"
#include "../time_internal.h"

namespace {
u64 counter_a, counter_b;
u64 read_a(void) { return counter_a; }
u64 read_b(void) { return counter_b; }
u64 read_zero(void) { return 0; }

/* A record as the system's starts: no counter, every read gives 0. */
struct clock_data fresh_clock(void)
{
	struct clock_data c = {};
	c.read_data[0].read_sched_clock = read_zero;
	c.read_data[0].mult = NSEC_PER_SEC / HZ;
	c.actual_read_sched_clock = read_zero;
	return c;
}

const struct msg_case {
	const char *name;
	int bits;
	unsigned long rate;
	const char *line;
} msg_cases[] = {
	{ "25 MHz", 56, 25000000, "sched_clock: 56 bits at 25MHz, resolution 40ns, wraps every " },
	{ "62.5 MHz rounds to 63", 57, 62500000, "sched_clock: 57 bits at 63MHz, resolution 16ns, wraps every " },
	{ "32768 Hz in kHz", 32, 32768, "sched_clock: 32 bits at 33kHz, resolution 30517ns, wraps every " },
	{ "100 Hz in Hz", 64, 100, "sched_clock: 64 bits at 100 Hz, resolution 10000000ns, wraps every " },
};
} // namespace

KTEST_TABLE(sched_clock, registration_reports_rate_and_resolution, msg_cases, c)
{
	struct clock_data cd = fresh_clock();
	unsigned long flags;
	local_irq_save(flags);
	ktest_capture_start();
	sched_clock_register_on(&cd, read_a, c.bits, c.rate);
	const char *log = ktest_capture_stop();
	local_irq_restore(flags);
	EXPECT_TRUE(strstr(log, c.line) != nullptr);
	EXPECT_EQ(cd.rate, c.rate);
	EXPECT_LT(0, cd.wrap_kt);
}

KTEST(sched_clock, slower_counter_is_ignored_and_switches_are_seamless)
{
	struct clock_data cd = fresh_clock();
	unsigned long flags;
	local_irq_save(flags);
	ktest_capture_start();
	EXPECT_EQ(sched_clock_read_data(&cd), 0ULL);	// nothing registered yet

	counter_a = 1000;
	sched_clock_register_on(&cd, read_a, 56, 1000000);	// 1 MHz: 1 us a tick
	counter_a += 5000;
	EXPECT_EQ(sched_clock_read_data(&cd), 5000000ULL);

	// A slower counter changes nothing.
	sched_clock_register_on(&cd, read_b, 32, 32768);
	EXPECT_EQ(cd.rate, 1000000UL);
	EXPECT_TRUE(cd.actual_read_sched_clock == read_a);

	// A faster one continues from the time reached, without a jump.
	counter_b = 77777;
	sched_clock_register_on(&cd, read_b, 56, 10000000);
	EXPECT_EQ(sched_clock_read_data(&cd), 5000000ULL);
	counter_b += 10;
	EXPECT_EQ(sched_clock_read_data(&cd), 5001000ULL);
	// The counter's mask keeps a wrap from going backwards.
	ktest_capture_stop();
	local_irq_restore(flags);
}

namespace {

/* Both clocks at one moment; spread is how long the reading took, which a stalled host stretches. */
struct clock_pair {
	u64 sched;
	s64 mono, spread;
};

struct clock_pair read_clock_pair(void)
{
	unsigned long flags;
	local_irq_save(flags);
	s64 before = ktime_get();
	u64 t = sched_clock();
	s64 after = ktime_get();
	local_irq_restore(flags);
	return { t, before, after - before };
}

} // namespace

KTEST(sched_clock, system_clock_runs_at_the_counter_rate)
{
	struct clock_pair a = read_clock_pair();
	mdelay(20);
	struct clock_pair b = read_clock_pair();
	u64 dt = b.sched - a.sched;
	u64 dk = static_cast<u64>(b.mono - a.mono);
	EXPECT_GE(dt, 20000000ULL);
	u64 slack = 1000000ULL + static_cast<u64>(a.spread + b.spread);
	EXPECT_LT(dt > dk ? dt - dk : dk - dt, slack);
}

KTEST(vdso_data, records_after_an_update)
{
	ktest_timed(t, 3, [&](struct ktest *t) {
		unsigned long j = jiffies;
		while (jiffies == j)	// the tick's timekeeping update
			cpu_relax();
		struct vdso_data *vd = vdso_time_data;
		unsigned long flags;
		local_irq_save(flags);
		EXPECT_EQ(vd[CS_HRES_COARSE].seq % 2, 0U);
		EXPECT_EQ(vd[CS_RAW].seq % 2, 0U);
		EXPECT_EQ(vd[CS_HRES_COARSE].clock_mode, static_cast<s32>(VDSO_CLOCKMODE_ARCHTIMER));
		EXPECT_EQ(vd[CS_HRES_COARSE].mask, 0x00ffffffffffffffULL);
		EXPECT_EQ(vd[CS_RAW].mask, 0x00ffffffffffffffULL);
		EXPECT_EQ(vd[CS_HRES_COARSE].mult, curr_clocksource->mult);
		EXPECT_EQ(vd[CS_HRES_COARSE].shift, curr_clocksource->shift);
		EXPECT_EQ(vd[CS_HRES_COARSE].hrtimer_res, hrtimer_resolution);

		// The coarse bases are the last update: within a few ticks of now.
		struct timespec64 real, mono;
		ktime_get_real_ts64(&real);
		ktime_get_ts64(&mono);
		u64 real_ns = static_cast<u64>(real.tv_sec) * NSEC_PER_SEC + static_cast<u64>(real.tv_nsec);
		const struct vdso_timestamp &rc = vd[CS_HRES_COARSE].basetime[CLOCK_REALTIME_COARSE];
		u64 rc_ns = rc.sec * NSEC_PER_SEC + rc.nsec;
		EXPECT_LE(rc_ns, real_ns);
		EXPECT_LT(real_ns - rc_ns, static_cast<u64>(5 * TICK_NSEC));
		const struct vdso_timestamp &mc = vd[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC_COARSE];
		EXPECT_LT(mc.nsec, static_cast<u64>(NSEC_PER_SEC));
		EXPECT_LE(mc.sec, static_cast<u64>(mono.tv_sec));
		// The high-resolution bases keep shifted nanoseconds.
		const struct vdso_timestamp &m = vd[CS_HRES_COARSE].basetime[CLOCK_MONOTONIC];
		EXPECT_EQ(m.sec, mc.sec + ((m.nsec >> vd[0].shift) < mc.nsec ? 1 : 0));

		// Another writer's bracket shows as an odd count.
		local_irq_restore(flags);
		unsigned long f = vdso_update_begin();
		u32 odd = READ_ONCE(vd[CS_HRES_COARSE].seq);
		vdso_update_end(f);
		EXPECT_EQ(odd % 2, 1U);
		EXPECT_EQ(vd[CS_HRES_COARSE].seq % 2, 0U);
	});
}
