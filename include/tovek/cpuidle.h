/*
 * CPU idle: the hardware idle states a driver offers and the device
 * record of each CPU through which the idle loop enters them.
 */
#pragma once

#include <tovek/percpu.h>
#include <tovek/types.h>

#define CPUIDLE_STATE_MAX 10

struct cpuidle_device;
struct cpuidle_driver;

struct cpuidle_state {
	char name[16];
	u64 exit_latency_ns;
	u64 target_residency_ns;
	/* Enters the state with interrupts off; returns the index entered or a negative error. */
	int (*enter)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
};

struct cpuidle_driver {
	const char *name;
	struct cpuidle_state states[CPUIDLE_STATE_MAX];
	int state_count;
};

struct cpuidle_device {
	unsigned int registered : 1;
	unsigned int enabled : 1;
	unsigned int cpu;
	/* How long the last entry stayed idle; 0 for an abandoned one. */
	u64 last_residency_ns;
	/* Non-zero while idle injection forces the deepest state within this exit latency. */
	u64 forced_idle_latency_limit_ns;
};

DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);

extern "C" {
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
/* True without a usable driver or device: the idle loop then waits the default way. */
bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev);
/* The state to enter; may clear *stop_tick when the tick should keep running. */
int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
/* Enters state index; returns with interrupts enabled, the index entered or a negative error. */
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
void cpuidle_reflect(struct cpuidle_device *dev, int index);
/* The deepest enabled state whose exit latency is within latency_limit_ns. */
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns);
/* Forces this CPU's idle entries to the deepest state within latency_ns; 0 ends it. */
void cpuidle_use_deepest_state(u64 latency_ns);
/* Records the state this CPU enters (NULL once it left); kept by the scheduler. */
void sched_idle_set_state(struct cpuidle_state *idle_state);
}
