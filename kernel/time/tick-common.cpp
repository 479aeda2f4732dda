/*
 * Tick devices: each CPU's choice among the clock event devices offered
 * to it, the periodic tick (native, or emulated on a one-shot device),
 * the switch to one-shot mode, and the CPU that advances jiffies.
 */
#include <asm/ptrace.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/hrtimer.h>
#include <tovek/interrupt.h>
#include <tovek/irq_regs.h>
#include <tovek/mm_types.h>
#include <tovek/printk.h>
#include <tovek/percpu.h>
#include <tovek/sched.h>
#include <tovek/seqlock.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>
#include <tovek/timer.h>

#include "tick_internal.h"
#include "time_internal.h"

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

extern "C" {
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;
ktime_t tick_next_period;
}

static struct tick_device *this_tick_device(void)
{
	return this_cpu_ptr(&tick_cpu_device);
}

extern "C" struct tick_device *tick_get_device(int cpu)
{
	return per_cpu_ptr(&tick_cpu_device, cpu);
}

void tick_periodic(int cpu)
{
	if (READ_ONCE(tick_do_timer_cpu) == cpu) {
		raw_spin_lock(&jiffies_lock);
		write_seqcount_begin(&jiffies_seq);
		tick_next_period = ktime_add_ns(tick_next_period, TICK_PERIOD_NS);
		do_timer(1);
		write_seqcount_end(&jiffies_seq);
		raw_spin_unlock(&jiffies_lock);
		update_wall_time();
	}
	struct pt_regs *regs = get_irq_regs();
	update_process_times(regs && user_mode(regs));
	// PENDING(perf): profile_tick, with the profiler.
}

extern "C" {

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = static_cast<int>(smp_processor_id());
	ktime_t next = dev->next_event;

	tick_periodic(cpu);
	// High-resolution or tickless mode may have taken the device meanwhile.
	if (dev->event_handler != tick_handle_periodic || !clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next = ktime_add_ns(next, TICK_PERIOD_NS);
		if (!clockevents_program_event(dev, next, false))
			return;
		// A missed period counts only when the clocksource can tell time between ticks.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	// PENDING(tick-broadcast): the broadcast handler, with tick broadcast.
	dev->event_handler = tick_handle_periodic;
	if (dev->features & CLOCK_EVT_CAP_DUMMY)
		return;
	if (dev->features & CLOCK_EVT_CAP_PERIODIC) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}
	ktime_t next;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	while (clockevents_program_event(dev, next, false))
		next = ktime_add_ns(next, TICK_PERIOD_NS);
}

void tick_setup_oneshot(struct clock_event_device *newdev, void (*handler)(struct clock_event_device *),
			ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(newdev, next_event, true);
}

} // extern "C"

static void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
			      const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			WRITE_ONCE(tick_do_timer_cpu, cpu);
			tick_next_period = ktime_get();
			// The boot CPU left the nohz_full set (tick_nohz_init) before
			// any tick device was set up, so no full-dynticks CPU ever takes
			// the duty here and none has to hand it on.
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevents_handle_noop;
	}
	td->evtdev = newdev;
	if (!cpumask_equal(newdev->cpumask, cpumask) && newdev->irq >= 0)
		irq_set_affinity(static_cast<unsigned int>(newdev->irq), cpumask);
	// PENDING(tick-broadcast): tick_device_uses_broadcast, with tick broadcast.
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

static bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev, int cpu)
{
	if (!cpumask_test_cpu(cpu, newdev->cpumask))
		return false;
	if (cpumask_equal(newdev->cpumask, cpumask_of(cpu)))
		return true;
	if (newdev->irq >= 0 && !irq_can_set_affinity(static_cast<unsigned int>(newdev->irq)))
		return false;
	if (curdev && cpumask_equal(curdev->cpumask, cpumask_of(cpu)))
		return false;
	return true;
}

static bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_CAP_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_CAP_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	return !curdev || newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

extern "C" {

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, static_cast<int>(smp_processor_id())))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	struct tick_device *td = this_tick_device();
	int cpu = static_cast<int>(smp_processor_id());
	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of(cpu));
	if (newdev->features & CLOCK_EVT_CAP_ONESHOT)
		tick_oneshot_notify();
}

