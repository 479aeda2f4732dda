/*
 * Kernel tasks for the scheduler's tests.
 * PENDING: copy_process (processes). Until fork exists a test makes its
 * tasks here: a task and stack of its own, the scheduler's fork set-up
 * and the architecture's first frame, then the real first wake-up. The
 * test runner waits for them by giving up the CPU; it is the boot CPU's
 * idle task, so it runs again only when every task it started sleeps or
 * has ended.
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
