/*
 * The timer wheel on a pair of bases of the test's own, with a jiffies
 * count the test steps by hand: when a timer fires for each level, the
 * clamp of very long timeouts, the re-arming rules, the next-expiry scan
 * and the rounding helpers.
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/timer.h>

#include "../time_internal.h"

namespace {

struct timer_base test_bases[TIMER_NR_BASES];

/* The wheel of the test: while it lives, this task's wheel calls use it. */
struct test_wheel {
	struct timer_wheel_test hook;

	explicit test_wheel(unsigned long start)
	{
		for (unsigned int b = 0; b < TIMER_NR_BASES; b++)
			timer_base_init(&test_bases[b], smp_processor_id(), start);
		hook = { test_bases, start, current };
		WRITE_ONCE(timer_wheel_test, &hook);
	}
	~test_wheel() { WRITE_ONCE(timer_wheel_test, nullptr); }

	/* Runs the softirq's work at every jiffy up to and including j. */
	void run_until(unsigned long j)
	{
		for (;;) {
			__run_timer_base(&test_bases[BASE_STD]);
			__run_timer_base(&test_bases[BASE_DEF]);
			if (hook.now == j)
				break;
			hook.now++;
		}
	}
	unsigned long now() const { return hook.now; }
};

struct probe {
	struct timer_list timer;
	unsigned long fired_at;
	unsigned int count;
	struct test_wheel *wheel;
};

void probe_fn(struct timer_list *t)
{
	struct probe *p = from_timer(p, t, timer);
	p->fired_at = p->wheel->now();
	p->count++;
}

void probe_init(struct probe *p, struct test_wheel *w, unsigned int flags = 0)
{
	*p = {};
	p->wheel = w;
	timer_setup(&p->timer, probe_fn, flags);
}

/* The first jiffy after expires that is a multiple of the level's granularity. */
unsigned long bucket_time(unsigned long expires, unsigned int level)
{
	unsigned int shift = level * WHEEL_LEVEL_SHIFT;
	return ((expires >> shift) + 1) << shift;
}

const struct fire_case {
	const char *name;
	long ahead;
	unsigned int level;
	unsigned int flags;
} fire_cases[] = {
	{ "the same jiffy", 0, 0, 0 },
	{ "62 ahead, level 0", 62, 0, 0 },
	{ "63 ahead, level 1", 63, 1, 0 },
	{ "503 ahead, level 1", 503, 1, 0 },
	{ "504 ahead, level 2", 504, 2, 0 },
	{ "62 ahead, deferrable", 62, 0, TIMER_DEFER },
	{ "4100 ahead, level 3", 4100, 3, 0 },
};

} // namespace

KTEST_TABLE(timer_wheel, fires_at_its_bucket_never_early, fire_cases, c)
{
	const unsigned long start = 1003;
	test_wheel w(start);
	struct probe p;
	probe_init(&p, &w, c.flags);
	unsigned long expires = start + c.ahead;
	EXPECT_EQ(mod_timer(&p.timer, expires), 0);
	EXPECT_TRUE(timer_pending(&p.timer));
	unsigned long due = bucket_time(expires, c.level);
	w.run_until(due - 1);
	EXPECT_EQ(p.count, 0U);
	w.run_until(due + 2);
	EXPECT_EQ(p.count, 1U);
	EXPECT_EQ(p.fired_at, due);
	EXPECT_TRUE(p.fired_at > expires);
	EXPECT_FALSE(timer_pending(&p.timer));
}

KTEST(timer_wheel, past_expiry_fires_on_the_next_run)
{
	test_wheel w(500);
	struct probe p;
	probe_init(&p, &w);
	mod_timer(&p.timer, 490);
	w.run_until(500);
	EXPECT_EQ(p.count, 1U);
	EXPECT_EQ(p.fired_at, 500UL);
}

/* The scan as the tick runs it: under the base's lock. */
static unsigned long next_timer_interrupt(struct timer_base *base)
{
	raw_spin_lock_irqsave_guard g(&base->lock);
	return __next_timer_interrupt(base);
}

KTEST(timer_wheel, very_long_timeout_is_clamped)
{
	const unsigned long clk = 7777;
	unsigned long bucket;
	unsigned long ahead = 200UL * 24 * 3600 * HZ;	// 200 days
	unsigned int idx = calc_wheel_index(clk + ahead, clk, &bucket);
	EXPECT_GE(idx, 7U * WHEEL_LEVEL_SIZE);
	EXPECT_EQ(bucket, bucket_time(clk + WHEEL_CLAMP, 7));
	EXPECT_LE(bucket - clk, WHEEL_CUTOFF);

	test_wheel w(clk);
	struct probe p;
	probe_init(&p, &w);
	mod_timer(&p.timer, clk + ahead);
	EXPECT_EQ(next_timer_interrupt(&test_bases[BASE_STD]), bucket);
	timer_delete(&p.timer);
}

KTEST(timer_wheel, rearming_rules)
{
	test_wheel w(2000);
	struct probe p;
	probe_init(&p, &w);

	EXPECT_EQ(mod_timer_pending(&p.timer, 2010), 0);	// idle stays idle
	EXPECT_FALSE(timer_pending(&p.timer));

	EXPECT_EQ(mod_timer(&p.timer, 2100), 0);
	EXPECT_EQ(mod_timer(&p.timer, 2100), 1);		// unchanged
	u32 slot = p.timer.flags & TIMER_SLOT_MASK;
	EXPECT_EQ(mod_timer(&p.timer, 2101), 1);		// same level-1 bucket
	EXPECT_EQ(p.timer.flags & TIMER_SLOT_MASK, slot);
	EXPECT_EQ(p.timer.expires, 2101UL);

	EXPECT_EQ(timer_reduce(&p.timer, 2150), 1);		// later: untouched
	EXPECT_EQ(p.timer.expires, 2101UL);
	EXPECT_EQ(timer_reduce(&p.timer, 2020), 1);		// earlier: moved
	EXPECT_EQ(p.timer.expires, 2020UL);

	w.run_until(2021);
	EXPECT_EQ(p.count, 1U);
	EXPECT_EQ(p.fired_at, 2021UL);

	EXPECT_EQ(mod_timer(&p.timer, 2030), 0);
	EXPECT_EQ(timer_delete(&p.timer), 1);
	EXPECT_EQ(timer_delete(&p.timer), 0);
	w.run_until(2100);
	EXPECT_EQ(p.count, 1U);
}

