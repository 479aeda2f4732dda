/*
 * The state a task sleeps in while it waits for a sleeping lock. The idle
 * task must stay on its runqueue: it waits runnable, giving the CPU to
 * whoever can release (the test runner and the boot task are it).
 */
#pragma once

#include <tovek/sched.h>

static inline unsigned int lock_wait_state(unsigned int state)
{
	return is_idle_task(current) ? TSTATE_RUNNING : state;
}
