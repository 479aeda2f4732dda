/*
 * The tick once the tick device runs one-shot: each CPU's sched timer
 * (an hrtimer in high-resolution mode, the bare device in low-resolution
 * mode), stopping it while the CPU idles and restarting it, the jiffies
 * catch-up that goes with a stopped tick, and the idle statistics.
 */
#define pr_fmt(fmt) fmt

#include <asm/bitops.h>
#include <asm/ptrace.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/hardirq.h>
#include <tovek/init.h>
#include <tovek/irq_regs.h>
#include <tovek/irq_work.h>
#include <tovek/jiffies.h>
#include <tovek/kstrtox.h>
#include <tovek/mm_types.h>
#include <tovek/printk.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/loadavg.h>
#include <tovek/seqlock.h>
#include <tovek/softirq.h>
#include <tovek/string.h>
#include <tovek/rcutree.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>
#include <tovek/vmstat.h>
#include <tovek/timer.h>

#include "tick_internal.h"
#include "time_internal.h"

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

extern "C" {
unsigned long tick_nohz_active;
bool tick_nohz_enabled = true;
int sched_skew_tick;
ktime_t last_jiffies_update;
}

static struct tick_sched *this_tick_sched(void)
{
	return this_cpu_ptr(&tick_cpu_sched);
}

/* ------------------------------------------------------------ jiffies */

extern "C" void tick_do_update_jiffies64(ktime_t now)
{
	// Most calls come within the current period: no lock for them.
	if (ktime_before(now, READ_ONCE(tick_next_period)))
		return;
	raw_spin_lock(&jiffies_lock);
	if (ktime_before(now, tick_next_period)) {
		raw_spin_unlock(&jiffies_lock);
		return;
	}
	write_seqcount_begin(&jiffies_seq);
	ktime_t delta = ktime_sub(now, tick_next_period);
	unsigned long ticks = 1;
	if (delta >= TICK_PERIOD_NS)
		ticks += static_cast<unsigned long>(delta / TICK_PERIOD_NS);
	last_jiffies_update = ktime_add_ns(last_jiffies_update, static_cast<s64>(ticks) * TICK_PERIOD_NS);
	do_timer(ticks);
	WRITE_ONCE(tick_next_period, ktime_add_ns(last_jiffies_update, TICK_PERIOD_NS));
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
	update_wall_time();
}

/*
 * The first CPU to leave the periodic tick anchors the jiffies updates:
 * the last increment lies one period before the next one the periodic
 * tick expected, so the period that runs now is counted once.
 */
static ktime_t tick_init_jiffy_update(void)
{
	raw_spin_lock(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	if (last_jiffies_update == 0)
		last_jiffies_update = ktime_sub(tick_next_period, TICK_PERIOD_NS);
	ktime_t period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq);
	raw_spin_unlock(&jiffies_lock);
	return period;
}

static void read_jiffies_base(unsigned long *basej, u64 *basemono)
{
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		*basemono = static_cast<u64>(last_jiffies_update);
		*basej = jiffies;
	} while (read_seqcount_retry(&jiffies_seq, seq));
}

/* ------------------------------------------------------------ the tick */

static void tick_sched_do_timer(struct tick_sched *ts, ktime_t now)
{
	int cpu = static_cast<int>(smp_processor_id());
	// A stopped CPU gave the duty away; the first CPU that ticks takes it.
	if (unlikely(READ_ONCE(tick_do_timer_cpu) == TICK_DO_TIMER_NONE)) {
		WARN_ON_ONCE(tick_nohz_full_running);
		WRITE_ONCE(tick_do_timer_cpu, cpu);
	}
	if (READ_ONCE(tick_do_timer_cpu) == cpu)
		tick_do_update_jiffies64(now);
	if (ts->inidle)
		ts->got_idle_tick = 1;
}

static void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
	if (ts->tick_stopped) {
		// PENDING(watchdog): touch_softlockup_watchdog_sched, with the lockup detector.
		if (is_idle_task(current))
			ts->idle_jiffies++;
		// The next stop must program the device again.
		ts->next_tick = 0;
	}
	update_process_times(regs && user_mode(regs));
	// PENDING(perf): profile_tick, with the profiler.
}

