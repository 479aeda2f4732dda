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
