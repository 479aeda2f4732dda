/*
 * The tick after the switch to one-shot mode: the sched timer keeps the
 * period and jiffies in step; an idle CPU stops its tick, takes almost no
 * timer interrupts while a task sleeps, and jiffies catch up when it
 * wakes; the idle time lands in the idle or iowait total; tick
 * dependencies keep a full-dynticks CPU's tick.
 * On several CPUs, an idle secondary CPU takes almost no timer
 * interrupts while the CPU that keeps time moves jiffies on.
 */
#include <asm/irq_work.h>
#include <asm/irqflags.h>
#include <asm/smp.h>
#include <tovek/completion.h>
#include <tovek/cpuhotplug.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/hrtimer.h>
#include <tovek/irqdesc.h>
#include <tovek/jiffies.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/seqlock.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>
#include <tovek/timer.h>

#include "../../sched/tests/ktask.h"
#include "../tick_internal.h"
#include "../time_internal.h"

namespace {

struct tick_sched *boot_ts(void)
{
	return tick_get_tick_sched(static_cast<int>(smp_processor_id()));
}

unsigned int timer_irq(void)
{
	return static_cast<unsigned int>(tick_get_device(static_cast<int>(smp_processor_id()))->evtdev->irq);
}

unsigned int timer_interrupts(void)
{
	return kstat_irqs_cpu(timer_irq(), static_cast<int>(smp_processor_id()));
}

/* The CPUs whose idle tick the tests look at. */
constexpr int NR_CPUS_TESTED = 8;

unsigned long next_jiffy(void)
{
	unsigned long j = jiffies;
	while (jiffies == j)
		cpu_relax();
	return jiffies;
}

} // namespace

KTEST(tick_sched, one_shot_device_takes_the_tick_over)
{
	struct tick_sched *ts = boot_ts();
	// The switch is made by the first tick after the clocksource allowed it.
	next_jiffy();
	EXPECT_EQ(tick_get_device(static_cast<int>(smp_processor_id()))->mode, TICKDEV_MODE_ONESHOT);
	EXPECT_TRUE(tick_nohz_active & 1);
	if (this_cpu_ptr(&hrtimer_bases)->hres_active) {
		EXPECT_EQ(ts->nohz_mode, NOHZ_MODE_HIGHRES);
		EXPECT_EQ(hrtimer_resolution, 1U);
	} else {
		EXPECT_EQ(ts->nohz_mode, NOHZ_MODE_LOWRES);
		EXPECT_EQ(hrtimer_resolution, static_cast<unsigned int>(TICK_NSEC));
	}
	// A notice once the mode is chosen changes nothing.
	tick_clock_notify();
	EXPECT_EQ(tick_check_oneshot_change(1), 0);
	EXPECT_FALSE(ts->check_clocks & 1);
}

KTEST(tick_sched, sched_timer_fires_at_the_tick_period)
{
	struct tick_sched *ts = boot_ts();
	// Each tick moves the timer by whole periods and keeps jiffies anchored to it.
	next_jiffy();
	ktime_t e0 = hrtimer_get_expires(&ts->sched_timer);
	next_jiffy();
	ktime_t e1 = hrtimer_get_expires(&ts->sched_timer);
	EXPECT_LT(e0, e1);
	EXPECT_EQ((e1 - e0) % TICK_PERIOD_NS, 0);

	unsigned long flags;
	local_irq_save(flags);
	EXPECT_EQ(tick_next_period, last_jiffies_update + TICK_PERIOD_NS);
	local_irq_restore(flags);
	unsigned long j = jiffies;
	mdelay(50);
	EXPECT_LT(j, jiffies);

	// Half a second busy, measured on the counter: one jiffy per period,
	// each from one interrupt (fewer when the host stalls the emulated
	// CPU: the half second then takes longer, and one interrupt catches
	// up several periods; never a storm).
	unsigned long j0 = next_jiffy();
	unsigned int c0 = timer_interrupts();
	u64 t0 = sched_clock();
	mdelay(500);
	unsigned long j1 = next_jiffy();
	unsigned int irqs = timer_interrupts() - c0;
	u64 took = sched_clock() - t0;
	long expected = static_cast<long>(took / TICK_NSEC);
	long ticks = static_cast<long>(j1 - j0);
	EXPECT_GE(ticks, expected - 1);
	EXPECT_LE(ticks, expected + 1);
	EXPECT_LE(irqs, static_cast<unsigned int>(ticks) + 3);
	if (took < 600 * NSEC_PER_MSEC)
		EXPECT_GE(irqs, static_cast<unsigned int>(ticks) / 2);
}