static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	tick_sched_do_timer(ts, now);
	// Without an interrupt frame (a timer run by hand) there is no context to charge.
	if (regs)
		tick_sched_handle(ts, regs);
	else
		ts->next_tick = 0;
	if (unlikely(ts->tick_stopped))
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, now, TICK_PERIOD_NS);
	return HRTIMER_RESTART;
}

/* The tick device's handler in low-resolution tickless mode. */
static void tick_nohz_handler(struct clock_event_device *dev)
{
	struct tick_sched *ts = this_tick_sched();
	struct pt_regs *regs = get_irq_regs();
	ktime_t now = ktime_get();

	dev->next_event = KTIME_MAX;
	tick_sched_do_timer(ts, now);
	tick_sched_handle(ts, regs);
	if (unlikely(ts->tick_stopped))
		return;
	hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);
	tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
}

static void tick_nohz_activate(struct tick_sched *ts, enum tick_nohz_mode mode)
{
	if (!tick_nohz_enabled)
		return;
	ts->nohz_mode = mode;
	if (!test_and_set_bit(0, &tick_nohz_active))
		timers_update_nohz();
}

static void init_sched_timer(struct tick_sched *ts)
{
	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
}

extern "C" {

struct tick_sched *tick_get_tick_sched(int cpu)
{
	return per_cpu_ptr(&tick_cpu_sched, cpu);
}

/* Called by the hrtimer core right after this CPU switched to high resolution. */
void tick_setup_sched_timer(void)
{
	struct tick_sched *ts = this_tick_sched();
	ktime_t now = ktime_get();

	init_sched_timer(ts);
	ts->sched_timer.function = tick_sched_timer;
	// Skewed ticks spread the CPUs' tick interrupts over half a period.
	if (sched_skew_tick) {
		u64 offset = 5000000ULL / cpumask_weight(cpu_possible_mask);
		offset *= smp_processor_id();
		hrtimer_set_expires(&ts->sched_timer,
				    ktime_add_ns(hrtimer_get_expires(&ts->sched_timer), static_cast<s64>(offset)));
	}
	hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);
	hrtimer_start_range_ns(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), 0,
			       HRTIMER_MODE_ABS_PINNED_HARD);
	tick_nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_cancel_sched_timer(int cpu)
{
	struct tick_sched *ts = per_cpu_ptr(&tick_cpu_sched, cpu);
	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	// A CPU that comes back starts afresh, statistics included.
	memset(ts, 0, sizeof(*ts));
}

/* A new clocksource may allow high resolution: every CPU looks again on its next tick. */
void tick_clock_notify(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

/* A one-shot capable tick device arrived on this CPU. */
void tick_oneshot_notify(void)
{
	set_bit(0, &this_tick_sched()->check_clocks);
}

/*
 * Polled from every periodic tick: 1 tells the hrtimer core to switch to
 * high resolution; with allow_nohz the switch goes to the low-resolution
 * tickless mode here instead.
 */
int tick_check_oneshot_change(int allow_nohz)
{
	struct tick_sched *ts = this_tick_sched();

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	if (!tick_nohz_enabled || tick_switch_to_oneshot(tick_nohz_handler))
		return 0;
	init_sched_timer(ts);
	hrtimer_forward(&ts->sched_timer, ktime_get(), TICK_PERIOD_NS);
	tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	tick_nohz_activate(ts, NOHZ_MODE_LOWRES);
	return 0;
}

} // extern "C"

/* ------------------------------------------------- stopping the tick */

