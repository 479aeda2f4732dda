/*
 * Rate limiting: a burst per interval, the suppressed count reported once
 * at the next interval (or left to the owner), limiting turned off by an
 * interval of 0, a busy state suppressing without counting, and the
 * per-call-site printing helpers.
 */
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ratelimit.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>

/* Long (5 s): a busy host pausing the emulator cannot end it between two calls. */
#define LONG_INTERVAL 500

/*
 * Moves the start of the interval back so that it is over now: a long
 * interval that a slow console cannot outlast, ended without waiting.
 */
static void age_past_interval(struct ratelimit_state *rs)
{
	rs->begin = jiffies - rs->interval - 1;
	if (!rs->begin)
		rs->begin--; // 0 would mean "not started"
}

static const struct {
	int interval, burst, calls;
	int allowed, missed;
} burst_cases[] = {
	{ 500, 10, 15, 10, 5 },
	{ 500, 1, 3, 1, 2 },
	{ 500, 0, 5, 0, 5 },  // burst 0 never allows, and counts
	{ 0, 0, 5, 5, 0 },    // interval 0: no limiting at all
	{ 0, 3, 20, 20, 0 },
};

KTEST_TABLE(ratelimit, burst_within_one_interval, burst_cases, c)
{
	struct ratelimit_state rs;
	int allowed = 0;

	ratelimit_state_init(&rs, c.interval, c.burst);
	for (int i = 0; i < c.calls; i++) {
		bool ok = ___ratelimit(&rs, "probe");
		// Allowed calls come first: once suppressed, the interval stays closed.
		if (ok)
			EXPECT_EQ(allowed, i);
		allowed += ok;
	}
	EXPECT_EQ(allowed, c.allowed);
	EXPECT_EQ(rs.missed, c.missed);
}

KTEST(ratelimit, next_interval_reports_the_suppressed_count_once)
{
	struct ratelimit_state rs;

	ratelimit_state_init(&rs, LONG_INTERVAL, 3);
	for (int i = 0; i < 5; i++)
		___ratelimit(&rs, "probe");
	ASSERT_EQ(rs.missed, 2);
	age_past_interval(&rs);

	ktest_capture_start();
	int ok = ___ratelimit(&rs, "probe");
	int again = ___ratelimit(&rs, "probe");
	ktest_capture_stop();

	EXPECT_TRUE(ok);
	EXPECT_TRUE(again);
	EXPECT_EQ(ktest_capture_count("probe: 2 callbacks suppressed\n"), 1);
	EXPECT_EQ(ktest_capture_count("callbacks suppressed"), 1);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 2);
}

KTEST(ratelimit, burst_prints_n_messages_then_the_report)
{
	struct ratelimit_state rs;

	ratelimit_state_init(&rs, 500, 4);
	ktest_capture_start();
	for (int i = 0; i < 7; i++)
		if (___ratelimit(&rs, "burst"))
			printk(KERN_INFO "burst message %d\n", i);
	age_past_interval(&rs);
	if (___ratelimit(&rs, "burst"))
		printk(KERN_INFO "burst message after\n");
	const char *text = ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count("burst message"), 5);
	EXPECT_EQ(ktest_capture_count("burst message 4\n"), 0);
	// The report closes the burst and precedes the next interval's message.
	const char *last = strstr(text, "burst message 3\n");
	const char *report = strstr(text, "burst: 3 callbacks suppressed\n");
	ASSERT_TRUE(last && report);
	EXPECT_TRUE(last < report);
	EXPECT_TRUE(strstr(report, "burst message after\n") != nullptr);
}

static noinline int rate_limited_caller(struct ratelimit_state *rs)
{
	return __ratelimit(rs);
}

KTEST(ratelimit, report_names_the_calling_function)
{
	struct ratelimit_state rs;

	ratelimit_state_init(&rs, LONG_INTERVAL, 1);
	rate_limited_caller(&rs);
	rate_limited_caller(&rs);
	age_past_interval(&rs);

	ktest_capture_start();
	rate_limited_caller(&rs);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("rate_limited_caller: 1 callbacks suppressed\n"), 1);
}

KTEST(ratelimit, msg_on_release_keeps_counting_silently)
{
	struct ratelimit_state rs;

	ratelimit_state_init(&rs, LONG_INTERVAL, 1);
	ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
	for (int i = 0; i < 3; i++)
		___ratelimit(&rs, "probe");
	age_past_interval(&rs);

	ktest_capture_start();
	EXPECT_TRUE(___ratelimit(&rs, "probe"));  // a new interval: allowed again
	EXPECT_FALSE(___ratelimit(&rs, "probe"));
	ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count("callbacks suppressed"), 0);
	EXPECT_EQ(rs.missed, 3);
}

KTEST(ratelimit, busy_state_suppresses_without_counting)
{
	struct ratelimit_state rs;

	ratelimit_state_init(&rs, 500, 10);
	raw_spin_lock(&rs.lock);
	int ok = ___ratelimit(&rs, "probe");
	raw_spin_unlock(&rs.lock);

	EXPECT_FALSE(ok);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 0);
	EXPECT_TRUE(___ratelimit(&rs, "probe"));
}

KTEST(ratelimit, static_state_starts_ready)
{
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

	EXPECT_EQ(rs.interval, 5 * HZ);
	EXPECT_EQ(rs.burst, 10);
	EXPECT_TRUE(__ratelimit(&rs));
	EXPECT_FALSE(raw_spin_is_locked(&rs.lock));
}

KTEST(ratelimit, pr_info_ratelimited_allows_ten_per_call_site)
{
	ktest_capture_start();
	for (int i = 0; i < 12; i++)
		pr_info_ratelimited("ratelimit-probe %d\n", i);
	// A second call site has a state of its own.
	pr_warn_ratelimited("ratelimit-other-site\n");
	ktest_capture_stop();

	EXPECT_EQ(ktest_capture_count("ratelimit-probe"), 10);
	EXPECT_EQ(ktest_capture_count("ratelimit-probe 9\n"), 1);
	EXPECT_EQ(ktest_capture_count("ratelimit-probe 10\n"), 0);
	EXPECT_EQ(ktest_capture_count("ratelimit-other-site\n"), 1);
}
