/*
 * The timekeeper: setting the real clock (and refusing times before boot),
 * offset injection, accumulation by the tick path, the fast readers (also
 * read from other CPUs during updates), suspend with a counter that
 * keeps running, and a clock change reaching another CPU's timers.
 */
#include <asm/irqflags.h>
#include <asm/sysreg.h>
#include <tovek/capability.h>
#include <tovek/clocksource.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/hrtimer.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/time.h>
#include <tovek/timekeeping.h>
#include <tovek/timer.h>
#include "../../../arch/arm64/kernel/tests/secondary_harness.h"
#include "../../tests/cred_fixture.h"
#include "../time_internal.h"

namespace {
/* Waits until at least one more jiffy has passed, so the jiffies clock moved. */
void next_jiffy(void)
{
	unsigned long j = jiffies;

	while (jiffies == j)
		cpu_relax();
}

/* The real clock's offset to monotonic, read exactly. */
ktime_t offs_real(void)
{
	return ktime_mono_to_any(0, TK_OFFS_REAL);
}

/* Puts the real clock back where it would have been, after a test set it. */
struct real_clock_restore {
	ktime_t real_minus_mono = offs_real();
	~real_clock_restore()
	{
		struct timespec64 ts = ns_to_timespec64(ktime_get() + real_minus_mono);
		do_settimeofday64(&ts);
	}
};

struct bad_time_case {
	struct timespec64 ts;
};
const bad_time_case bad_times[] = {
	{ { -1, 0 } },
	{ { 5, -1 } },
	{ { 5, 1000000000 } },
	{ { 9223372036LL, 0 } },	// its nanoseconds no longer fit
};
} // namespace

KTEST(timekeeping, settime_before_boot_is_refused)
{
	next_jiffy();
	ktime_t real = offs_real();
	ktime_t boot = ktime_mono_to_any(0, TK_OFFS_BOOT);
	ktime_t mono = ktime_get();
	struct timespec64 boot_instant, after;
	getboottime64(&boot_instant);

	// The boot instant is real time zero here: anything before it is refused.
	struct timespec64 before_boot = { boot_instant.tv_sec - 1, 0 };
	EXPECT_EQ(do_settimeofday64(&before_boot), -EINVAL);
	EXPECT_EQ(offs_real(), real);
	EXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_BOOT), boot);
	EXPECT_GE(ktime_get(), mono);
	getboottime64(&after);
	EXPECT_TRUE(timespec64_equal(&after, &boot_instant));
}

KTEST_TABLE(timekeeping, invalid_times_are_refused, bad_times, c)
{
	ktime_t real = offs_real();

	EXPECT_EQ(do_settimeofday64(&c.ts), -EINVAL);
	EXPECT_EQ(offs_real(), real);
}

KTEST(timekeeping, settime_moves_real_and_tai_only)
{
	real_clock_restore restore;
	ktime_t mono = ktime_get();
	ktime_t raw = ktime_get_raw();
	unsigned int seq = 0;
	ktime_t r0 = 0, b0 = 0, t0 = 0;
	ktime_get_update_offsets_now(&seq, &r0, &b0, &t0);

	struct timespec64 y2k = { 946684800, 0 };
	ASSERT_EQ(do_settimeofday64(&y2k), 0);

	struct timespec64 now;
	ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, 946684800);
	EXPECT_EQ(ktime_get_real_seconds(), 946684800);
	EXPECT_GE(ktime_get(), mono);
	EXPECT_GE(ktime_get_raw(), raw);
	// TAI follows real time (no TAI offset yet); boot time does not move.
	EXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_TAI), offs_real());
	EXPECT_EQ(ktime_mono_to_any(0, TK_OFFS_BOOT), b0);

	// A clock set is announced: the offsets are handed out again.
	unsigned int seq2 = seq;
	ktime_t r = 0, b = 0, ta = 0;
	ktime_get_update_offsets_now(&seq2, &r, &b, &ta);
	EXPECT_NE(seq2, seq);
	EXPECT_EQ(r, offs_real());
}

