/*
 * Counting semaphores: `down` takes one unit of the count, sleeping while
 * it is 0; `up` gives one back, or hands it straight to the longest
 * waiting sleeper. Unlike a mutex, the task that releases need not be the
 * one that took it, and `up` may be called from an interrupt.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/spinlock.h>

struct __capability("semaphore") semaphore {
	raw_spinlock_t lock;                           // always with interrupts masked
	unsigned int count __guarded_by(lock);         // free units
	struct list_head wait_list __guarded_by(lock); // sleepers, longest waiting first
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .count = (n), .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, unsigned int val)
	__no_lock_check("the semaphore is not yet visible to other CPUs")
{
	raw_spin_lock_init(&sem->lock);
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
}

extern "C" {
void down(struct semaphore *sem) __acquires(sem);
/* 0, or -EINTR when a signal ended the wait. */
int down_interruptible(struct semaphore *sem) __cond_acquires(0, sem);
/* 0, or -EINTR when a fatal signal ended the wait. */
int down_killable(struct semaphore *sem) __cond_acquires(0, sem);
/* 0 when a unit was taken, 1 when the count was 0: the inverse of the other trylocks. */
int down_trylock(struct semaphore *sem) __cond_acquires(0, sem);
/* 0, or -ETIME when no unit came within timeout jiffies. */
int down_timeout(struct semaphore *sem, long timeout) __cond_acquires(0, sem);
void up(struct semaphore *sem) __releases(sem);
}
