/*
 * Counting semaphores: `down` takes one unit of the count, waiting while
 * it is 0; `up` gives one back.
 * PENDING: sleeping waiters with the scheduler. Until then a waiter spins:
 * correct because only the boot CPU runs and a holder always runs on to
 * its `up`.
 */
#pragma once

#include <tovek/spinlock.h>
#include <asm/processor.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) { .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .count = (n) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, unsigned int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = val;
}

/* Returns 0 when a unit was taken, 1 when the count was 0. */
static inline int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;

	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

static inline void down(struct semaphore *sem)
{
	while (down_trylock(sem))
		cpu_relax();
}

static inline void up(struct semaphore *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->lock, flags);
	sem->count++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}