KTEST(timekeeping, inject_offset_limits)
{
	real_clock_restore restore;
	struct timespec64 start = { 1000, 0 };
	ASSERT_EQ(do_settimeofday64(&start), 0);
	ktime_t real = offs_real();
	// 1000 s + this would pass the last second whose nanoseconds fit.
	struct timespec64 too_far = { 9223372035LL - 500, 0 };
	struct timespec64 bad_ns = { 1, 1000000000 };
	struct timespec64 hour = { 3600, 0 };

	EXPECT_EQ(timekeeping_inject_offset(&too_far), -EINVAL);
	EXPECT_EQ(timekeeping_inject_offset(&bad_ns), -EINVAL);
	EXPECT_EQ(offs_real(), real);
	EXPECT_EQ(timekeeping_inject_offset(&hour), 0);
	EXPECT_EQ(offs_real(), real + 3600 * NSEC_PER_SEC);
}

namespace {

struct {
	struct hrtimer timer;
	ktime_t expires;
	bool fired;
	unsigned int fired_on;
	struct ktest_cpu_thread th;
} far_timer;

enum hrtimer_restart far_timer_fn(struct hrtimer *)
{
	far_timer.fired_on = smp_processor_id();
	WRITE_ONCE(far_timer.fired, true);
	return HRTIMER_NORESTART;
}

/* Arms the timer on the thread's CPU, which then idles until it fires. */
void arm_far_timer(void *)
{
	hrtimer_init(&far_timer.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS_HARD);
	far_timer.timer.function = far_timer_fn;
	hrtimer_start(&far_timer.timer, far_timer.expires, HRTIMER_MODE_ABS_HARD);
}

} // namespace

/*
 * A real-clock timer armed on another CPU for a minute ahead fires soon
 * after the clock is set past it: every CPU's device is reprogrammed, not
 * only this one's.
 */
KTEST(timekeeping, setting_the_clock_fires_another_cpus_real_time_timer)
{
	unsigned int cpus[2];
	if (!ktest_online_cpus(t, 2, cpus))
		return;
	real_clock_restore restore;
	memset(&far_timer, 0, sizeof(far_timer));
	far_timer.expires = ktime_get_real() + 60 * NSEC_PER_SEC;
	ASSERT_EQ(ktest_cpu_thread_start(&far_timer.th, cpus[1], arm_far_timer, nullptr), 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&far_timer.th, 5000));
	EXPECT_FALSE(READ_ONCE(far_timer.fired));

	struct timespec64 later = ns_to_timespec64(far_timer.expires + NSEC_PER_SEC);
	ASSERT_EQ(do_settimeofday64(&later), 0);
	EXPECT_TRUE(ktest_wait_until([] { return READ_ONCE(far_timer.fired); }, 1000));
	EXPECT_EQ(far_timer.fired_on, cpus[1]);
	hrtimer_cancel(&far_timer.timer);
}

KTEST(timekeeping, settimeofday_needs_the_capability)
{
	real_clock_restore restore;
	struct timespec64 ts = { 946684800, 0 };
	struct timezone west = { 901, 0 };
	struct timezone bad_tz_ok_time = { 0, 0 };
	ktime_t real = offs_real();

	EXPECT_EQ(do_sys_settimeofday64(nullptr, &west), -EINVAL);
	ts.tv_nsec = 1000000000;
	EXPECT_EQ(do_sys_settimeofday64(&ts, nullptr), -EINVAL);
	ts.tv_nsec = 0;

	int denied;
	{
		unprivileged_scope user;
		denied = do_sys_settimeofday64(&ts, &bad_tz_ok_time);
	}
	EXPECT_EQ(denied, -EPERM);
	EXPECT_EQ(offs_real(), real);

	EXPECT_EQ(do_sys_settimeofday64(&ts, nullptr), 0);
	EXPECT_EQ(ktime_get_real_seconds(), 946684800);
}