/* Offers a newly registered device to this CPU. */
void tick_check_new_device(struct clock_event_device *newdev) __must_hold(clockevents_lock)
{
	struct tick_device *td = this_tick_device();
	struct clock_event_device *curdev = td->evtdev;
	if (!tick_check_replacement(curdev, newdev)) {
		// PENDING(tick-broadcast): tick_install_broadcast_device, with tick broadcast; the device stays detached.
		return;
	}
	// PENDING(module): module references, with the module loader.
	tick_install_replacement(newdev);
}

bool tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_tick_device()->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_CAP_ONESHOT))
		return false;
	// PENDING(tick-broadcast): a one-shot broadcast device for devices that stop in idle, with tick broadcast.
	return !(dev->features & CLOCK_EVT_CAP_IDLE_STOPS);
}

int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *))
{
	struct tick_device *td = this_tick_device();
	struct clock_event_device *dev = td->evtdev;
	if (!dev || !(dev->features & CLOCK_EVT_CAP_ONESHOT) || (dev->features & CLOCK_EVT_CAP_DUMMY)) {
		if (!dev)
			pr_info("Clockevents: could not switch to one-shot mode: no tick device\n");
		else if (dev->features & CLOCK_EVT_CAP_DUMMY)
			pr_info("Clockevents: could not switch to one-shot mode: %s is not functional.\n", dev->name);
		else
			pr_info("Clockevents: could not switch to one-shot mode: %s does not support one-shot mode.\n",
				dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	// PENDING(tick-broadcast): tick_broadcast_switch_to_oneshot, with tick broadcast.
	return 0;
}

int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_tick_device()->evtdev;
	if (!dev)
		return -ENODEV;
	if (expires == KTIME_MAX) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	if (clockevent_state_oneshot_stopped(dev))
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return clockevents_program_event(dev, expires, force);
}

void tick_resume_oneshot(void)
{
	struct clock_event_device *dev = this_tick_device()->evtdev;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	clockevents_program_event(dev, ktime_get(), true);
}

int tick_oneshot_mode_active(void)
{
	unsigned long flags = arch_local_irq_save();
	int ret = this_tick_device()->mode == TICKDEV_MODE_ONESHOT;
	arch_local_irq_restore(flags);
	return ret;
}

int tick_init_highres(void)
{
	return tick_switch_to_oneshot(hrtimer_interrupt);
}

void tick_handover_do_timer(void)
{
	if (READ_ONCE(tick_do_timer_cpu) != static_cast<int>(smp_processor_id()))
		return;
	unsigned int cpu = cpumask_first(cpu_online_mask);
	WRITE_ONCE(tick_do_timer_cpu, cpu < nr_cpu_ids ? static_cast<int>(cpu) : TICK_DO_TIMER_NONE);
}

void tick_offline_cpu(unsigned int cpu)
{
	// PENDING(tick-broadcast): tick_broadcast_offline, with tick broadcast.
}

void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = per_cpu_ptr(&tick_cpu_device, cpu);
	struct clock_event_device *dev = td->evtdev;
	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->evtdev = nullptr;
	}
}

void tick_suspend_local(void)
{
	struct clock_event_device *dev = this_tick_device()->evtdev;
	if (dev)
		clockevents_shutdown(dev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_tick_device();
	if (!td->evtdev)
		return;
	clockevents_tick_resume(td->evtdev);
	// PENDING(tick-broadcast): asking tick broadcast whether it took this CPU over.
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(td->evtdev, 0);
	else
		tick_resume_oneshot();
	// The timers' bases catch up with the time that passed, and the
	// device is programmed for the first of them.
	hrtimers_resume_local();
}

void tick_suspend(void)
{
	tick_suspend_local();
	// PENDING(tick-broadcast): tick_suspend_broadcast, with tick broadcast.
}

void tick_resume(void)
{
	// PENDING(tick-broadcast): tick_resume_broadcast, with tick broadcast.
	tick_resume_local();
}

void tick_init(void)
{
	// PENDING(tick-broadcast): tick_broadcast_init, with tick broadcast.
	tick_nohz_init();
}

} // extern "C"
