/*
 * High-resolution timers on the boot CPU's bases: which base a timer
 * lands on, forwarding, a restarting callback that also re-arms itself,
 * cancellation from inside the callback, and the interrupt's give-up rule
 * when programming keeps failing.
 *
 * Timers with expiries in the past are run by hand through the path the
 * CPU's mode uses (the interrupt in high-resolution mode, the tick's queue
 * run otherwise); the interrupt's own rules are driven with a programming
 * hook that fails on purpose and the CPU's sched timer out of the queue.
 */
#include <asm/irqflags.h>
#include <tovek/delay.h>
#include <tovek/errno.h>
#include <tovek/hrtimer.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>

#include "../time_internal.h"

namespace {
struct base_case {
	clockid_t clock;
	enum hrtimer_mode mode;
	unsigned int index;
};
const base_case base_cases[] = {
	{ CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC },	// a duration: monotonic
	{ CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME },
	{ CLOCK_REALTIME, HRTIMER_MODE_REL_SOFT, HRTIMER_BASE_MONOTONIC_SOFT },
	{ CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT, HRTIMER_BASE_MONOTONIC_SOFT },
	{ CLOCK_BOOTTIME, HRTIMER_MODE_REL, HRTIMER_BASE_BOOTTIME },
	{ CLOCK_TAI, HRTIMER_MODE_ABS_PINNED_SOFT, HRTIMER_BASE_TAI_SOFT },
};

struct hrtimer_cpu_base *local_base(void)
{
	return this_cpu_ptr(&hrtimer_bases);
}

unsigned int queued_count(struct hrtimer_clock_base *base)
{
	unsigned int n = 0;

	for (struct timerqueue_node *node = timerqueue_getnext(&base->active); node;
	     node = timerqueue_iterate_next(node))
		n++;
	return n;
}

struct restarting {
	struct hrtimer timer;
	bool rearm_itself;
	int calls;
	int cancel_from_callback;
	bool active_in_callback;
};

enum hrtimer_restart forward_and_restart(struct hrtimer *timer)
{
	struct restarting *r = container_of(timer, struct restarting, timer);

	r->calls++;
	r->cancel_from_callback = hrtimer_try_to_cancel(timer);
	r->active_in_callback = hrtimer_active(timer);
	// Far enough that one run never finds it due again, however slow the CPU.
	hrtimer_forward_now(timer, ms_to_ktime(10000));
	if (r->rearm_itself)
		hrtimer_start_range_ns(timer, hrtimer_get_softexpires(timer), 0, HRTIMER_MODE_ABS);
	return HRTIMER_RESTART;
}

/* Runs what is due with interrupts masked, as the CPU's timer interrupt would. */
void run_expired(void)
{
	unsigned long flags;

	local_irq_save(flags);
	if (local_base()->hres_active)
		hrtimer_interrupt(tick_get_device(static_cast<int>(smp_processor_id()))->evtdev);
	else
		hrtimer_run_queues();
	local_irq_restore(flags);
}

const bool rearm_cases[] = { false, true };

/* Programming that fails slowly, so the interrupt's time budget runs out. */
struct program_log {
	int calls;
	int forced;
	ktime_t last_expires;
	int fail_unforced;
	int delay_ms;
};
program_log plog;

/* The hook is global: other CPUs program their own devices through it meanwhile. */
int (*real_program)(ktime_t, int);
unsigned int faking_cpu;

int failing_program(ktime_t expires, int force)
{
	if (static_cast<unsigned int>(smp_processor_id()) != READ_ONCE(faking_cpu))
		return real_program(expires, force);
	plog.calls++;
	plog.last_expires = expires;
	if (force) {
		plog.forced++;
		return 0;
	}
	mdelay(plog.delay_ms);
	return plog.fail_unforced ? -ETIME : 0;
}

/*
 * Puts the boot CPU in high-resolution mode with the test's programming,
 * interrupts masked and the tick's sched timer out of the queue, so that
 * only the test's timers are programmed; then gives the real state back
 * and reprograms the device for it.
 */
struct fake_hres {
	int (*saved)(ktime_t, int) = hrtimer_program_event;
	unsigned long flags;
	unsigned int was_hres;
	bool had_tick;
	struct hrtimer *tick = &tick_get_tick_sched(static_cast<int>(smp_processor_id()))->sched_timer;
	fake_hres(int fail, int delay_ms)
	{
		local_irq_save(flags);
		had_tick = tick->base && hrtimer_cancel(tick) == 1;
		plog = {};
		plog.fail_unforced = fail;
		plog.delay_ms = delay_ms;
		real_program = saved;
		WRITE_ONCE(faking_cpu, static_cast<unsigned int>(smp_processor_id()));
		smp_wmb();
		hrtimer_program_event = failing_program;
		was_hres = local_base()->hres_active;
		local_base()->hres_active = 1;
	}
	~fake_hres()
	{
		struct hrtimer_cpu_base *b = local_base();

		b->hres_active = was_hres;
		b->hang_detected = 0;
		hrtimer_program_event = saved;
		if (had_tick) {
			hrtimer_forward(tick, ktime_get(), TICK_NSEC);
			hrtimer_start_range_ns(tick, hrtimer_get_expires(tick), 0, HRTIMER_MODE_ABS_PINNED_HARD);
		}
		hrtimers_resume_local();
		local_irq_restore(flags);
	}
};

enum hrtimer_restart count_only(struct hrtimer *timer)
{
	return HRTIMER_NORESTART;
}
} // namespace