u64 tick_nohz_next_event(struct tick_sched *ts, int cpu)
{
	unsigned long basej;
	u64 basemono, next_tick;

	read_jiffies_base(&basej, &basemono);
	ts->last_jiffies = basej;
	ts->timer_expires_base = basemono;

	// Callbacks waiting on this CPU need its tick to move their grace
	// period on.
	u64 next_rcu;
	if (rcu_needs_cpu(basemono, &next_rcu) || irq_work_needs_cpu() ||
	    local_softirq_pending() & (1U << TIMER_SOFTIRQ)) {
		next_tick = basemono + TICK_PERIOD_NS;
	} else {
		ts->next_timer = get_next_timer_interrupt(basej, basemono);
		next_tick = ts->next_timer < next_rcu ? ts->next_timer : next_rcu;
	}

	// Within one period the tick is as good as any timer.
	if (next_tick - basemono <= static_cast<u64>(TICK_PERIOD_NS)) {
		timer_clear_idle();
		if (!ts->tick_stopped) {
			ts->timer_expires = 0;
			return 0;
		}
	}

	// The CPU that keeps time may sleep only as long as the clocksource can count.
	u64 delta = KTIME_MAX;
	int duty = READ_ONCE(tick_do_timer_cpu);
	if (duty == cpu || (duty == TICK_DO_TIMER_NONE && ts->do_timer_last))
		delta = timekeeping_max_deferment();
	u64 expires = delta < static_cast<u64>(KTIME_MAX) - basemono ? basemono + delta : KTIME_MAX;
	ts->timer_expires = expires < next_tick ? expires : next_tick;
	return ts->timer_expires;
}

void tick_nohz_stop_tick(struct tick_sched *ts, int cpu)
{
	u64 expires = ts->timer_expires;
	ts->timer_expires_base = 0;

	if (READ_ONCE(tick_do_timer_cpu) == cpu) {
		WRITE_ONCE(tick_do_timer_cpu, TICK_DO_TIMER_NONE);
		ts->do_timer_last = 1;
	} else if (READ_ONCE(tick_do_timer_cpu) != TICK_DO_TIMER_NONE) {
		ts->do_timer_last = 0;
	}

	if (ts->tick_stopped && static_cast<u64>(ts->next_tick) == expires) {
		// Same expiry, already programmed: nothing to do.
		if (expires == static_cast<u64>(KTIME_MAX) ||
		    ts->next_tick == hrtimer_get_expires(&ts->sched_timer))
			return;
		struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
		static bool reported;
		if (!reported) {
			reported = true;
			WARN_ON(1);
			printk("basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
			       static_cast<unsigned long long>(ts->timer_expires_base),
			       static_cast<unsigned long long>(ts->next_tick),
			       static_cast<unsigned long long>(dev ? dev->next_event : 0),
			       hrtimer_active(&ts->sched_timer) ? 1 : 0,
			       static_cast<unsigned long long>(hrtimer_get_expires(&ts->sched_timer)));
		}
	}

	if (!ts->tick_stopped) {
		calc_load_nohz_start();
		// Fold this CPU's VM statistics now: its periodic fold may not run for long.
		quiet_vmstat();
		ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
		ts->tick_stopped = 1;
		// PENDING(trace): the tick_stop trace event (success 1).
	}

	ts->next_tick = static_cast<ktime_t>(expires);
	if (expires == static_cast<u64>(KTIME_MAX)) {
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			hrtimer_cancel(&ts->sched_timer);
		else
			tick_program_event(KTIME_MAX, 1);
		return;
	}
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
		hrtimer_start_range_ns(&ts->sched_timer, static_cast<ktime_t>(expires), 0,
				       HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->sched_timer, static_cast<ktime_t>(expires));
		tick_program_event(static_cast<ktime_t>(expires), 1);
	}
}

static void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
	hrtimer_cancel(&ts->sched_timer);
	hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
	hrtimer_forward(&ts->sched_timer, now, TICK_PERIOD_NS);
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start_range_ns(&ts->sched_timer, hrtimer_get_expires(&ts->sched_timer), 0,
				       HRTIMER_MODE_ABS_PINNED_HARD);
	else
		tick_program_event(hrtimer_get_expires(&ts->sched_timer), 1);
	ts->next_tick = 0;
}

void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	calc_load_nohz_stop();
	// PENDING(watchdog): touch_softlockup_watchdog_sched, with the lockup detector.
	ts->tick_stopped = 0;
	tick_nohz_restart(ts, now);
}

/* ------------------------------------------------------ idle dynticks */

static void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now, u64 *last_update_time)
{
	if (ts->idle_active) {
		ktime_t delta = ktime_sub(now, ts->idle_entrytime);
		if (nr_iowait_cpu(cpu) > 0)
			ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
		else
			ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
		ts->idle_entrytime = now;
	}
	if (last_update_time)
		*last_update_time = static_cast<u64>(ktime_to_us(now));
}