KTEST(timer_wheel, shutdown_timer_stays_dead)
{
	test_wheel w(3000);
	struct probe p;
	probe_init(&p, &w);
	mod_timer(&p.timer, 3005);
	EXPECT_EQ(timer_shutdown_sync(&p.timer), 1);
	EXPECT_EQ(mod_timer(&p.timer, 3010), 0);
	EXPECT_FALSE(timer_pending(&p.timer));
	w.run_until(3050);
	EXPECT_EQ(p.count, 0U);
}

KTEST(timer_wheel, many_timers_one_bucket_all_fire)
{
	test_wheel w(4000);
	static struct probe ps[5];
	for (auto &p : ps) {
		probe_init(&p, &w);
		mod_timer(&p.timer, 4100);
	}
	timer_delete(&ps[2].timer);
	w.run_until(4200);
	for (unsigned int i = 0; i < 5; i++)
		EXPECT_EQ(ps[i].count, i == 2 ? 0U : 1U);
}

namespace {
void rearm_fn(struct timer_list *t)
{
	struct probe *p = from_timer(p, t, timer);
	p->count++;
	if (p->count < 3)
		mod_timer(t, p->wheel->now() + 10);
}

void leak_fn(struct timer_list *t)
{
	preempt_disable();
}
} // namespace

KTEST(timer_wheel, callback_rearms_itself)
{
	test_wheel w(5000);
	struct probe p;
	probe_init(&p, &w);
	timer_setup(&p.timer, rearm_fn, 0);
	mod_timer(&p.timer, 5010);
	w.run_until(5100);
	EXPECT_EQ(p.count, 3U);
	EXPECT_FALSE(timer_pending(&p.timer));
}

KTEST(timer_wheel, preempt_leak_is_reported_and_repaired)
{
	test_wheel w(6000);
	struct timer_list leaky;
	timer_setup(&leaky, leak_fn, 0);
	mod_timer(&leaky, 6001);
	u32 before = preempt_count();
	ktest_capture_start();
	w.run_until(6005);
	const char *log = ktest_capture_stop();
	EXPECT_EQ(preempt_count(), before);
	EXPECT_TRUE(strstr(log, "preempt leak: ") != nullptr);
}

KTEST(timer_wheel, next_expiry_scan_finds_earliest_bucket)
{
	test_wheel w(8001);
	struct probe near, far;
	probe_init(&near, &w);
	probe_init(&far, &w);
	EXPECT_EQ(next_timer_interrupt(&test_bases[BASE_STD]), 8001 + WHEEL_IDLE_HORIZON);
	mod_timer(&far.timer, 8001 + 1000);
	EXPECT_EQ(next_timer_interrupt(&test_bases[BASE_STD]), bucket_time(8001 + 1000, 2));
	mod_timer(&near.timer, 8001 + 40);
	EXPECT_EQ(next_timer_interrupt(&test_bases[BASE_STD]), 8001UL + 41);
	timer_delete(&near.timer);
	timer_delete(&far.timer);
}

KTEST(timer_wheel, next_interrupt_for_idle)
{
	test_wheel w(9000);
	struct probe p;
	probe_init(&p, &w);
	// The next bucket is one tick away: not more than a tick, not idle.
	mod_timer(&p.timer, 9000);
	EXPECT_EQ(get_next_timer_interrupt(9000, 0), TICK_LENGTH_NS);
	EXPECT_FALSE(racy_read(test_bases[BASE_STD].is_idle));
	mod_timer(&p.timer, 9005);
	EXPECT_EQ(get_next_timer_interrupt(9000, 0), 6 * TICK_LENGTH_NS);
	EXPECT_TRUE(racy_read(test_bases[BASE_STD].is_idle));
	timer_clear_idle();
	EXPECT_FALSE(racy_read(test_bases[BASE_STD].is_idle));
	timer_delete(&p.timer);
}

namespace {
const struct round_case {
	const char *name;
	long past_second;
	bool up;
	long want;
} round_cases[] = {
	{ "20 past rounds down", 20, false, 0 },
	{ "30 past rounds up", 30, false, HZ },
	{ "20 past, up", 20, true, HZ },
	{ "on the second stays", 0, false, 0 },
};
} // namespace

KTEST_TABLE(timer_wheel, round_jiffies_to_seconds, round_cases, c)
{
	unsigned long second = (jiffies / HZ + 10) * HZ;
	unsigned long j = second + c.past_second;
	unsigned long r = c.up ? __round_jiffies_up(j, 0) : __round_jiffies(j, 0);
	EXPECT_EQ(r, second + c.want);
}

KTEST(timer_wheel, round_jiffies_keeps_a_past_result_unrounded)
{
	unsigned long j = jiffies - 5 * HZ + 10;
	EXPECT_EQ(__round_jiffies(j, 0), j);
	// CPU 1 is skewed by 3 jiffies.
	unsigned long second = (jiffies / HZ + 10) * HZ;
	EXPECT_EQ(__round_jiffies(second + 20, 1), second - 3);
}