namespace {

struct sleeper {
	bool io;
	unsigned long start;
	unsigned long slept;
	struct completion done;
};

void sleep_one_second(void *arg)
{
	auto *s = static_cast<struct sleeper *>(arg);
	unsigned long j0 = jiffies;
	WRITE_ONCE(s->start, j0);
	set_current_state(TSTATE_UNINTERRUPTIBLE);
	if (s->io)
		io_schedule_timeout(HZ);
	else
		schedule_timeout(HZ);
	s->slept = jiffies - j0;
	complete(&s->done);
}

const struct idle_case {
	const char *name;
	bool io;
} idle_cases[] = {
	{ "idle", false },
	{ "iowait", true },
};

} // namespace

/*
 * With the sleeper and the runner both asleep, the CPU's idle task runs
 * the idle loop, whose tick stays stopped until the sleeper's timer.
 */
KTEST_TABLE(tick_sched, idle_cpu_stops_the_tick_while_a_task_sleeps, idle_cases, c)
{
	struct tick_sched *ts = boot_ts();
	// With nohz=off, or while it keeps time for full-dynticks CPUs, the CPU ticks on.
	bool keeps_tick = ts->nohz_mode == NOHZ_MODE_INACTIVE || tick_nohz_full_running;
	ktest_timed(t, 3, [&](struct ktest *t) {
		struct sleeper s = { c.io, 0, 0, {} };
		init_completion(&s.done);
		struct task_struct *p = ktask_create(sleep_one_second, &s, "tick-sleeper", 0);
		ASSERT_TRUE(p != nullptr);
		ktask_start(p);
		ASSERT_TRUE(ktask_wait_asleep(p, 2000));

		int cpu = static_cast<int>(smp_processor_id());
		u64 idle0 = get_cpu_idle_time_us(cpu, nullptr);
		u64 iowait0 = get_cpu_iowait_time_us(cpu, nullptr);
		unsigned long sleeps0 = ts->idle_sleeps;
		unsigned int c0 = timer_interrupts();
		// The runner sleeps without a timer of its own in the way: the
		// completion's time-out is far past the sleeper's second.
		wait_for_completion_timeout(&s.done, 5 * HZ);
		unsigned int irqs = timer_interrupts() - c0;
		unsigned long ticks = jiffies - READ_ONCE(s.start);
		ASSERT_TRUE(ktask_wait_dead(p, 2000));
		ktask_free(p);

		EXPECT_GE(s.slept, 100UL);
		// The wheel's granularity at 1 s is 8 jiffies; more is what a loaded
		// host can hold the machine. A sleeper whose timer never fired would
		// wake only with the runner's time-out, at 5 s.
		EXPECT_LE(s.slept, 400UL);
		// Woken, the runner finds jiffies caught up with the whole second
		// (it may have seen the sleeper asleep only some jiffies late, when
		// the sleeper ran on another CPU).
		EXPECT_GE(ticks, 95UL);
		if (keeps_tick) {
			EXPECT_GE(irqs, 50U);
			EXPECT_EQ(ts->idle_sleeps, sleeps0);
			return;
		}
		// 100 ticks passed with only a handful of timer interrupts.
		EXPECT_LE(irqs, 10U);
		EXPECT_LT(sleeps0, ts->idle_sleeps);
		// Leaving idle restarted the tick, and the jiffies anchor moved with it.
		EXPECT_FALSE(tick_nohz_tick_stopped());
		EXPECT_FALSE(ts->inidle);
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			EXPECT_TRUE(hrtimer_is_queued(&ts->sched_timer));
		unsigned long flags;
		local_irq_save(flags);
		EXPECT_EQ(tick_next_period, last_jiffies_update + TICK_PERIOD_NS);
		EXPECT_EQ(tick_next_period % TICK_PERIOD_NS, hrtimer_get_expires(&ts->sched_timer) % TICK_PERIOD_NS);
		local_irq_restore(flags);

		// The second went to the total the sleeper's kind of wait belongs to.
		u64 idle = get_cpu_idle_time_us(cpu, nullptr) - idle0;
		u64 iowait = get_cpu_iowait_time_us(cpu, nullptr) - iowait0;
		EXPECT_GE(c.io ? iowait : idle, 900000ULL);
		EXPECT_LT(c.io ? idle : iowait, 100000ULL);
	});
}

