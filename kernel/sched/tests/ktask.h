/*
 * Kernel tasks for the scheduler's tests: kernel threads forked by the
 * test itself, without kthreadd, running fn(arg) and ending. The test
 * runner (the first kernel thread) waits for them by yielding the CPU.
 */
#pragma once

#include <tovek/sched.h>

/* A new task that will run fn(arg) and end; not yet woken. NULL without memory. */
struct task_struct *ktask_create(void (*fn)(void *), void *arg, const char *name, int nice);
void ktask_start(struct task_struct *p);
/* Gives the CPU away until p has ended; false after timeout_ms. */
bool ktask_wait_dead(struct task_struct *p, unsigned int timeout_ms);
/* Gives the CPU away until p sleeps (off its runqueue); false after timeout_ms. */
bool ktask_wait_asleep(struct task_struct *p, unsigned int timeout_ms);
/* Frees an ended task. */
void ktask_free(struct task_struct *p);

/*
 * For a scope, the runner takes the idle policy: a task it wakes preempts
 * it and it runs only when its tasks leave it the CPU.
 */
struct ktask_runner_yields {
	ktask_runner_yields();
	~ktask_runner_yields();
	unsigned int old_policy;
};