static void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
	update_ts_time_stats(static_cast<int>(smp_processor_id()), ts, now, nullptr);
	ts->idle_active = 0;
	// No sched_clock_idle_wakeup_event: the architected counter keeps
	// sched_clock stable across idle.
}

static void tick_nohz_start_idle(struct tick_sched *ts)
{
	ts->idle_entrytime = ktime_get();
	ts->idle_active = 1;
	// No sched_clock_idle_sleep_event: sched_clock is stable (see above).
}

static bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
	if (unlikely(!cpu_online(static_cast<unsigned int>(cpu)))) {
		if (cpu == READ_ONCE(tick_do_timer_cpu))
			WRITE_ONCE(tick_do_timer_cpu, TICK_DO_TIMER_NONE);
		// The CPU goes away: a stale expiry must not stop a later start.
		ts->next_tick = 0;
		return false;
	}
	if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE))
		return false;
	if (need_resched())
		return false;
	if (unlikely(local_softirq_pending())) {
		static int ratelimit;
		if (ratelimit < 10 && (local_softirq_pending() & ~(1U << RCU_SOFTIRQ))) {
			pr_warn("NOHZ tick-stop error: Non-RCU local softirq work is pending, handler #%02x!!!\n",
				local_softirq_pending());
			ratelimit++;
		}
		return false;
	}
	if (tick_nohz_full_running) {
		// The CPU that keeps time for the full-dynticks CPUs keeps its tick.
		int duty = READ_ONCE(tick_do_timer_cpu);
		if (duty == cpu || duty == TICK_DO_TIMER_BOOT)
			return false;
		if (WARN_ON_ONCE(duty == TICK_DO_TIMER_NONE))
			return false;
	}
	return true;
}

static void tick_nohz_account_idle_time(struct tick_sched *ts, ktime_t now)
{
	ts->idle_exittime = now;
	unsigned long ticks = jiffies - ts->idle_jiffies;
	// A count that wrapped (the idle mark ahead of jiffies) is no idle time.
	if (ticks >= 1 && ticks < (1UL << 63) - 1)
		account_idle_ticks(ticks);
}

static void tick_nohz_idle_update_tick(struct tick_sched *ts, ktime_t now)
{
	tick_nohz_restart_sched_tick(ts, now);
	tick_nohz_account_idle_time(ts, now);
}