namespace {

struct busy_cpu {
	unsigned int cpu;
	unsigned int irqs;
	unsigned long ticks;
	bool stalled; // the host held the emulated CPU up meanwhile
	struct ktest_cpu_thread th;
};

/* A third of a second busy on the CPU, counting its own timer interrupts. */
void busy_a_while(void *arg)
{
	auto *b = static_cast<struct busy_cpu *>(arg);
	unsigned int c0 = timer_interrupts();
	unsigned long j0 = jiffies;
	u64 t0 = sched_clock();
	mdelay(300);
	b->irqs = timer_interrupts() - c0;
	b->ticks = jiffies - j0;
	b->stalled = sched_clock() - t0 > 400 * NSEC_PER_MSEC;
}

} // namespace

/*
 * Another CPU ticks while it runs a task and stops its tick once idle
 * (a full-dynticks one as well):
 * then, while this CPU sleeps a second, no secondary CPU takes more than
 * a few timer interrupts and the CPU that keeps time moves jiffies on.
 */
KTEST(tick_sched, idle_secondary_cpu_stops_its_tick_while_time_goes_on)
{
	// Full-dynticks CPUs stop it idle too; only nohz=off keeps it.
	if (boot_ts()->nohz_mode == NOHZ_MODE_INACTIVE) {
		ktest_skip(t, "idle CPUs keep their tick on this boot");
		return;
	}
	unsigned int cpus[NR_CPUS_TESTED];
	unsigned int n = min(num_online_cpus(), static_cast<unsigned int>(NR_CPUS_TESTED));
	if (n < 2) {
		ktest_skip(t, "needs a second online CPU (--smp 2)");
		return;
	}
	if (!ktest_online_cpus(t, n, cpus))
		return;
	static struct busy_cpu b;
	b.cpu = cpus[n - 1];
	ASSERT_EQ(ktest_cpu_thread_start(&b.th, b.cpu, busy_a_while, &b), 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&b.th, 5000));
	// Busy, it took its tick: one interrupt a period, fewer when stalled
	// (a full-dynticks CPU running one task may do without).
	if (!tick_nohz_full_cpu(static_cast<int>(b.cpu)) && !b.stalled)
		EXPECT_GE(b.irqs, static_cast<unsigned int>(b.ticks) / 2);
	EXPECT_LE(b.irqs, static_cast<unsigned int>(b.ticks) + 3);

	struct tick_sched *ts = tick_get_tick_sched(static_cast<int>(b.cpu));
	// Bit-fields: the sleep between the reads makes the compiler read them afresh.
	ktest_wait_until([ts] { return ts->inidle && ts->tick_stopped; }, 2000);
	ASSERT_TRUE(ts->tick_stopped);

	unsigned int irq = timer_irq(), c0[NR_CPUS_TESTED];
	u64 idle0 = get_cpu_idle_time_us(static_cast<int>(b.cpu), nullptr);
	for (unsigned int i = 1; i < n; i++)
		c0[i] = kstat_irqs_cpu(irq, static_cast<int>(cpus[i]));
	unsigned long j0 = jiffies;
	schedule_timeout_uninterruptible(HZ);
	EXPECT_GE(jiffies - j0, 95UL);
	for (unsigned int i = 1; i < n; i++)
		EXPECT_LE(kstat_irqs_cpu(irq, static_cast<int>(cpus[i])) - c0[i], 10U);
	EXPECT_GE(get_cpu_idle_time_us(static_cast<int>(b.cpu), nullptr) - idle0, 900000ULL);
}

