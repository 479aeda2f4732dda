/*
 * Clock event devices on fake devices of the test's own, never installed
 * as anyone's tick device: conversions, states, programming with the
 * bounded retry, the choice between two devices, and unbinding.
 */
#include <tovek/clockchips.h>
#include <tovek/clocksource.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>

#include "../tick_internal.h"

namespace {

struct fake_dev {
	struct clock_event_device ced;
	unsigned int programs;
	unsigned long last_ticks;
	int result;
	unsigned int periodic_calls;
};

int fake_next_event(unsigned long ticks, struct clock_event_device *ced)
{
	struct fake_dev *f = container_of(ced, struct fake_dev, ced);
	f->programs++;
	f->last_ticks = ticks;
	return f->result;
}

int fake_periodic(struct clock_event_device *ced)
{
	container_of(ced, struct fake_dev, ced)->periodic_calls++;
	return 0;
}

/* A one-shot device at freq Hz, configured but not registered, in one-shot state. */
void fake_init(struct fake_dev *f, u32 freq, unsigned int features = CLOCK_EVT_CAP_ONESHOT,
	       unsigned long max_ticks = 0xffffffffUL)
{
	*f = {};
	f->ced.name = "test_evt";
	f->ced.features = features;
	f->ced.rating = 100;
	f->ced.irq = -1;
	f->ced.set_next_event = fake_next_event;
	f->ced.set_state_periodic = fake_periodic;
	f->ced.cpumask = cpumask_of(0);
	f->ced.min_delta_ticks = 0xf;
	f->ced.max_delta_ticks = max_ticks;
	clockevents_config(&f->ced, freq);
	clockevents_switch_state(&f->ced, CLOCK_EVT_STATE_ONESHOT);
}

} // namespace

KTEST(clockevents, failing_device_with_force_gives_up_after_ten_tries)
{
	ktest_timed(t, 3, [&](struct ktest *t) {
		struct fake_dev f;
		fake_init(&f, 1000000);
		f.result = -ETIME;
		ktime_t now = ktime_get();
		EXPECT_EQ(clockevents_program_event(&f.ced, now, true), -ETIME);
		EXPECT_EQ(f.programs, 10U);
		EXPECT_EQ(f.ced.retries, 10UL);
		// The last attempt was ten minimum deltas ahead, the delta grows linearly.
		s64 ahead = f.ced.next_event - now;
		EXPECT_GE(ahead, static_cast<s64>(10 * f.ced.min_delta_ns));
		EXPECT_LT(ahead, static_cast<s64>(10 * f.ced.min_delta_ns + 50000000));
		EXPECT_EQ(f.last_ticks, (10 * f.ced.min_delta_ns * f.ced.mult) >> f.ced.shift);
	});
}

KTEST(clockevents, past_event_without_force_is_refused)
{
	struct fake_dev f;
	fake_init(&f, 1000000);
	EXPECT_EQ(clockevents_program_event(&f.ced, ktime_get() - 1000, false), -ETIME);
	EXPECT_EQ(f.programs, 0U);
	// A shut-down device takes the time but touches no hardware.
	clockevents_shutdown(&f.ced);
	EXPECT_EQ(clockevents_program_event(&f.ced, ktime_get() + 1000000, false), 0);
	EXPECT_EQ(f.programs, 0U);
}

KTEST(clockevents, programs_delta_in_ticks_clamped_to_range)
{
	struct fake_dev f;
	fake_init(&f, 1000000, CLOCK_EVT_CAP_ONESHOT, 50000);	// 1 MHz, at most 50 ms
	EXPECT_EQ(clockevents_program_event(&f.ced, ktime_get() + 10000000, false), 0);
	EXPECT_LE(f.last_ticks, 10000UL);
	EXPECT_GE(f.last_ticks, 9000UL);
	EXPECT_EQ(clockevents_program_event(&f.ced, ktime_get() + 10000000000LL, false), 0);
	EXPECT_LE(f.last_ticks, 50000UL);
	EXPECT_GE(f.last_ticks, 49990UL);
}

namespace {
const struct conv_case {
	const char *name;
	u32 freq;
	unsigned long max_ticks;
	u32 range_s;	// the range the conversion must have been chosen for
} conv_cases[] = {
	{ "62.5 MHz, 32 bits", 62500000, 0xffffffffUL, 68 },
	{ "1 MHz, 40 bits: clamped to 600 s", 1000000, 0xffffffffffUL, 600 },
	{ "1 MHz, 32 bits: not clamped", 1000000, 0xffffffffUL, 4294 },
	{ "fewer ticks than a second", 1000000, 1000, 1 },
};
} // namespace

