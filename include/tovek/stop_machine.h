/*
 * CPU stoppers: one thread per CPU ("migration/N") in the highest
 * scheduling class that runs queued works one at a time with preemption
 * counted off, and stop_machine, which runs a function while every other
 * online CPU spins with interrupts masked.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/completion.h>
#include <tovek/cpumask.h>
#include <tovek/list.h>

typedef int (*cpu_stop_fn_t)(void *arg);

/* Waiters' shared count: the last work to finish completes it. */
struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;  // the last non-zero result
	struct completion completion;
};

struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done;
};

extern "C" {
/* Runs fn(arg) in cpu's stopper and waits: fn's result, or -ENOENT if that stopper is off. */
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
/* Queues fn(arg) with the caller's work buffer; false if the stopper is off. */
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
/* Stops both CPUs together and runs fn on cpu1. */
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
/* Runs fn(arg) in the stopper of every CPU of cpumask, one work each, and waits. */
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
/*
 * Runs fn(data) on the CPUs of cpus (NULL: the first online CPU) while
 * every online CPU spins in its stopper with interrupts masked.
 */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
}