extern "C" {

void tick_nohz_idle_enter(void)
{
	struct tick_sched *ts = this_tick_sched();
	unsigned long flags = arch_local_irq_save();
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->inidle = 1;
	tick_nohz_start_idle(ts);
	arch_local_irq_restore(flags);
}

/* Called with interrupts off, right before the CPU waits. */
void tick_nohz_idle_stop_tick(void)
{
	struct tick_sched *ts = this_tick_sched();
	int cpu = static_cast<int>(smp_processor_id());
	u64 expires;

	// The sleep-length query may have computed it already in this idle pass.
	if (ts->timer_expires_base)
		expires = ts->timer_expires;
	else if (can_stop_idle_tick(cpu, ts))
		expires = tick_nohz_next_event(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (expires > 0) {
		bool was_stopped = ts->tick_stopped;
		tick_nohz_stop_tick(ts, cpu);
		ts->idle_sleeps++;
		ts->idle_expires = static_cast<ktime_t>(expires);
		if (!was_stopped && ts->tick_stopped) {
			ts->idle_jiffies = ts->last_jiffies;
			// PENDING(sched-balance): nohz_balance_enter_idle, with idle load balancing.
		}
	} else {
		ts->timer_expires_base = 0;
	}
}

void tick_nohz_idle_retain_tick(void)
{
	this_tick_sched()->timer_expires_base = 0;
	timer_clear_idle();
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	struct clock_event_device *dev = tick_get_device(static_cast<int>(smp_processor_id()))->evtdev;
	struct tick_sched *ts = this_tick_sched();
	int cpu = static_cast<int>(smp_processor_id());
	ktime_t now = ts->idle_entrytime;

	WARN_ON_ONCE(!ts->inidle);
	*delta_next = ktime_sub(dev->next_event, now);
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;
	u64 next_event = tick_nohz_next_event(ts, cpu);
	if (!next_event)
		return *delta_next;
	// The sched timer is what a stopped tick reprograms: look past it.
	u64 hr = hrtimer_next_event_without(&ts->sched_timer);
	if (hr < next_event)
		next_event = hr;
	return ktime_sub(static_cast<ktime_t>(next_event), now);
}

bool tick_nohz_idle_got_tick(void)
{
	struct tick_sched *ts = this_tick_sched();
	if (ts->got_idle_tick) {
		ts->got_idle_tick = 0;
		return true;
	}
	return false;
}

ktime_t tick_nohz_get_next_hrtimer(void)
{
	return tick_get_device(static_cast<int>(smp_processor_id()))->evtdev->next_event;
}

void tick_nohz_idle_restart_tick(void)
{
	struct tick_sched *ts = this_tick_sched();
	if (ts->tick_stopped)
		tick_nohz_idle_update_tick(ts, ktime_get());
}

void tick_nohz_idle_exit(void)
{
	struct tick_sched *ts = this_tick_sched();
	unsigned long flags = arch_local_irq_save();

	WARN_ON_ONCE(!ts->inidle);
	WARN_ON_ONCE(ts->timer_expires_base);
	ts->inidle = 0;
	if (ts->idle_active || ts->tick_stopped) {
		ktime_t now = ktime_get();
		if (ts->idle_active)
			tick_nohz_stop_idle(ts, now);
		if (ts->tick_stopped)
			tick_nohz_idle_update_tick(ts, now);
	}
	arch_local_irq_restore(flags);
}

int tick_nohz_tick_stopped(void)
{
	return this_tick_sched()->tick_stopped;
}

int tick_nohz_tick_stopped_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, cpu).tick_stopped;
}

unsigned long tick_nohz_get_idle_calls(void)
{
	return this_tick_sched()->idle_calls;
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, cpu).idle_calls;
}

/* ------------------------------------------- interrupts while tickless */

void tick_irq_enter(void)
{
	struct tick_sched *ts = this_tick_sched();
	// PENDING(tick-broadcast): tick_check_oneshot_broadcast_this_cpu, with tick broadcast.
	if (!ts->idle_active && !ts->tick_stopped)
		return;
	ktime_t now = ktime_get();
	if (ts->idle_active)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		ts->idle_waketime = now;
		// Jiffies stood still while the tick slept: the handlers read them.
		unsigned long flags = arch_local_irq_save();
		tick_do_update_jiffies64(now);
		arch_local_irq_restore(flags);
		// PENDING(watchdog): touch_softlockup_watchdog_sched, with the lockup detector.
	}
}

void tick_nohz_irq_exit(void)
{
	struct tick_sched *ts = this_tick_sched();
	if (ts->inidle)
		tick_nohz_start_idle(ts);
	else
		tick_nohz_full_update_tick(ts);
}

/* ------------------------------------------------ idle-time statistics */

static u64 get_cpu_sleep_time_us(int cpu, bool iowait, u64 *last_update_time)
{
	struct tick_sched *ts = per_cpu_ptr(&tick_cpu_sched, cpu);
	if (!tick_nohz_active)
		return ~0ULL;
	ktime_t now = ktime_get();
	ktime_t total;
	if (last_update_time) {
		update_ts_time_stats(cpu, ts, now, last_update_time);
		total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
	} else {
		total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
		if (ts->idle_active && (nr_iowait_cpu(cpu) > 0) == iowait)
			total = ktime_add(total, ktime_sub(now, ts->idle_entrytime));
	}
	return static_cast<u64>(total) / 1000;
}

/* All ones until some CPU has been tickless: the statistics are kept only then. */
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, false, last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, true, last_update_time);
}

} // extern "C"

/* ------------------------------------------------------------ options */

static int __init setup_tick_nohz(char *str)
{
	return kstrtobool(str, &tick_nohz_enabled) == 0;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
	if (!str)
		return -EINVAL;
	return kstrtoint(str, 0, &sched_skew_tick) == 0 ? 0 : -EINVAL;
}
early_param("skew_tick", skew_tick);
