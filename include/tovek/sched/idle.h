/*
 * The idle loop's controls: forced polling, the hooks around each idle
 * entry, and idle time injected by a kernel thread.
 */
#pragma once

#include <tovek/types.h>

struct cpuidle_device;
struct cpuidle_driver;

extern "C" {
/* Non-zero while idle CPUs poll instead of entering an idle state. */
extern int cpu_idle_force_poll;
/* Counts a request for polling (enable) or drops one. */
void cpu_idle_poll_ctrl(bool enable);
int cpu_idle_poll(void);
/* Enters a driver's state unless a wake-up is already due (-EBUSY). */
int call_cpuidle(struct cpuidle_driver *drv, struct cpuidle_device *dev, int next_state);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
/* Keeps this CPU idle for duration_ns, in states with at most latency_ns exit latency. */
void play_idle_precise(u64 duration_ns, u64 latency_ns);
}