KTEST_TABLE(clockevents, config_picks_the_conversion_range, conv_cases, c)
{
	struct fake_dev f;
	fake_init(&f, c.freq, CLOCK_EVT_CAP_ONESHOT, c.max_ticks);
	u32 mult, shift;
	clocks_calc_mult_shift(&mult, &shift, NSEC_PER_SEC, c.freq, c.range_s);
	EXPECT_EQ(f.ced.mult, mult);
	EXPECT_EQ(f.ced.shift, shift);
	// 15 ticks is under a microsecond at these rates, and is raised to 1000 ns.
	if (c.freq > 15000000)
		EXPECT_EQ(f.ced.min_delta_ns, 1000ULL);
	EXPECT_GE(clockevent_delta2ns(1, &f.ced), 1000ULL);
}

KTEST(clockevents, state_changes_need_the_capability)
{
	struct fake_dev f;
	fake_init(&f, 1000000);
	clockevents_switch_state(&f.ced, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_EQ(clockevent_get_state(&f.ced), CLOCK_EVT_STATE_ONESHOT);
	EXPECT_EQ(f.periodic_calls, 0U);

	clockevents_shutdown(&f.ced);
	EXPECT_EQ(f.ced.next_event, KTIME_MAX);
	ktest_capture_start();
	clockevents_switch_state(&f.ced, CLOCK_EVT_STATE_ONESHOT_STOPPED);
	ktest_capture_stop();
	EXPECT_EQ(clockevent_get_state(&f.ced), CLOCK_EVT_STATE_SHUTDOWN);

	struct fake_dev d;
	fake_init(&d, 1000000, CLOCK_EVT_CAP_PERIODIC | CLOCK_EVT_CAP_DUMMY);
	clockevents_switch_state(&d.ced, CLOCK_EVT_STATE_PERIODIC);
	EXPECT_EQ(clockevent_get_state(&d.ced), CLOCK_EVT_STATE_PERIODIC);
	EXPECT_EQ(d.periodic_calls, 0U);	// a dummy is never called
}

KTEST(clockevents, choosing_between_two_devices)
{
	struct fake_dev cur, cand;
	int cpu = static_cast<int>(smp_processor_id());
	fake_init(&cur, 1000000);
	fake_init(&cand, 1000000);
	cur.ced.cpumask = cand.ced.cpumask = cpumask_of(cpu);

	EXPECT_TRUE(tick_check_replacement(nullptr, &cand.ced));
	EXPECT_FALSE(tick_check_replacement(&cur.ced, &cand.ced));	// equal: the first stays
	cand.ced.rating = 101;
	EXPECT_TRUE(tick_check_replacement(&cur.ced, &cand.ced));

	// A CPU-local device replaces a global one even at a lower rating.
	cur.ced.cpumask = cpu_possible_mask;
	cur.ced.rating = 400;
	cand.ced.rating = 50;
	if (cpumask_weight(cpu_possible_mask) > 1)
		EXPECT_TRUE(tick_check_replacement(&cur.ced, &cand.ced));

	// Without one-shot it cannot replace a one-shot device.
	cur.ced.cpumask = cpumask_of(cpu);
	cand.ced.features = CLOCK_EVT_CAP_PERIODIC;
	cand.ced.rating = 500;
	EXPECT_FALSE(tick_check_replacement(&cur.ced, &cand.ced));

	// Not for this CPU at all.
	cand.ced.features = CLOCK_EVT_CAP_ONESHOT;
	cand.ced.cpumask = cpumask_of(cpu + 1);
	EXPECT_FALSE(tick_check_replacement(nullptr, &cand.ced));
}

KTEST(clockevents, unbinding_a_detached_device_and_an_unknown_name)
{
	static struct fake_dev f;
	fake_init(&f, 1000000);
	f.ced.name = "test_other_cpu";
	// Registered for another CPU: this one leaves it detached.
	f.ced.cpumask = cpumask_of(smp_processor_id() + 1);
	clockevents_register_device(&f.ced);
	EXPECT_TRUE(clockevent_state_detached(&f.ced));
	EXPECT_EQ(clockevents_unbind_store(0, "test_other_cpu\n", 15), 15);
	EXPECT_EQ(clockevents_unbind_store(0, "test_other_cpu\n", 15), -ENODEV);
}

KTEST(clockevents, current_device_of_a_cpu_without_one_is_empty)
{
	char buf[64] = "x";
	int cpu = NR_CPUS - 1;
	ASSERT_TRUE(tick_get_device(cpu)->evtdev == nullptr);
	EXPECT_EQ(clockevents_current_device_show(cpu, buf), 0);
	EXPECT_STREQ(buf, "");
}
