/* What the time-keeping files share among themselves and with their tests. */
#pragma once

#include <tovek/clocksource.h>
#include <tovek/ktime.h>
#include <tovek/types.h>

/*
 * The clocksource files under /sys/devices/system/clocksource/clocksource0,
 * as the file layer will call them: show fills buf (one page) and returns
 * its length, store returns the byte count taken or a negative error.
 */
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

/* The override name a "clocksource=" or "clock=" boot option leaves. */
const char *clocksource_override_name(void);
int clocksource_setup_option(const char *str);
int clocksource_clock_option(const char *str);

extern struct clocksource *curr_clocksource;

/*
 * Programs the clock event device of the calling CPU for expires (monotonic
 * ns); force insists even when expires has passed. 0 when programmed, a
 * negative error when the event lies in the past or there is no device.
 */
extern "C" int tick_program_event(ktime_t expires, int force);
/* Whether the calling CPU's tick runs in one-shot mode. */
extern "C" int tick_oneshot_mode_active(void);
/* Whether a switch to one-shot mode became possible (and is allowed). */
extern "C" int tick_check_oneshot_change(int allow_nohz);

/* One NTP interval is one tick; NTP lengths carry 32 fraction bits. */
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / 100)
#define NTP_SCALE_SHIFT 32

extern "C" {
u64 ntp_tick_length(void);
int second_overflow(time64_t secs);
ktime_t ntp_get_next_leap(void);
void ntp_clear(void);
void ntp_init(void);

/* Hands the timekeeper's clock-set notice to the high-resolution timers. */
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
}

/* The bases clock_was_set re-evaluates: every real-time and TAI base, and the boot bases. */
#define CLOCK_SET_WALL 0xaaU
#define CLOCK_SET_BOOT 0x44U

/* Serialises the jiffies update of the tick; jiffies_seq lets readers of jiffies_64 retry. */
#include <tovek/seqlock.h>
extern raw_spinlock_t jiffies_lock;
extern seqcount_t jiffies_seq;

extern "C" {
/* Switches the calling CPU's clock event device to one-shot mode for hrtimer_interrupt. */
int tick_init_highres(void);
}

/*
 * Where the high-resolution timers program the next event: the clock
 * event call, swapped only by tests that must see (or fail) programming.
 */
extern int (*hrtimer_program_event)(ktime_t expires, int force);

/* The timer wheel's per-CPU bases: standard, and deferrable (does not wake an idle CPU). */
#include <tovek/list.h>
#include <tovek/percpu.h>
#include <tovek/spinlock.h>
#include <tovek/timer.h>
enum { BASE_STD = 0, BASE_DEF = 1, TIMER_NR_BASES = 2 };

/* lock covers the wheel: its buckets, its clock and expiry, and the timer running. */
struct timer_base {
	raw_spinlock_t lock;
	struct timer_list *running_timer __guarded_by(lock);
	unsigned long clk __guarded_by(lock);		// the next jiffy the wheel processes
	unsigned long next_expiry __guarded_by(lock);	// earliest bucket expiry
	unsigned int cpu;
	bool is_idle __guarded_by(lock);
	unsigned long pending_map[WHEEL_SIZE / 64] __guarded_by(lock);
	struct hlist_head vectors[WHEEL_SIZE] __guarded_by(lock);
};

struct timer_cpu_bases {
	struct timer_base base[TIMER_NR_BASES];
};
DECLARE_PER_CPU(struct timer_cpu_bases, timer_bases);

/*
 * A test's own pair of bases and jiffies: while set, the wheel calls made
 * by that task (outside interrupts) use them, and the tick's own calls do
 * not, so a test can step the clock without disturbing the system's timers.
 */
struct task_struct;
struct timer_wheel_test {
	struct timer_base *bases;
	unsigned long now;
	struct task_struct *task;
};
extern struct timer_wheel_test *timer_wheel_test;

extern "C" {
unsigned int calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);
unsigned long __next_timer_interrupt(struct timer_base *base) __must_hold(base->lock);
void __run_timer_base(struct timer_base *base) __must_not_hold(base->lock);
void timer_base_init(struct timer_base *base, unsigned int cpu, unsigned long clk);
}

#include <tovek/timekeeper_internal.h>

/* The timekeeper's lock, for the vDSO data's other writers. */
unsigned long timekeeper_lock_irqsave(void) __acquires(timekeeper_lock);
void timekeeper_unlock_irqrestore(unsigned long flags) __releases(timekeeper_lock);
