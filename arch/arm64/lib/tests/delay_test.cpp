/* The delays wait at least as long as asked, in architected counter time. */
#include <asm/sysreg.h>
#include <tovek/delay.h>
#include <tovek/ktest.h>

namespace {
u64 counter_now(void)
{
	isb();
	return read_sysreg(cntvct_el0);
}

u64 counter_freq(void)
{
	return read_sysreg(cntfrq_el0) & 0xffffffff;
}

void call_udelay(unsigned long n) { udelay(n); }
void call_ndelay(unsigned long n) { ndelay(n); }
void call_mdelay(unsigned long n) { mdelay(n); }
void call_delay(unsigned long n) { __delay(n); }
} // namespace

static const struct {
	const char *what;
	void (*wait)(unsigned long);
	unsigned long amount;
	u64 ns_per_unit; // 0: amount is counter ticks
} delay_cases[] = {
	{ "udelay", call_udelay, 1000, 1000 },
	{ "udelay", call_udelay, 1, 1000 },
	{ "ndelay", call_ndelay, 200000, 1 },
	{ "mdelay", call_mdelay, 3, 1000000 },
	{ "__delay", call_delay, 50000, 0 },
};

KTEST_TABLE(delay, waits_at_least_as_long_as_asked, delay_cases, c)
{
	u64 freq = counter_freq();
	ASSERT_TRUE(freq != 0);
	u64 want = c.ns_per_unit ? static_cast<u64>(c.amount) * c.ns_per_unit * freq / 1000000000 : c.amount;
	u64 start = counter_now();
	c.wait(c.amount);
	u64 took = counter_now() - start;
	if (!EXPECT_GE(took, want))
		ktest_check(t, __FILE__, __LINE__, false, "%s(%lu)", c.what, c.amount);
}

KTEST(delay, loops_per_jiffy_is_a_tick_of_counter_time)
{
	udelay(1);
	EXPECT_EQ(loops_per_jiffy, counter_freq() / 100);
}
