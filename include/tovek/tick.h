/*
 * The tick: each CPU's tick device, the CPU that advances jiffies, and the
 * periodic and one-shot modes of the tick device.
 */
#pragma once

#include <tovek/clockchips.h>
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
void tick_install_replacement(struct clock_event_device *dev);
void tick_check_new_device(struct clock_event_device *newdev);
void tick_handle_periodic(struct clock_event_device *dev);
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handover_do_timer(void);
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);
void tick_shutdown(unsigned int cpu);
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

/* The tick's per-CPU scheduling state (the idle fields are kept once a CPU is tickless). */
struct tick_sched {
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
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
};

extern "C" {
extern unsigned long tick_nohz_active;
struct tick_sched *tick_get_tick_sched(int cpu);
void tick_clock_notify(void);
void tick_oneshot_notify(void);
int tick_nohz_tick_stopped(void);
int tick_nohz_tick_stopped_cpu(int cpu);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
}
