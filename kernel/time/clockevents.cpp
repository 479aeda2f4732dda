/*
 * The registry of clock event devices: conversion of nanosecond deltas
 * to device ticks, the device states, programming with a bounded retry
 * for events that are already due, and exchanging the device a CPU uses.
 */
#include <tovek/bug.h>
#include <tovek/clockchips.h>
#include <tovek/clocksource.h>
#include <tovek/errno.h>
#include <tovek/interrupt.h>
#include <tovek/mutex.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>

#include "tick_internal.h"

DEFINE_RAW_SPINLOCK(clockevents_lock);
static struct list_head clockevent_devices __guarded_by(clockevents_lock) = LIST_HEAD_INIT(clockevent_devices);
static struct list_head clockevents_released __guarded_by(clockevents_lock) = LIST_HEAD_INIT(clockevents_released);
static DEFINE_MUTEX(clockevents_mutex);

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = static_cast<u64>(latch) << evt->shift;
	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = static_cast<u64>(evt->mult) - 1;
	if ((clc >> evt->shift) != static_cast<u64>(latch))
		clc = ~0ULL;
	// Round up, unless that would overflow or, for the maximum, give a value the device cannot reach.
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;
	clc /= evt->mult;
	return clc > 1000 ? clc : 1000;
}

extern "C" {

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->features & CLOCK_EVT_CAP_DUMMY)
		return 0;
	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_CAP_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_CAP_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;
	dev->state_use_accessors = state;
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

} // extern "C"

/* Tries growing multiples of the minimum delta: an event that is due must still come. */
static int clockevents_program_min_delta(struct clock_event_device *dev)
{
	for (unsigned int k = 1; k <= 10; k++) {
		u64 delta = k * dev->min_delta_ns;
		dev->next_event = ktime_add_ns(ktime_get(), delta);
		if (clockevent_state_shutdown(dev))
			return 0;
		dev->retries++;
		unsigned long clc = static_cast<unsigned long>((delta * dev->mult) >> dev->shift);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;
	}
	return -ETIME;
}

extern "C" {

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;
	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));
	if (dev->features & CLOCK_EVT_CAP_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;
	u64 d = static_cast<u64>(delta);
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;
	unsigned long clc = static_cast<unsigned long>((d * dev->mult) >> dev->shift);
	int rc = dev->set_next_event(clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_CAP_ONESHOT))
		return;
	u64 sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
		sec = 600;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, static_cast<u32>(sec));
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_register_device(struct clock_event_device *dev)
{
	unsigned long flags;
	dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
	if (!dev->cpumask) {
		WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	// Devices another CPU gave back get their chance again.
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *d = list_first_entry(&clockevents_released, struct clock_event_device, list);
		list_move(&d->list, &clockevent_devices);
		tick_check_new_device(d);
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = 0;
	// PENDING(tick-broadcast): the broadcast device's own frequency change, with tick broadcast.
	clockevents_config(dev, freq);
	if (clockevent_state_oneshot(dev))
		ret = clockevents_program_event(dev, dev->next_event, false);
	else if (clockevent_state_periodic(dev))
		ret = __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
	arch_local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(struct clock_event_device *dev)
{
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
	__must_hold(clockevents_lock)
{
	if (old) {
		// PENDING(module): module references, with the module loader.
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (new_dev) {
		BUG_ON(!clockevent_state_detached(new_dev));
		clockevents_shutdown(new_dev);
	}
}

void clockevents_suspend(void)
	__no_lock_check("syscore suspend: the last CPU, interrupts off, walks the list unlocked")
{
	struct clock_event_device *dev;
	list_for_each_entry_reverse(dev, &clockevent_devices, list) {
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
	}
}

void clockevents_resume(void)
	__no_lock_check("syscore resume: the only CPU, interrupts off, walks the list unlocked")
{
	struct clock_event_device *dev;
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
	}
}

} // extern "C"

/* -EAGAIN means the device is in use as this CPU's tick device. */
static int __clockevents_try_unbind(struct clock_event_device *ced, int cpu) __must_hold(clockevents_lock)
{
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == tick_get_device(cpu)->evtdev ? -EAGAIN : -EBUSY;
}

static int clockevents_replace(struct clock_event_device *ced) __must_hold(clockevents_lock)
{
	struct clock_event_device *dev, *newdev = nullptr;
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		newdev = dev;
	}
	if (newdev) {
		tick_install_replacement(newdev);
		list_del_init(&ced->list);
	}
	return newdev ? 0 : -EBUSY;
}

extern "C" int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	mutex_lock(&clockevents_mutex);
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	int ret = __clockevents_try_unbind(ced, cpu);
	// A device in use on another CPU stays bound: replacing it there, by a
	// call on that CPU, is not built.
	if (ret == -EAGAIN)
		ret = cpu == static_cast<int>(smp_processor_id()) ? clockevents_replace(ced) : -EBUSY;
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	mutex_unlock(&clockevents_mutex);
	return ret;
}

/*
 * The sysfs write of a device name to unbind it from the CPU; the byte count on success.
 * PENDING(sysfs): sysfs; the clockevents bus and its per-CPU devices serve these bodies once it exists.
 */
ssize_t clockevents_unbind_store(int cpu, const char *buf, size_t count)
{
	char name[32];
	size_t n = count;
	if (n && buf[n - 1] == '\n')
		n--;
	if (!n || n >= sizeof(name))
		return -EINVAL;
	memcpy(name, buf, n);
	name[n] = '\0';

	mutex_lock(&clockevents_mutex);
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	struct clock_event_device *ce = nullptr, *iter;
	list_for_each_entry(iter, &clockevent_devices, list) {
		if (!strcmp(iter->name, name)) {
			ce = iter;
			break;
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	mutex_unlock(&clockevents_mutex);
	if (!ce)
		return -ENODEV;
	int ret = clockevents_unbind_device(ce, cpu);
	return ret ? ret : static_cast<ssize_t>(count);
}

ssize_t clockevents_current_device_show(int cpu, char *buf)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
	ssize_t n = dev ? snprintf(buf, 4096, "%s\n", dev->name) : 0;
	if (!dev)
		buf[0] = '\0';
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
	return n;
}

/* Forgets a dead CPU's devices; they must no longer be in use. */
extern "C" void tick_cleanup_dead_cpu(int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	tick_shutdown(static_cast<unsigned int>(cpu));
	while (!list_empty(&clockevents_released))
		list_del_init(clockevents_released.next);
	struct clock_event_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
		if (cpumask_test_cpu(cpu, dev->cpumask) && cpumask_weight(dev->cpumask) == 1) {
			BUG_ON(!clockevent_state_detached(dev));
			list_del_init(&dev->list);
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}
