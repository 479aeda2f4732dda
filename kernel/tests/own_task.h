/*
 * For tests that change the caller's own credentials: the work runs in a
 * kernel thread of its own, which fork gave a private copy of the set,
 * so the test runner's stays as it was.
 */
#pragma once

#include "../sched/tests/ktask.h"

/* Runs fn(arg) in a new kernel thread and waits for it to end; false when it did not. */
inline bool run_in_own_task(void (*fn)(void *), void *arg)
{
	struct task_struct *p = ktask_create(fn, arg, "ktest-cred", 0);
	if (!p)
		return false;
	ktask_start(p);
	if (!ktask_wait_dead(p, 5000))
		return false;
	ktask_free(p);
	return true;
}
