/*
 * Clock event devices: hardware that raises an interrupt at a programmed
 * moment. Drivers register them; the tick layer picks one per CPU as its
 * tick device and drives it periodic or one-shot.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/ktime.h>
#include <tovek/list.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>

enum clock_event_state {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_CAP_PERIODIC 0x01U
#define CLOCK_EVT_CAP_ONESHOT 0x02U
#define CLOCK_EVT_CAP_KTIME 0x04U
#define CLOCK_EVT_CAP_IDLE_STOPS 0x08U
#define CLOCK_EVT_CAP_DUMMY 0x10U
#define CLOCK_EVT_CAP_DYNIRQ 0x20U
#define CLOCK_EVT_CAP_PERCPU 0x40U
#define CLOCK_EVT_CAP_HRTIMER 0x80U

struct module;

struct clock_event_device {
	void (*event_handler)(struct clock_event_device *);
	int (*set_next_event)(unsigned long evt, struct clock_event_device *);
	int (*set_next_ktime)(ktime_t expires, struct clock_event_device *);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	enum clock_event_state state_use_accessors;
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(struct clock_event_device *);
	int (*set_state_oneshot)(struct clock_event_device *);
	int (*set_state_oneshot_stopped)(struct clock_event_device *);
	int (*set_state_shutdown)(struct clock_event_device *);
	int (*tick_resume)(struct clock_event_device *);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(struct clock_event_device *);
	void (*resume)(struct clock_event_device *);
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int bound_on;
	const struct cpumask *cpumask;
	struct list_head list;
	struct module *owner;
};

static inline enum clock_event_state clockevent_get_state(const struct clock_event_device *dev)
{
	return dev->state_use_accessors;
}

static inline bool clockevent_state_detached(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_DETACHED;
}

static inline bool clockevent_state_shutdown(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_SHUTDOWN;
}

static inline bool clockevent_state_periodic(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_PERIODIC;
}

static inline bool clockevent_state_oneshot(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT;
}

static inline bool clockevent_state_oneshot_stopped(const struct clock_event_device *dev)
{
	return dev->state_use_accessors == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

/* Orders the registered and released device lists and each CPU's change of tick device. */
extern raw_spinlock_t clockevents_lock;

extern "C" {
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_register_device(struct clock_event_device *dev);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
int clockevents_update_freq(struct clock_event_device *ce, u32 freq);
void clockevents_config(struct clock_event_device *dev, u32 freq);

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
	__must_hold(clockevents_lock);
void clockevents_handle_noop(struct clock_event_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);
}
