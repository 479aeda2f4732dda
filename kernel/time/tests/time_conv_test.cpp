/*
 * Time conversions: rounding direction of everything that becomes jiffies,
 * the clamp for durations beyond the jiffies range, negative nanoseconds,
 * and the calendar both ways.
 */
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktime.h>
#include <tovek/timecounter.h>
#include <tovek/time64.h>

namespace {
struct msecs_case {
	unsigned int in;
	unsigned long out;
};
const msecs_case msecs_cases[] = {
	{ 0, 0 }, { 1, 1 }, { 10, 1 }, { 11, 2 }, { 1000, 100 },
	{ 0x80000000U, JIFFIES_INFINITE },	// negative as an int: forever
};

struct usecs_case {
	unsigned int in;
	unsigned long out;
};
const usecs_case usecs_cases[] = {
	{ 1, 1 }, { 10000, 1 }, { 10001, 2 }, { 4294947296U, 429495 },
	{ 4294947297U, JIFFIES_INFINITE },
};

struct ts_jiffies_case {
	struct timespec64 in;
	unsigned long out;
};
const ts_jiffies_case ts_jiffies_cases[] = {
	{ { 0, 1 }, 1 },
	{ { 1, 0 }, 100 },
	{ { 0, 10000000 }, 1 },
	{ { 0, 10000001 }, 2 },
	{ { 0, 999999999 }, 100 },
	{ { 3000000000LL, 5 }, 274877906800UL },	// beyond the range: clamped
};

struct ns_ts_case {
	s64 in;
	struct timespec64 out;
};
const ns_ts_case ns_ts_cases[] = {
	{ 0, { 0, 0 } },
	{ -1, { -1, 999999999 } },
	{ 1500000000, { 1, 500000000 } },
	{ -1500000000, { -2, 500000000 } },
};

struct mktime_case {
	unsigned int year, mon, day, hour, min, sec;
	time64_t out;
};
const mktime_case mktime_cases[] = {
	{ 1970, 1, 1, 0, 0, 0, 0 },
	{ 2000, 3, 1, 0, 0, 0, 951868800 },
	{ 2000, 2, 29, 0, 0, 0, 951782400 },
	{ 1999, 12, 31, 24, 0, 0, 946684800 },	// hour 24 rolls into the next day
	{ 2038, 1, 19, 3, 14, 8, 2147483648LL },
};

struct tm_case {
	time64_t t;
	int offset;
	long year;
	int mon, mday, yday, wday, hour;
};
const tm_case tm_cases[] = {
	{ 0, 0, 70, 0, 1, 0, 4, 0 },
	{ 951782400, 0, 100, 1, 29, 59, 2, 0 },
	{ 951868800, 0, 100, 2, 1, 60, 3, 0 },
	{ 0, -3600, 69, 11, 31, 364, 3, 23 },	// an offset crosses back a year
	{ -1, 0, 69, 11, 31, 364, 3, 23 },
};
} // namespace

KTEST_TABLE(time_conv, msecs_round_up, msecs_cases, c)
{
	EXPECT_EQ(__msecs_to_jiffies(c.in), c.out);
}

KTEST_TABLE(time_conv, usecs_round_up, usecs_cases, c)
{
	EXPECT_EQ(__usecs_to_jiffies(c.in), c.out);
}

KTEST_TABLE(time_conv, timespec_to_jiffies, ts_jiffies_cases, c)
{
	EXPECT_EQ(timespec64_to_jiffies(&c.in), c.out);
	struct timeval tv = { c.in.tv_sec, c.in.tv_nsec / 1000 };
	if (c.in.tv_nsec % 1000 == 0)
		EXPECT_EQ(timeval_to_jiffies(&tv), c.out);
}

KTEST_TABLE(time_conv, ns_to_timespec, ns_ts_cases, c)
{
	struct timespec64 ts = ns_to_timespec64(c.in);

	EXPECT_EQ(ts.tv_sec, c.out.tv_sec);
	EXPECT_EQ(ts.tv_nsec, c.out.tv_nsec);
	EXPECT_EQ(timespec64_to_ns(&ts), c.in);
}

