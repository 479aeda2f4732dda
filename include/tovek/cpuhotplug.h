/*
 * The CPU hot-plug states: bringing a CPU up walks them upwards, taking
 * it down walks them back. Each state may carry a start-up and a
 * tear-down callback taking the CPU number.
 */
#pragma once

#include <tovek/cpumask.h>
#include <tovek/types.h>

struct mutex;

enum cpuhp_state : int {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	// Control CPU, before the CPU starts and after it is dead; may sleep and fail.
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_SLUB_DEAD = 11,
	CPUHP_MM_VMSTAT_DEAD = 13,
	CPUHP_SOFTIRQ_DEAD = 14,
	CPUHP_ARM64_FPSIMD_DEAD = 17,
	CPUHP_PRINTK_DEAD = 25,
	CPUHP_PERCPU_CNT_DEAD = 27,
	CPUHP_RADIX_DEAD = 28,
	CPUHP_PAGE_ALLOC_DEAD = 29,
	CPUHP_WORKQUEUE_PREP = 35,
	CPUHP_HRTIMERS_PREPARE = 37,
	CPUHP_SMPCFD_PREPARE = 40,
	CPUHP_RELAY_PREPARE = 41,
	CPUHP_SLAB_PREPARE = 42,
	CPUHP_RCUTREE_PREP = 44,
	CPUHP_TIMERS_PREPARE = 62,
	CPUHP_BP_PREPARE_DYN = 64,
	CPUHP_BP_PREPARE_DYN_END = 84,
	CPUHP_BRINGUP_CPU = 85,
	// The new CPU itself, interrupts masked; must not fail.
	CPUHP_AP_IDLE_DEAD = 86,
	CPUHP_AP_OFFLINE = 87,
	CPUHP_AP_SCHED_STARTING = 88,
	CPUHP_AP_RCUTREE_DYING = 89,
	CPUHP_AP_IRQ_GIC_STARTING = 90,
	CPUHP_AP_ARM_ARCH_TIMER_STARTING = 110,
	CPUHP_AP_SMPCFD_DYING = 128,
	CPUHP_AP_ONLINE = 131,
	CPUHP_TEARDOWN_CPU = 132,
	CPUHP_AP_ONLINE_IDLE = 133,
	// Online states; may sleep and fail.
	CPUHP_AP_SCHED_WAIT_EMPTY = 134,
	CPUHP_AP_SMPBOOT_THREADS = 136,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 137,
	CPUHP_AP_PERF_ONLINE = 138,
	CPUHP_AP_WORKQUEUE_ONLINE = 159,
	CPUHP_AP_RCUTREE_ONLINE = 160,
	CPUHP_AP_ONLINE_DYN = 161,
	CPUHP_AP_ONLINE_DYN_END = 191,
	CPUHP_AP_ACTIVE = 194,
	CPUHP_ONLINE = 195,
};

struct task_struct;

extern "C" {
/*
 * Fills a state; for CPUHP_AP_ONLINE_DYN or CPUHP_BP_PREPARE_DYN returns the state taken.
 * The plain forms take the CPU hot-plug read lock; the _cpuslocked ones need it held.
 */
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
			bool multi_instance);
int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu), bool multi_instance);
void __cpuhp_remove_state(enum cpuhp_state state, bool invoke);
void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke);

/* Walks between states, holding the CPU hot-plug lock for writing; the callers below take cpu_add_remove_lock. */
int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);

/* Requests: bring a CPU online or take it offline. */
int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
/* At boot: brings up to max_cpus CPUs online. */
void bringup_nonboot_cpus(unsigned int max_cpus);
/* The boot CPU starts online. */
void boot_cpu_hotplug_init(void);
/* Where the CPU's walk stands. */
enum cpuhp_state cpuhp_get_state(unsigned int cpu);
/* Makes the next callback the CPU's walk runs at state fail with -EAGAIN. */
void cpuhp_set_fail(unsigned int cpu, enum cpuhp_state state);

/* From the start and stop paths of a CPU. */
void notify_cpu_starting(unsigned int cpu);
void cpuhp_online_idle(enum cpuhp_state state);
void cpuhp_report_idle_dead(void);

/* Registers the per-CPU "cpuhp/N" threads that run each CPU's online states. */
void cpuhp_threads_init(void);

/* One CPU-map update (hot-plug request, boot bring-up) at a time. */
extern struct mutex cpu_add_remove_lock;
void cpu_maps_update_begin(void) __acquires(cpu_add_remove_lock);
void cpu_maps_update_done(void) __releases(cpu_add_remove_lock);
extern bool cpuhp_tasks_frozen;
}

/* CPUs whose current walk goes down. */
extern struct cpumask __cpu_dying_mask;

static inline bool cpu_dying(unsigned int cpu)
{
	return cpumask_test_cpu(static_cast<int>(cpu), &__cpu_dying_mask);
}

static inline int cpuhp_setup_state(enum cpuhp_state state, const char *name,
				    int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

static inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name,
					    int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

static inline void cpuhp_remove_state(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, true);
}

static inline void cpuhp_remove_state_nocalls(enum cpuhp_state state)
{
	__cpuhp_remove_state(state, false);
}
