/*
 * The tick: each CPU's tick device, the CPU that advances jiffies, and the
 * periodic and one-shot modes of the tick device.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/clockchips.h>
#include <tovek/cpumask.h>
#include <tovek/hrtimer.h>
#include <tovek/ktime.h>

enum tick_device_mode {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct tick_device {
	struct clock_event_device *evtdev;
	enum tick_device_mode mode;
};

/* No CPU set up a tick device yet; no CPU holds the jiffies duty. */
#define TICK_DO_TIMER_BOOT (-2)
#define TICK_DO_TIMER_NONE (-1)

extern "C" {
extern int tick_do_timer_cpu;
extern ktime_t tick_next_period;

void tick_init(void);
struct tick_device *tick_get_device(int cpu);
bool tick_is_oneshot_available(void);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t nextevt);
void tick_resume_oneshot(void);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *dev) __must_hold(clockevents_lock);
void tick_check_new_device(struct clock_event_device *newdev) __must_hold(clockevents_lock);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handover_do_timer(void);
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);
void tick_shutdown(unsigned int cpu) __must_hold(clockevents_lock);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_suspend(void);
void tick_resume(void);
}

enum tick_nohz_mode {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES = 1,
	NOHZ_MODE_HIGHRES = 2,
};

/*
 * The tick's per-CPU scheduling state: the sched timer that carries the
 * tick once the tick device runs one-shot, whether and until when the
 * tick is stopped, and the idle statistics (kept once a CPU is tickless).
 */
struct tick_sched {
	struct hrtimer sched_timer;
	unsigned long check_clocks;
	enum tick_nohz_mode nohz_mode;
	unsigned int inidle : 1;
	unsigned int tick_stopped : 1;
	unsigned int idle_active : 1;
	unsigned int do_timer_last : 1;
	unsigned int got_idle_tick : 1;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_entrytime;
	ktime_t idle_waketime;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	unsigned long last_jiffies;
	u64 timer_expires;
	u64 timer_expires_base;
	u64 next_timer;
	ktime_t idle_expires;
	atomic_t tick_dep_mask;
};

/* What may forbid stopping the tick: the same bits globally, per CPU and per task. */
enum tick_dep_bits {
	TICK_DEP_BIT_POSIX_TIMER = 0,
	TICK_DEP_BIT_PERF_EVENTS = 1,
	TICK_DEP_BIT_SCHED = 2,
	TICK_DEP_BIT_CLOCK_UNSTABLE = 3,
	TICK_DEP_BIT_RCU = 4,
	TICK_DEP_BIT_RCU_EXP = 5,
};
#define TICK_DEP_MASK_NONE 0
#define TICK_DEP_MASK_POSIX_TIMER (1 << TICK_DEP_BIT_POSIX_TIMER)
#define TICK_DEP_MASK_PERF_EVENTS (1 << TICK_DEP_BIT_PERF_EVENTS)
#define TICK_DEP_MASK_SCHED (1 << TICK_DEP_BIT_SCHED)
#define TICK_DEP_MASK_CLOCK_UNSTABLE (1 << TICK_DEP_BIT_CLOCK_UNSTABLE)
#define TICK_DEP_MASK_RCU (1 << TICK_DEP_BIT_RCU)
#define TICK_DEP_MASK_RCU_EXP (1 << TICK_DEP_BIT_RCU_EXP)

struct task_struct;

extern "C" {
extern unsigned long tick_nohz_active;
extern bool tick_nohz_enabled;
extern bool tick_nohz_full_running;
extern struct cpumask *tick_nohz_full_mask;
extern int sched_skew_tick;
extern atomic_t tick_dep_mask;
extern ktime_t last_jiffies_update;

struct tick_sched *tick_get_tick_sched(int cpu);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
void tick_do_update_jiffies64(ktime_t now);

/* The idle loop's side. */
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
bool tick_nohz_idle_got_tick(void);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
ktime_t tick_nohz_get_next_hrtimer(void);
int tick_nohz_tick_stopped(void);
int tick_nohz_tick_stopped_cpu(int cpu);
unsigned long tick_nohz_get_idle_calls(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);

/* Interrupt entry and exit. */
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);

/* Full dynticks. */
void tick_nohz_init(void);
void tick_nohz_full_setup(const struct cpumask *cpumask);
void tick_nohz_dep_set(enum tick_dep_bits bit);
void tick_nohz_dep_clear(enum tick_dep_bits bit);
void tick_nohz_dep_set_cpu(int cpu, enum tick_dep_bits bit);
void tick_nohz_dep_clear_cpu(int cpu, enum tick_dep_bits bit);
void tick_nohz_dep_set_task(struct task_struct *tsk, enum tick_dep_bits bit);
void tick_nohz_dep_clear_task(struct task_struct *tsk, enum tick_dep_bits bit);
void tick_nohz_full_kick_cpu(int cpu);
void __tick_nohz_task_switch(void);
int tick_nohz_cpu_down(unsigned int cpu);
}

/* Whether cpu runs full dynticks: listed by "nohz_full=" while that is in force. */
static inline bool tick_nohz_full_cpu(int cpu)
{
	return tick_nohz_full_running && tick_nohz_full_mask && cpumask_test_cpu(static_cast<unsigned int>(cpu), tick_nohz_full_mask);
}

/*
 * Whether the broadcast device already expired for this CPU, so that its
 * wake-up is imminent and the idle loop should poll. PENDING(tick-broadcast): tick
 * broadcast; without a broadcast device nothing is ever pending.
 */
static inline int tick_check_broadcast_expired(void)
{
	return 0;
}

/* After every context switch. */
static inline void tick_nohz_task_switch(void)
{
	if (tick_nohz_full_running)
		__tick_nohz_task_switch();
}
