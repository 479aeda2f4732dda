/*
 * Mutual exclusion for holders that may sleep.
 * PENDING: sleeping mutex with the scheduler. Until then this is a
 * spinlock underneath: correct because only the boot CPU runs and
 * nothing sleeps or preempts, so a holder always runs to its unlock.
 */
#pragma once

#include <tovek/spinlock.h>

struct mutex {
	spinlock_t wait_lock;
};

#define __MUTEX_INITIALIZER(name) { .wait_lock = __SPIN_LOCK_UNLOCKED(name.wait_lock) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *lock)
{
	spin_lock_init(&lock->wait_lock);
}

static inline void mutex_lock(struct mutex *lock)
{
	spin_lock(&lock->wait_lock);
}

static inline bool mutex_is_locked(struct mutex *lock)
{
	return spin_is_locked(&lock->wait_lock);
}

/* Takes the mutex if it is free; never waits. True when taken. */
static inline bool mutex_trylock(struct mutex *lock)
{
	return spin_trylock(&lock->wait_lock);
}

static inline void mutex_unlock(struct mutex *lock)
{
	spin_unlock(&lock->wait_lock);
}