namespace {

/*
 * Makes the boot CPU a full-dynticks CPU for the test's scope, with
 * interrupts masked; a tick the test stopped is restarted on the way out.
 */
struct full_dynticks_boot_cpu {
	unsigned long flags;
	bool running = tick_nohz_full_running;
	struct cpumask *mask = tick_nohz_full_mask;
	struct cpumask only_me;
	struct tick_sched *ts = boot_ts();
	full_dynticks_boot_cpu()
	{
		local_irq_save(flags);
		cpumask_clear(&only_me);
		cpumask_set_cpu(smp_processor_id(), &only_me);
		tick_nohz_full_mask = &only_me;
		tick_nohz_full_running = true;
	}
	void restart()
	{
		if (ts->tick_stopped)
			tick_nohz_restart_sched_tick(ts, ktime_get());
		if (READ_ONCE(tick_do_timer_cpu) == TICK_DO_TIMER_NONE)
			WRITE_ONCE(tick_do_timer_cpu, static_cast<int>(smp_processor_id()));
	}
	~full_dynticks_boot_cpu()
	{
		restart();
		tick_nohz_full_running = running;
		tick_nohz_full_mask = mask;
		local_irq_restore(flags);
	}
};

enum dep_kind { DEP_GLOBAL, DEP_CPU, DEP_TASK };

void set_dep(dep_kind kind, enum tick_dep_bits bit)
{
	switch (kind) {
	case DEP_GLOBAL:
		tick_nohz_dep_set(bit);
		break;
	case DEP_CPU:
		tick_nohz_dep_set_cpu(static_cast<int>(smp_processor_id()), bit);
		break;
	case DEP_TASK:
		tick_nohz_dep_set_task(current, bit);
		break;
	}
}

void clear_dep(dep_kind kind, enum tick_dep_bits bit)
{
	switch (kind) {
	case DEP_GLOBAL:
		tick_nohz_dep_clear(bit);
		break;
	case DEP_CPU:
		tick_nohz_dep_clear_cpu(static_cast<int>(smp_processor_id()), bit);
		break;
	case DEP_TASK:
		tick_nohz_dep_clear_task(current, bit);
		break;
	}
}

const struct dep_case {
	const char *name;
	dep_kind kind;
	enum tick_dep_bits bit;
	bool keeps_tick;
} dep_cases[] = {
	{ "global POSIX timer", DEP_GLOBAL, TICK_DEP_BIT_POSIX_TIMER, true },
	{ "cpu scheduler", DEP_CPU, TICK_DEP_BIT_SCHED, true },
	{ "cpu RCU", DEP_CPU, TICK_DEP_BIT_RCU, true },
	{ "task perf events", DEP_TASK, TICK_DEP_BIT_PERF_EVENTS, true },
	{ "global unstable clock", DEP_GLOBAL, TICK_DEP_BIT_CLOCK_UNSTABLE, true },
	{ "cpu expedited RCU alone", DEP_CPU, TICK_DEP_BIT_RCU_EXP, false },
};

} // namespace

KTEST_TABLE(tick_sched, dependency_keeps_a_full_dynticks_tick, dep_cases, c)
{
	full_dynticks_boot_cpu f;
	struct tick_sched *ts = f.ts;
	if (ts->nohz_mode == NOHZ_MODE_INACTIVE) {
		ktest_skip(t, "the tick never stops with nohz=off");
		return;
	}
	// Without the dependency the tick stops, unless a timer is due within a period.
	tick_nohz_full_update_tick(ts);
	if (!ts->tick_stopped) {
		ktest_skip(t, "a timer of the system is due within a tick period");
		return;
	}
	f.restart();

	set_dep(c.kind, c.bit);
	tick_nohz_full_update_tick(ts);
	EXPECT_EQ(static_cast<bool>(ts->tick_stopped), !c.keeps_tick);
	// A tick that stopped restarts as soon as a dependency is there.
	if (ts->tick_stopped) {
		set_dep(DEP_CPU, TICK_DEP_BIT_SCHED);
		tick_nohz_full_update_tick(ts);
		EXPECT_FALSE(ts->tick_stopped);
		clear_dep(DEP_CPU, TICK_DEP_BIT_SCHED);
	}
	clear_dep(c.kind, c.bit);
	tick_nohz_full_update_tick(ts);
	EXPECT_TRUE(ts->tick_stopped);
}

