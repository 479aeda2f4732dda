/*
 * Per-CPU hot-plug threads: one kernel thread per CPU for a registered
 * type, parked while its CPU is down; the per-CPU idle tasks; and how a
 * dying CPU reports its death to the CPU taking it down.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/list.h>
#include <tovek/types.h>

struct task_struct;

/* One thread type, provided by its user. */
struct smp_hotplug_thread {
	struct task_struct **store;  // per-CPU slot receiving each CPU's task
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	cpumask_var_t cpumask;
	bool selfparking;
	const char *thread_comm;
};

/* CPU death states. */
#define CPU_STATE_ONLINE 2
#define CPU_STATE_UP_PREPARE 3
#define CPU_STATE_DEAD 7
#define CPU_STATE_DEAD_LATE 8
#define CPU_STATE_POST_DEAD 9
#define CPU_STATE_BROKEN 11

extern "C" {
int smpboot_register_percpu_thread_cpumask(struct smp_hotplug_thread *plug_thread,
					   const struct cpumask *cpumask);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_update_cpumask_percpu_thread(struct smp_hotplug_thread *plug_thread,
					 const struct cpumask *new_mask);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);

int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);
}

static inline int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	return smpboot_register_percpu_thread_cpumask(plug_thread, cpu_possible_mask);
}