KTEST_TABLE(time_conv, mktime, mktime_cases, c)
{
	EXPECT_EQ(mktime64(c.year, c.mon, c.day, c.hour, c.min, c.sec), c.out);
}

KTEST_TABLE(time_conv, time_to_tm, tm_cases, c)
{
	struct tm tm;

	time64_to_tm(c.t, c.offset, &tm);
	EXPECT_EQ(tm.tm_year, c.year);
	EXPECT_EQ(tm.tm_mon, c.mon);
	EXPECT_EQ(tm.tm_mday, c.mday);
	EXPECT_EQ(tm.tm_yday, c.yday);
	EXPECT_EQ(tm.tm_wday, c.wday);
	EXPECT_EQ(tm.tm_hour, c.hour);
}

KTEST(time_conv, back_from_jiffies)
{
	struct timespec64 ts;
	struct timeval tv;

	EXPECT_EQ(jiffies_to_msecs(3), 30U);
	jiffies_to_timespec64(250, &ts);
	EXPECT_EQ(ts.tv_sec, 2);
	EXPECT_EQ(ts.tv_nsec, 500000000L);
	jiffies_to_timeval(250, &tv);
	EXPECT_EQ(tv.tv_usec, 500000);
	EXPECT_EQ(nsecs_to_jiffies(19999999), 1UL);	// rounds down
}

KTEST(time_conv, saturating_sums)
{
	struct timespec64 big = { TIME64_MAX - 1, 600000000 };
	struct timespec64 r = timespec64_add_safe(big, big);

	EXPECT_EQ(r.tv_sec, TIME64_MAX);
	EXPECT_EQ(r.tv_nsec, 0);
	r = timespec64_add_safe({ 1, 600000000 }, { 2, 600000000 });
	EXPECT_EQ(r.tv_sec, 4);
	EXPECT_EQ(r.tv_nsec, 200000000L);

	EXPECT_EQ(ktime_add_safe(KTIME_MAX - 5, 10), KTIME_MAX);
	EXPECT_EQ(ktime_add_safe(5, -10), KTIME_MAX);	// negative sums are "never" too
	EXPECT_EQ(ktime_add_safe(5, 10), 15);
}

namespace {
struct trunc_case {
	unsigned int gran;
	long nsec;
};
const trunc_case trunc_cases[] = {
	{ 1, 123456789 }, { 1000, 123456000 }, { 1000000000, 0 },
	{ 0, 123456789 },	// invalid: warned about, left alone
};

u64 fake_cycles;
u64 read_fake(const struct cyclecounter *)
{
	return fake_cycles;
}
} // namespace

KTEST_TABLE(time_conv, timespec_trunc, trunc_cases, c)
{
	struct timespec64 ts = { 7, 123456789 };

	ktest_capture_start();
	struct timespec64 r = timespec_trunc(ts, c.gran);
	ktest_capture_stop();
	EXPECT_EQ(r.tv_sec, 7);
	EXPECT_EQ(r.tv_nsec, c.nsec);
}

/* 16-bit counter, 3 cycles = 1 ns in 2^32 units: fractions must carry, stamps may lie behind. */
KTEST(time_conv, timecounter_carries_fractions_and_reads_back)
{
	const struct cyclecounter cc = { read_fake, 0xffff, 1431655765U, 32 };	// 1/3 ns per cycle
	struct timecounter tc;

	fake_cycles = 0xfff0;
	timecounter_init(&tc, &cc, 1000);
	fake_cycles = 0xfff3;
	EXPECT_EQ(timecounter_read(&tc), 1000ULL);	// 0.99999 ns: not a whole one yet
	fake_cycles = 0x0002;				// wrapped: 15 cycles later
	EXPECT_EQ(timecounter_read(&tc), 1005ULL);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x0002 + 30), 1015ULL);
	// A stamp captured just before the last read lies just below it.
	u64 past = timecounter_cyc2time(&tc, 0x0002 - 6);
	EXPECT_LT(past, 1005ULL);
	EXPECT_LE(1002ULL, past);
}
