/*
 * The clocksource registry: the conversion factors it computes, the
 * choice by rating with registration order breaking ties, unbinding, the
 * sysfs file bodies and the boot options. The counters registered here
 * read the architected counter at its true rate, so the timekeeper keeps
 * correct time while it uses them.
 */
#include <asm/sysreg.h>
#include <tovek/clocksource.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>
#include <tovek/timekeeping.h>

#include "../time_internal.h"

namespace {
u64 read_arch_counter(struct clocksource *)
{
	return read_sysreg(cntvct_el0);
}

int refuse_enable(struct clocksource *)
{
	return -EIO;
}

/* A registered counter for one test; gone again, and jiffies current, at the end. */
struct test_counter {
	struct clocksource cs;

	test_counter(const char *name, int rating, unsigned long flags = CS_CONTINUOUS)
	{
		memset(&cs, 0, sizeof(cs));
		cs.read = read_arch_counter;
		cs.mask = CLOCKSOURCE_MASK(56);
		cs.name = name;
		cs.rating = rating;
		cs.flags = flags;
	}
	void reg()
	{
		clocksource_register_hz(&cs, static_cast<u32>(read_sysreg(cntfrq_el0)));
	}
	~test_counter()
	{
		clocksource_unregister(&cs);
	}
};

/*
 * The registry as it is before a timer driver registers: the counter in
 * use is unbound for the scope (jiffies take over) and registered again
 * at the end, at the architected counter's rate. Only a periodic tick
 * lets jiffies take over (booted with "highres=off nohz=off").
 */
struct only_jiffies {
	struct clocksource *saved = nullptr;

	only_jiffies()
	{
		struct clocksource *cs = curr_clocksource;
		if (strcmp(cs->name, "jiffies") && unbind_clocksource_store(cs->name, strlen(cs->name)) > 0)
			saved = cs;
	}
	~only_jiffies()
	{
		if (saved)
			clocksource_register_hz(saved, static_cast<u32>(read_sysreg(cntfrq_el0)));
	}
};

const char *current_name(char *buf)
{
	ssize_t n = current_clocksource_show(buf);

	if (n > 0 && buf[n - 1] == '\n')
		buf[n - 1] = '\0';
	return buf;
}

char sysfs_buf[65536];

struct freq_case {
	unsigned int bits;
	u32 hz;
	u32 mult, shift, maxadj;
	u64 max_cycles, max_idle_ns;
};
const freq_case freq_cases[] = {
	// 56 bits at 25 MHz wrap after years: converted over 600 s only.
	{ 56, 25000000, 671088640, 24, 73819750, 24763775413ULL, 440795202646ULL },
	// 32 bits at 1 MHz: the first multiplier leaves no room for steering and is halved.
	{ 32, 1000000, 2097152000U, 21, 230686720, 0xffffffffULL, 1911260446275ULL },
};
} // namespace

KTEST_TABLE(clocksource, conversion_factors, freq_cases, c)
{
	struct clocksource cs = {};

	cs.mask = CLOCKSOURCE_MASK(c.bits);
	cs.name = "calc";
	ktest_capture_start();
	__clocksource_update_freq_scale(&cs, 1, c.hz);
	ktest_capture_stop();
	EXPECT_EQ(cs.mult, c.mult);
	EXPECT_EQ(cs.shift, c.shift);
	EXPECT_EQ(cs.maxadj, c.maxadj);
	EXPECT_EQ(cs.max_cycles, c.max_cycles);
	EXPECT_EQ(cs.max_idle_ns, c.max_idle_ns);
	// The steered multiplier still converts max_cycles without overflow.
	u64 product;
	EXPECT_FALSE(__builtin_mul_overflow(cs.max_cycles, static_cast<u64>(cs.mult) + cs.maxadj,
					    &product));
}

KTEST(clocksource, jiffies_is_the_boot_clock)
{
	if (tick_oneshot_mode_active()) {
		ktest_skip(t, "a one-shot tick keeps a high-resolution clocksource");
		return;
	}
	only_jiffies boot;
	char buf[64];
	struct clocksource *j = clocksource_default_clock();

	EXPECT_STREQ(j->name, "jiffies");
	EXPECT_EQ(j->rating, 1);
	EXPECT_EQ(j->mult, 2560000000U);
	EXPECT_EQ(j->shift, 8U);
	EXPECT_FALSE(j->flags & CS_HRES_OK);
	EXPECT_STREQ(current_name(buf), "jiffies");
	EXPECT_EQ(timekeeping_valid_for_hres(), 0);
}

