/*
 * rcuwait: one task waits for a condition that others make true, without
 * a queue. The waiter publishes itself, then loops setting its state and
 * testing the condition; a waker makes the condition true, then wakes
 * whoever is published. The waker's full barrier and the waiter's state
 * store pair: either the waiter sees the condition or the waker sees the
 * waiter.
 * The waker reads the task under RCU: a waiter that unpublished itself
 * may already have returned, and even ended, but its task is freed only
 * after a grace period, so it is still there.
 */
#pragma once

#include <tovek/rcupdate.h>
#include <tovek/sched.h>

struct rcuwait {
	struct task_struct *task;
};

#define __RCUWAIT_INITIALIZER(name) { .task = nullptr }

static inline void rcuwait_init(struct rcuwait *w)
{
	w->task = nullptr;
}

static inline bool rcuwait_active(struct rcuwait *w)
{
	return READ_ONCE(w->task) != nullptr;
}

static inline void prepare_to_rcuwait(struct rcuwait *w)
{
	rcu_assign_pointer(w->task, current);
}

static inline void finish_rcuwait(struct rcuwait *w)
{
	rcu_assign_pointer(w->task, nullptr);
	__set_current_state(TSTATE_RUNNING);
}

extern "C" {
/* Wakes the published waiter, if any: 1 if one was woken. */
int rcuwait_wake_up(struct rcuwait *w);
}