KTEST(timekeeping, tick_accumulation_keeps_time_continuous)
{
	next_jiffy();
	next_jiffy();
	ktime_t before = ktime_get();
	update_wall_time();
	ktime_t after = ktime_get();
	struct timespec64 coarse, mono;

	EXPECT_GE(after, before);
	// One cycle of the clock in use.
	EXPECT_EQ(ktime_get_resolution_ns(), curr_clocksource->mult >> curr_clocksource->shift);
	EXPECT_LE(ktime_get_mono_fast_ns(), static_cast<u64>(ktime_get()));
	EXPECT_LE(ktime_get_raw_fast_ns(), static_cast<u64>(ktime_get_raw()));

	// The coarse clock is the last update: within a jiffy of the real
	// clock right after it. An emulated CPU can stall for a jiffy between
	// two reads, so the window is measured again after a fresh update.
	bool coarse_within = false, fast_within = false;
	for (int attempt = 0; attempt < 5 && !(coarse_within && fast_within); attempt++) {
		next_jiffy();
		update_wall_time();
		ktime_get_coarse_ts64(&coarse);
		ktime_get_ts64(&mono);
		EXPECT_LE(timespec64_to_ns(&coarse), timespec64_to_ns(&mono));
		coarse_within = timespec64_to_ns(&coarse) + TICK_NSEC >= timespec64_to_ns(&mono);
		fast_within = ktime_get_mono_fast_ns() + TICK_NSEC >= static_cast<u64>(ktime_get());
	}
	EXPECT_TRUE(coarse_within);
	EXPECT_TRUE(fast_within);
}

namespace {
u64 read_arch_counter(struct clocksource *)
{
	return read_sysreg(cntvct_el0);
}
} // namespace

KTEST(timekeeping, suspend_with_a_running_counter_adds_boot_time)
{
	struct clocksource cs = {};
	cs.read = read_arch_counter;
	cs.mask = CLOCKSOURCE_MASK(56);
	cs.name = "test-suspend";
	cs.rating = 400;
	cs.flags = CS_CONTINUOUS | CS_RUNS_IN_SUSPEND;
	clocksource_register_hz(&cs, static_cast<u32>(read_sysreg(cntfrq_el0)));

	ktime_t boot_before = ktime_mono_to_any(0, TK_OFFS_BOOT);
	u64 mono_before = ktime_get_mono_fast_ns();
	u64 counter_before = sched_clock();
	timekeeping_suspend();
	u64 frozen = ktime_get_mono_fast_ns();
	for (int i = 0; i < 30; i++)
		udelay(1000);
	EXPECT_EQ(ktime_get_mono_fast_ns(), frozen);	// fast readers are frozen
	timekeeping_resume();
	u64 mono_after = ktime_get_mono_fast_ns();
	ktime_t slept = ktime_mono_to_any(0, TK_OFFS_BOOT) - boot_before;
	u64 counter_span = sched_clock() - counter_before;

	EXPECT_TRUE(timekeeping_rtc_skipresume());
	// The sleep is what the counter ran while suspended: at least the
	// 30 ms waited, at most the whole span around it.
	EXPECT_GE(slept, 30 * NSEC_PER_MSEC);
	EXPECT_LE(static_cast<u64>(slept), counter_span);
	EXPECT_GE(frozen, mono_before);
	// Monotonic time does not count the sleep, and does not step back at resume.
	EXPECT_LE(frozen, mono_after);
	// Monotonic time and the sleep share the span; counting the sleep in
	// both would overrun it by 30 ms (a rounding's worth is allowed).
	EXPECT_LE(mono_after - mono_before + static_cast<u64>(slept), counter_span + NSEC_PER_MSEC);
	clocksource_unregister(&cs);
}

namespace {
struct fast_reader {
	volatile bool stop;
	volatile unsigned long reads[4];
	volatile unsigned long backwards[4];
	volatile bool started[4];
};
fast_reader stress;

void read_fast_clock(void *arg)
{
	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<unsigned long>(arg));
	u64 last = ktime_get_mono_fast_ns();
	unsigned long reads = 0, backwards = 0;

	while (!stress.stop) {
		u64 now = ktime_get_mono_fast_ns();
		if (now < last)
			backwards++;
		last = now;
		reads++;
		stress.started[cpu] = true;
	}
	stress.reads[cpu] = reads;
	stress.backwards[cpu] = backwards;
}
} // namespace

/*
 * Readers on other CPUs see a monotonic fast clock while the boot CPU
 * updates the timekeeper, read from a fine-grained counter so that a torn
 * copy would show.
 */