KTEST_TABLE(hrtimer, clock_and_mode_choose_the_base, base_cases, c)
{
	struct hrtimer timer;

	hrtimer_init(&timer, c.clock, c.mode);
	EXPECT_EQ(timer.base->index, c.index);
	EXPECT_TRUE(timer.base == &local_base()->clock_base[c.index]);
	EXPECT_EQ(timer.is_soft, (c.mode & HRTIMER_MODE_SOFT) ? 1 : 0);
	EXPECT_FALSE(hrtimer_active(&timer));
}

KTEST(hrtimer, invalid_clock_uses_monotonic)
{
	struct hrtimer timer;

	ktest_capture_start();
	hrtimer_init(&timer, CLOCK_PROCESS_CPUTIME_ID, HRTIMER_MODE_ABS);
	ktest_capture_stop();
	EXPECT_EQ(timer.base->index, static_cast<unsigned int>(HRTIMER_BASE_MONOTONIC));
	EXPECT_EQ(ktest_capture_count("Invalid clockid 2. Using MONOTONIC"), 1);
}

KTEST_TABLE(hrtimer, forward_and_restart_queue_once, rearm_cases, rearm)
{
	struct restarting r = {};

	hrtimer_init(&r.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	// Other timers of the system (the local clock's wrap timer) share the base.
	unsigned int others = queued_count(r.timer.base);
	unsigned int other_bases = racy_read(local_base()->active_bases) & 1U;
	r.timer.function = forward_and_restart;
	r.rearm_itself = rearm;
	// The real tick must not run the queues meanwhile.
	unsigned long irqs;
	local_irq_save(irqs);
	hrtimer_start(&r.timer, 0, HRTIMER_MODE_ABS);	// already due
	EXPECT_TRUE(hrtimer_is_queued(&r.timer));

	ktime_t before = ktime_get();
	run_expired();

	EXPECT_EQ(r.calls, 1);
	EXPECT_EQ(r.cancel_from_callback, -1);	// its own callback is running
	EXPECT_TRUE(r.active_in_callback);
	EXPECT_TRUE(hrtimer_is_queued(&r.timer));
	EXPECT_EQ(queued_count(r.timer.base), others + 1);
	EXPECT_LT(before, hrtimer_get_expires(&r.timer));
	EXPECT_EQ(hrtimer_cancel(&r.timer), 1);
	EXPECT_FALSE(hrtimer_active(&r.timer));
	EXPECT_EQ(queued_count(r.timer.base), others);
	EXPECT_EQ(racy_read(local_base()->active_bases) & 1U, other_bases);
	local_irq_restore(irqs);
}

KTEST(hrtimer, forward_counts_overruns_and_honours_resolution)
{
	struct hrtimer timer;

	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&timer, 0);
	// An interval below the resolution (10 ms, or 1 ns in high-resolution
	// mode) steps by the resolution: 25 ms is passed one step after it is reached.
	u64 res = hrtimer_resolution;
	u64 steps = static_cast<u64>(ms_to_ktime(25)) / res + 1;
	EXPECT_EQ(hrtimer_forward(&timer, ms_to_ktime(25), 1), steps);
	EXPECT_EQ(hrtimer_get_expires(&timer), static_cast<ktime_t>(steps * res));
	EXPECT_EQ(hrtimer_forward(&timer, hrtimer_get_expires(&timer) - 1, ms_to_ktime(10)), 0ULL);	// not due
	// Saturates instead of wrapping.
	hrtimer_set_expires(&timer, KTIME_MAX - 5);
	EXPECT_EQ(hrtimer_forward(&timer, KTIME_MAX - 1, ms_to_ktime(10)), 1ULL);
	EXPECT_EQ(hrtimer_get_expires(&timer), KTIME_MAX);

	// Forwarding a queued timer would corrupt the queue: refused.
	timer.function = count_only;
	hrtimer_start(&timer, ktime_get() + ms_to_ktime(10000), HRTIMER_MODE_ABS);	// not run by the tick meanwhile
	ktest_capture_start();
	EXPECT_EQ(hrtimer_forward(&timer, KTIME_MAX - 1, ms_to_ktime(10)), 0ULL);
	ktest_capture_stop();
	EXPECT_EQ(hrtimer_cancel(&timer), 1);
	EXPECT_EQ(hrtimer_try_to_cancel(&timer), 0);
}

