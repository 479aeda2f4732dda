/*
 * CPU idle: each CPU's device record and the entry into a driver's idle
 * states. PENDING(pm): registering drivers and devices, and the governors
 * that choose a state; until a driver registers, no device exists and
 * every CPU waits through the architecture's default idle.
 */
#include <asm/irqflags.h>
#include <tovek/bug.h>
#include <tovek/cpuidle.h>
#include <tovek/errno.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/sched_clock.h>
#include <tovek/smp.h>

DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);

/* The driver serving every CPU; none registers yet. */
static struct cpuidle_driver *cpuidle_curr_driver;

extern "C" {

struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev)
{
	return dev ? READ_ONCE(cpuidle_curr_driver) : nullptr;
}

bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	return !drv || !dev || !dev->enabled;
}

int cpuidle_select(struct cpuidle_driver *, struct cpuidle_device *, bool *)
{
	// PENDING(pm): the idle governors; without one the shallowest state serves.
	return 0;
}

int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index)
{
	if (index < 0 || index >= drv->state_count || !drv->states[index].enter) {
		local_irq_enable();
		return -EINVAL;
	}
	struct cpuidle_state *state = &drv->states[index];
	u64 start = sched_clock();
	sched_idle_set_state(state);
	int entered = state->enter(dev, drv, index);
	sched_idle_set_state(nullptr);
	dev->last_residency_ns = entered >= 0 ? sched_clock() - start : 0;
	// A state's routine may come back with interrupts still off.
	local_irq_enable();
	return entered;
}

void cpuidle_reflect(struct cpuidle_device *, int)
{
	// PENDING(pm): the idle governors learn from the outcome.
}

int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *, u64 latency_limit_ns)
{
	int deepest = 0;
	for (int i = 1; i < drv->state_count; i++)
		if (drv->states[i].enter && drv->states[i].exit_latency_ns <= latency_limit_ns)
			deepest = i;
	return deepest;
}

void cpuidle_use_deepest_state(u64 latency_ns)
{
	preempt_disable();
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	if (dev)
		dev->forced_idle_latency_limit_ns = latency_ns;
	preempt_enable();
}

} // extern "C"