/* The first dependency on a CPU kicks it once; more bits and clearing do not. */
KTEST(tick_sched, first_dependency_kicks_the_cpu)
{
	if (!arch_irq_work_has_interrupt()) {
		ktest_skip(t, "no irq_work self-interrupt");
		return;
	}
	unsigned int cpu = smp_processor_id();
	unsigned int kicks0 = ipi_count_cpu(cpu, IPI_IRQ_WORK);
	{
		full_dynticks_boot_cpu f;
		tick_nohz_dep_set_cpu(static_cast<int>(cpu), TICK_DEP_BIT_SCHED);
		tick_nohz_dep_set_cpu(static_cast<int>(cpu), TICK_DEP_BIT_RCU);
		tick_nohz_dep_clear_cpu(static_cast<int>(cpu), TICK_DEP_BIT_SCHED);
		tick_nohz_dep_clear_cpu(static_cast<int>(cpu), TICK_DEP_BIT_RCU);
		EXPECT_EQ(atomic_read(&f.ts->tick_dep_mask), 0);
	}
	// The kick is taken once interrupts are unmasked again.
	unsigned long j = jiffies;
	while (ipi_count_cpu(cpu, IPI_IRQ_WORK) == kicks0 && jiffies - j < 10)
		cpu_relax();
	EXPECT_EQ(ipi_count_cpu(cpu, IPI_IRQ_WORK), kicks0 + 1);

	// A CPU that does not run full dynticks is never kicked.
	tick_nohz_dep_set_cpu(static_cast<int>(cpu), TICK_DEP_BIT_SCHED);
	tick_nohz_dep_clear_cpu(static_cast<int>(cpu), TICK_DEP_BIT_SCHED);
	mdelay(20);
	EXPECT_EQ(ipi_count_cpu(cpu, IPI_IRQ_WORK), kicks0 + 1);
}

KTEST(tick_sched, idle_statistics_are_kept_once_tickless)
{
	u64 last = 0;
	if (!tick_nohz_active) {
		EXPECT_EQ(get_cpu_idle_time_us(0, &last), ~0ULL);
		EXPECT_EQ(get_cpu_iowait_time_us(0, nullptr), ~0ULL);
		return;
	}
	u64 before = static_cast<u64>(ktime_to_us(ktime_get()));
	EXPECT_NE(get_cpu_idle_time_us(0, &last), ~0ULL);
	EXPECT_GE(last, before);
	EXPECT_NE(get_cpu_iowait_time_us(0, nullptr), ~0ULL);
}

/*
 * Booted with "nohz_full=" (ktest.expect.nohz_full = the mask's bits):
 * the named CPUs run full dynticks, the boot CPU keeps time for them and
 * may not go away, and kicks skip CPUs that are not online.
 */
KTEST(tick_sched, nohz_full_names_the_cpus_that_run_tickless)
{
	unsigned long long expected;
	if (!ktest_param_ull("ktest.expect.nohz_full", &expected)) {
		ktest_skip(t, "booted without nohz_full=");
		return;
	}
	ASSERT_TRUE(tick_nohz_full_running);
	EXPECT_EQ(cpumask_bits(tick_nohz_full_mask)[0], static_cast<unsigned long>(expected));
	int cpu = static_cast<int>(smp_processor_id());
	EXPECT_FALSE(tick_nohz_full_cpu(cpu));
	EXPECT_EQ(READ_ONCE(tick_do_timer_cpu), cpu);
	EXPECT_EQ(tick_nohz_cpu_down(static_cast<unsigned int>(cpu)), -EBUSY);
	EXPECT_EQ(tick_nohz_cpu_down(1), 0);
	// Its hot-plug state refuses to take it away.
	EXPECT_EQ(cpu_down(static_cast<unsigned int>(cpu)), -EBUSY);
	EXPECT_TRUE(cpu_online(static_cast<unsigned int>(cpu)));

	ktest_capture_start();
	tick_nohz_dep_set(TICK_DEP_BIT_SCHED);
	tick_nohz_dep_clear(TICK_DEP_BIT_SCHED);
	tick_nohz_full_kick_cpu(1);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("irq_work for CPU"), 0);
}