KTEST(timekeeping, fast_clock_monotonic_across_cpus)
{
	unsigned int n = ktest_secondary_cpus();

	if (n == 0) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	if (n > 3)
		n = 3;
	struct clocksource cs = {};
	cs.read = read_arch_counter;
	cs.mask = CLOCKSOURCE_MASK(56);
	cs.name = "test-stress";
	cs.rating = 400;
	cs.flags = CS_CONTINUOUS;
	clocksource_register_hz(&cs, static_cast<u32>(read_sysreg(cntfrq_el0)));

	memset(&stress, 0, sizeof(stress));
	for (unsigned int cpu = 1; cpu <= n; cpu++)
		ASSERT_EQ(ktest_start_secondary(cpu, read_fast_clock,
						reinterpret_cast<void *>(static_cast<unsigned long>(cpu))),
			  0);

	u64 last = ktime_get_mono_fast_ns();
	unsigned long backwards = 0;
	// At least 20 ticks, and until every reader has read: a loaded host
	// may start the other CPUs late. Counted by the local clock, not
	// jiffies: the CPU that keeps jiffies may be a reader, its interrupts
	// masked until the end.
	u64 start = local_clock();
	u64 end = start + 20 * TICK_NSEC, give_up = start + 5 * static_cast<u64>(NSEC_PER_SEC);
	auto all_read = [n] {
		for (unsigned int cpu = 1; cpu <= n; cpu++)
			if (!stress.started[cpu])
				return false;
		return true;
	};
	while (local_clock() < end || (!all_read() && local_clock() < give_up)) {
		update_wall_time();
		struct timespec64 off = { 0, 1 };
		timekeeping_inject_offset(&off);	// a full update with a clock set
		u64 now = ktime_get_mono_fast_ns();
		if (now < last)
			backwards++;
		last = now;
	}
	stress.stop = true;
	for (unsigned int cpu = 1; cpu <= n; cpu++) {
		EXPECT_TRUE(ktest_wait_secondary(cpu, 1000));
		EXPECT_LT(0UL, stress.reads[cpu]);
		EXPECT_EQ(stress.backwards[cpu], 0UL);
	}
	EXPECT_EQ(backwards, 0UL);
	clocksource_unregister(&cs);
}

/*
 * The wired calls, through the table. A kernel task's address limit lets
 * them copy from kernel buffers here; an unmapped address is a fault.
 */
KTEST(timekeeping, time_of_day_calls)
{
	real_clock_restore restore;
	struct __kernel_old_timeval tv = {};
	struct timezone tz = { 1, 1 };
	struct pt_regs regs = {};
	ktime_t real = offs_real();

	EXPECT_TRUE(sys_call_table[__NR_gettimeofday] == __arm64_sys_gettimeofday);
	EXPECT_TRUE(sys_call_table[__NR_settimeofday] == __arm64_sys_settimeofday);
	regs.regs[0] = reinterpret_cast<u64>(&tv);
	regs.regs[1] = reinterpret_cast<u64>(&tz);
	time64_t before = ktime_get_real_seconds();
	EXPECT_EQ(__arm64_sys_gettimeofday(&regs), 0L);
	EXPECT_GE(tv.tv_sec, before);
	EXPECT_LE(tv.tv_sec, ktime_get_real_seconds());
	EXPECT_LT(tv.tv_usec, 1000000L);
	EXPECT_EQ(tz.tz_minuteswest, sys_tz.tz_minuteswest);

	tv = { 946684800, 1000000 };
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), static_cast<long>(-EINVAL));
	tv.tv_usec = 0;
	tz = { 901, 0 };
	EXPECT_EQ(sys_settimeofday(&tv, &tz), static_cast<long>(-EINVAL));
	EXPECT_EQ(offs_real(), real);
	EXPECT_EQ(sys_settimeofday(reinterpret_cast<const struct __kernel_old_timeval *>(16), nullptr),
		  static_cast<long>(-EFAULT));
	EXPECT_EQ(sys_gettimeofday(reinterpret_cast<struct __kernel_old_timeval *>(16), nullptr),
		  static_cast<long>(-EFAULT));
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), 0L);
	EXPECT_EQ(ktime_get_real_seconds(), 946684800);
}
