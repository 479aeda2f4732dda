/*
 * Read-write semaphores: many readers or one writer, holders may sleep.
 * PENDING: sleeping rw_semaphore with the scheduler. Until then this is
 * a reader-writer spinlock underneath: correct because only the boot CPU
 * runs and nothing sleeps or preempts, so a holder always runs to its
 * release and a waiter never waits on a task that cannot run.
 */
#pragma once

#include <tovek/spinlock.h>

struct rw_semaphore {
	rwlock_t lock;
};

#define __RWSEM_INITIALIZER(name) { .lock = __RW_LOCK_UNLOCKED(name.lock) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem)
{
	rwlock_init(&sem->lock);
}

static inline void down_read(struct rw_semaphore *sem)
{
	read_lock(&sem->lock);
}

static inline void up_read(struct rw_semaphore *sem)
{
	read_unlock(&sem->lock);
}

static inline void down_write(struct rw_semaphore *sem)
{
	write_lock(&sem->lock);
}

static inline void up_write(struct rw_semaphore *sem)
{
	write_unlock(&sem->lock);
}