KTEST(clocksource, equal_ratings_keep_the_first_registered)
{
	if (tick_oneshot_mode_active()) {
		ktest_skip(t, "a one-shot tick keeps a high-resolution clocksource");
		return;
	}
	only_jiffies boot;
	char buf[64];
	ktime_t before = ktime_get();
	{
		test_counter a("test-a", 300), b("test-b", 300);

		ktest_capture_start();
		a.reg();
		b.reg();
		ktest_capture_stop();
		EXPECT_STREQ(current_name(buf), "test-a");
		EXPECT_EQ(ktest_capture_count("clocksource: Switched to clocksource test-a"), 1);
		EXPECT_TRUE(a.cs.flags & CS_HRES_OK);	// continuous counters serve high resolution
		EXPECT_EQ(timekeeping_valid_for_hres(), 1);

		available_clocksource_show(sysfs_buf);
		EXPECT_STREQ(sysfs_buf, "test-a test-b jiffies \n");

		// Unbinding the current one hands over to the next best.
		EXPECT_EQ(unbind_clocksource_store("test-a\n", 7), 7);
		EXPECT_STREQ(current_name(buf), "test-b");
		EXPECT_GE(ktime_get(), before);
	}
	EXPECT_STREQ(current_name(buf), "jiffies");
	EXPECT_GE(ktime_get(), before);	// no step back across three switches
}

KTEST(clocksource, rating_change_and_override)
{
	if (tick_oneshot_mode_active()) {
		ktest_skip(t, "a one-shot tick keeps a high-resolution clocksource");
		return;
	}
	only_jiffies boot;
	char buf[64];
	test_counter lo("test-lo", 100), hi("test-hi", 200);

	lo.reg();
	hi.reg();
	EXPECT_STREQ(current_name(buf), "test-hi");
	clocksource_change_rating(&lo.cs, 250);
	EXPECT_STREQ(current_name(buf), "test-lo");

	// An override names a counter regardless of rating, until cleared.
	EXPECT_EQ(current_clocksource_store("jiffies\n", 8), 8);
	EXPECT_STREQ(current_name(buf), "jiffies");
	EXPECT_EQ(current_clocksource_store("", 0), -EINVAL);
	EXPECT_EQ(current_clocksource_store("x\n", 2), 2);	// unknown: best by rating
	EXPECT_STREQ(current_name(buf), "test-lo");
	clocksource_setup_option("");
}

KTEST(clocksource, unbind_errors)
{
	if (tick_oneshot_mode_active()) {
		ktest_skip(t, "a one-shot tick keeps a high-resolution clocksource");
		return;
	}
	only_jiffies boot;
	char longname[40];

	memset(longname, 'x', sizeof(longname));
	EXPECT_EQ(unbind_clocksource_store("nosuch\n", 7), -ENODEV);
	// The only counter cannot go.
	EXPECT_EQ(unbind_clocksource_store("jiffies", 7), -EBUSY);
	EXPECT_EQ(unbind_clocksource_store(longname, 32), -EINVAL);
	EXPECT_EQ(clocksource_unregister(clocksource_default_clock()), -EBUSY);
}

KTEST(clocksource, failed_enable_is_not_taken)
{
	if (tick_oneshot_mode_active()) {
		ktest_skip(t, "a one-shot tick keeps a high-resolution clocksource");
		return;
	}
	only_jiffies boot;
	char buf[64];
	test_counter bad("test-bad", 400);

	bad.cs.enable = refuse_enable;
	bad.reg();
	EXPECT_STREQ(current_name(buf), "jiffies");
	EXPECT_EQ(timekeeping_notify(&bad.cs), -1);
}

/* A one-shot tick cannot run from a clocksource that is not good for high resolution. */
KTEST(clocksource, one_shot_tick_keeps_a_high_resolution_clocksource)
{
	if (!tick_oneshot_mode_active()) {
		ktest_skip(t, "the tick is periodic");
		return;
	}
	char buf[64];
	const char *name = curr_clocksource->name;
	EXPECT_TRUE(curr_clocksource->flags & CS_HRES_OK);
	EXPECT_EQ(unbind_clocksource_store(name, strlen(name)), -EBUSY);
	EXPECT_STREQ(current_name(buf), name);
	// Rated far higher, but not continuous: never chosen.
	test_counter coarse("test-coarse", 499, 0);
	coarse.reg();
	EXPECT_STREQ(current_name(buf), name);
	EXPECT_EQ(timekeeping_valid_for_hres(), 1);
}

KTEST(clocksource, clock_option_rewrites_pmtmr)
{
	ktest_capture_start();
	clocksource_clock_option("pmtmr");
	ktest_capture_stop();
	EXPECT_STREQ(clocksource_override_name(), "acpi_pm");
	EXPECT_EQ(ktest_capture_count("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm"), 1);

	ktest_capture_start();
	clocksource_clock_option("hpet");
	ktest_capture_stop();
	EXPECT_STREQ(clocksource_override_name(), "hpet");
	EXPECT_EQ(ktest_capture_count("clocksource: clock= boot option is deprecated - use clocksource=xyz"), 1);

	// The override keeps at most 31 characters.
	clocksource_setup_option("abcdefghijklmnopqrstuvwxyz0123456789");
	EXPECT_EQ(strlen(clocksource_override_name()), 31UL);
	clocksource_setup_option("");
}

KTEST(clocksource, uname_copy)
{
	char dst[CS_NAME_LEN];

	EXPECT_EQ(sysfs_get_uname("abc\n", dst, 4), 4);
	EXPECT_STREQ(dst, "abc");
	EXPECT_EQ(sysfs_get_uname("abc", dst, 0), -EINVAL);
}
