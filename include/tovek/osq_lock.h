/*
 * The optimistic spin queue: a cancellable MCS queue that lets at most one
 * task at a time spin on a sleeping lock's owner. Task context only, with
 * no involuntary preemption.
 */
#pragma once

#include <tovek/atomic.h>

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; // set when the predecessor passes the head on
	int cpu;    // own CPU number plus 1
};

/* CPU number plus 1 of the last queued spinner; 0 when nobody spins. */
struct optimistic_spin_queue {
	atomic_t tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED { ATOMIC_INIT(OSQ_UNLOCKED_VAL) }

static inline void osq_lock_init(struct optimistic_spin_queue *lock)
{
	atomic_set(&lock->tail, OSQ_UNLOCKED_VAL);
}

extern "C" {
/* True at the head of the queue; false (and out of the queue) when the task must reschedule. */
bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);
}