KTEST(hrtimer, earliest_timer_decides_the_next_event)
{
	struct hrtimer a, b;
	ktime_t now = ktime_get();

	// In high-resolution mode the device holds the next event, and the
	// tick's sched timer is always due within a period: look past it.
	if (local_base()->hres_active) {
		EXPECT_EQ(hrtimer_get_next_event(), static_cast<u64>(KTIME_MAX));
		fake_hres h(0, 0);
		const struct hrtimer *tick = h.tick;
		u64 others = hrtimer_next_event_without(tick);	// the system's own timers lie hours ahead
		hrtimer_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		a.function = count_only;
		hrtimer_start(&a, now + ms_to_ktime(5000), HRTIMER_MODE_ABS);
		EXPECT_EQ(hrtimer_next_event_without(tick), static_cast<u64>(hrtimer_get_expires(&a)));
		EXPECT_TRUE(racy_read(local_base()->next_timer) == &a);
		EXPECT_EQ(hrtimer_next_event_without(&a), others);
		hrtimer_cancel(&a);
		EXPECT_EQ(hrtimer_next_event_without(tick), others);
		return;
	}
	u64 others = hrtimer_get_next_event();	// the system's own timers lie hours ahead

	hrtimer_init(&a, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init(&b, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	a.function = b.function = count_only;
	hrtimer_start(&a, now + ms_to_ktime(5000), HRTIMER_MODE_ABS);
	hrtimer_start_range_ns(&b, ms_to_ktime(3000), 1000, HRTIMER_MODE_REL);

	u64 next = hrtimer_get_next_event();
	EXPECT_LE(static_cast<u64>(now + ms_to_ktime(3000) + 1000), next);
	EXPECT_EQ(next, static_cast<u64>(hrtimer_get_expires(&b)));
	EXPECT_TRUE(racy_read(local_base()->next_timer) == &b);
	EXPECT_LT(ms_to_ktime(2900), hrtimer_get_remaining(&b));
	hrtimer_cancel(&b);
	EXPECT_EQ(hrtimer_get_next_event(), static_cast<u64>(hrtimer_get_expires(&a)));
	hrtimer_cancel(&a);
	EXPECT_EQ(hrtimer_get_next_event(), others);
}

/*
 * Three failed programmings in one interrupt: give up, count one hang and
 * three retries, and delay the next event by the time spent, at most 100 ms.
 */
KTEST(hrtimer, three_programming_failures_detect_a_hang)
{
	struct hrtimer_cpu_base *cpu_base = local_base();
	fake_hres hres(1, 40);	// from here no real interrupt counts
	unsigned int hangs = cpu_base->nr_hangs, retries = cpu_base->nr_retries;
	unsigned int events = cpu_base->nr_events;
	unsigned long flags;
	// The report comes once a boot: a real hang on a loaded host may have made it.
	unsigned int hangs_anywhere = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		hangs_anywhere += per_cpu(hrtimer_bases, cpu).nr_hangs;

	local_irq_save(flags);
	ktest_capture_start();
	ktime_t before = ktime_get();
	hrtimer_interrupt(nullptr);
	ktest_capture_stop();
	ktime_t after = ktime_get();
	// Read before interrupts come back: the exit of an interrupt taken
	// then (another CPU's wake-up, say) may program the device itself.
	int calls = plog.calls, forced = plog.forced;
	ktime_t last = plog.last_expires;
	bool hang = cpu_base->hang_detected;
	// While the hang stands, arming an earlier timer leaves the device alone.
	struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer.function = count_only;
	hrtimer_start(&timer, ms_to_ktime(1), HRTIMER_MODE_REL);
	int calls_after_start = plog.calls;
	hrtimer_cancel(&timer);
	local_irq_restore(flags);

	EXPECT_EQ(cpu_base->nr_events, events + 1);
	EXPECT_EQ(cpu_base->nr_hangs, hangs + 1);
	EXPECT_EQ(cpu_base->nr_retries, retries + 3);
	EXPECT_TRUE(hang);
	EXPECT_EQ(calls, 4);	// three failures and the forced delay
	EXPECT_EQ(forced, 1);
	// 3 x 40 ms were spent: the delay is capped at 100 ms from the give-up,
	// which came at least 120 ms after the start.
	EXPECT_LE(last, after + ms_to_ktime(100));
	EXPECT_LE(before + ms_to_ktime(220), last);
	EXPECT_LE(static_cast<unsigned int>(100 * NSEC_PER_MSEC), cpu_base->max_hang_time);
	EXPECT_EQ(ktest_capture_count("hrtimer: interrupt took"), hangs_anywhere ? 0 : 1);
	EXPECT_EQ(calls_after_start, 4);

	// The next interrupt that programs successfully clears it.
	plog.fail_unforced = 0;
	plog.delay_ms = 0;
	local_irq_save(flags);
	hrtimer_interrupt(nullptr);
	local_irq_restore(flags);
	EXPECT_FALSE(cpu_base->hang_detected);
	EXPECT_EQ(cpu_base->nr_hangs, hangs + 1);
}

KTEST(hrtimer, interrupt_programs_the_next_timer)
{
	unsigned long flags;
	fake_hres hres(0, 0);
	struct hrtimer due, later;

	hrtimer_init(&due, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init(&later, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	due.function = later.function = count_only;
	ktime_t at = ktime_get() + ms_to_ktime(1000);
	hrtimer_start(&later, at, HRTIMER_MODE_ABS);
	EXPECT_EQ(plog.calls, 1);	// the new first timer was programmed
	EXPECT_EQ(plog.last_expires, at);
	hrtimer_start(&due, 0, HRTIMER_MODE_ABS);

	local_irq_save(flags);
	hrtimer_interrupt(nullptr);
	local_irq_restore(flags);
	EXPECT_FALSE(hrtimer_active(&due));
	EXPECT_TRUE(hrtimer_is_queued(&later));
	EXPECT_EQ(plog.last_expires, at);
	hrtimer_cancel(&later);
}

/* A sleep lasts its time-out and says so; a wake-up before it ends it early with -EINTR. */
KTEST(hrtimer, sleep_ends_at_its_time_out_or_a_wake_up)
{
	ktime_t zero = 0, soon = ms_to_ktime(1), long_sleep = ms_to_ktime(10000);

	EXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);	// a poll never sleeps

	ktime_t start = ktime_get();
	set_current_state(TSTATE_UNINTERRUPTIBLE);
	EXPECT_EQ(schedule_hrtimeout(&soon, HRTIMER_MODE_REL), 0);
	EXPECT_GE(ktime_get() - start, soon);
	EXPECT_EQ(READ_ONCE(current->__state), static_cast<unsigned int>(TSTATE_RUNNING));

	// A second sleeper's timer wakes the task 1 ms into a 10 s sleep.
	struct hrtimer_sleeper waker;
	hrtimer_init_sleeper(&waker, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	start = ktime_get();
	set_current_state(TSTATE_INTERRUPTIBLE);
	hrtimer_start(&waker.timer, soon, HRTIMER_MODE_REL);
	EXPECT_EQ(schedule_hrtimeout(&long_sleep, HRTIMER_MODE_REL), -EINTR);
	EXPECT_LT(ktime_get() - start, long_sleep);
	hrtimer_cancel(&waker.timer);
	EXPECT_TRUE(waker.task == nullptr);

	EXPECT_NE(hrtimer_nanosleep(ms_to_ktime(1), HRTIMER_MODE_REL, CLOCK_MONOTONIC), 0L);
}

KTEST(hrtimer, sleeper_fires_and_clears_its_task)
{
	struct hrtimer_sleeper sl;

	hrtimer_init_sleeper(&sl, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	EXPECT_TRUE(sl.task == current);
	hrtimer_set_expires_range_ns(&sl.timer, 0, 1000);
	hrtimer_sleeper_start_expires(&sl, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_expires(&sl.timer), 1000);
	run_expired();
	EXPECT_TRUE(sl.task == nullptr);
	EXPECT_FALSE(hrtimer_active(&sl.timer));
}
