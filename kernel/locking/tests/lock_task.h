/*
 * Kernel tasks that take one sleeping lock for a test: each runs one
 * operation, records its result and the order in which the tasks got
 * through, and ends. The test runner (the idle task, which never sleeps)
 * holds the lock and starts them, then waits until they sleep on it.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/mutex.h>
#include <tovek/rwsem.h>
#include <tovek/semaphore.h>
#include <tovek/ww_mutex.h>
#include "../../sched/tests/ktask.h"

enum lock_op {
	OP_MUTEX_LOCK,
	OP_MUTEX_INTERRUPTIBLE,
	OP_MUTEX_KILLABLE,
	OP_DOWN_READ,
	OP_DOWN_READ_KILLABLE,
	OP_DOWN_WRITE,
	OP_DOWN_WRITE_KILLABLE,
	OP_DOWN, // counting semaphores
	OP_DOWN_INTERRUPTIBLE,
	OP_DOWN_KILLABLE,
};

struct lock_order {
	atomic_t next;
	int seen[8]; // task ids in the order they got the lock
};

struct lock_task {
	enum lock_op op;
	void *lock;
	struct lock_order *order;
	int id;
	int result;
	bool release; // drop the lock again before ending
	struct task_struct *task;
};

inline void lock_task_run(void *arg)
	__no_lock_check("takes the lock of t->op's kind through a cast of t->lock, and keeps it unless t->release")
{
	auto *t = static_cast<struct lock_task *>(arg);
	auto *m = static_cast<struct mutex *>(t->lock);
	auto *sem = static_cast<struct rw_semaphore *>(t->lock);
	auto *counting = static_cast<struct semaphore *>(t->lock);
	bool reader = false;

	switch (t->op) {
	case OP_MUTEX_LOCK: mutex_lock(m); t->result = 0; break;
	case OP_MUTEX_INTERRUPTIBLE: t->result = mutex_lock_interruptible(m); break;
	case OP_MUTEX_KILLABLE: t->result = mutex_lock_killable(m); break;
	case OP_DOWN_READ: down_read(sem); t->result = 0; reader = true; break;
	case OP_DOWN_READ_KILLABLE: t->result = down_read_killable(sem); reader = true; break;
	case OP_DOWN_WRITE: down_write(sem); t->result = 0; break;
	case OP_DOWN_WRITE_KILLABLE: t->result = down_write_killable(sem); break;
	case OP_DOWN: down(counting); t->result = 0; break;
	case OP_DOWN_INTERRUPTIBLE: t->result = down_interruptible(counting); break;
	case OP_DOWN_KILLABLE: t->result = down_killable(counting); break;
	}
	if (t->result)
		return;
	if (t->order)
		t->order->seen[atomic_inc_return(&t->order->next) - 1] = t->id;
	if (!t->release)
		return;
	if (t->op <= OP_MUTEX_KILLABLE)
		mutex_unlock(m);
	else if (t->op >= OP_DOWN)
		up(counting);
	else if (reader)
		up_read(sem);
	else
		up_write(sem);
}

/* Starts t and waits until it sleeps (on the lock). */
inline bool lock_task_start_and_block(struct lock_task *t)
{
	t->result = 1;
	t->task = ktask_create(lock_task_run, t, "ktest-locker", 0);
	if (!t->task)
		return false;
	ktask_start(t->task);
	return ktask_wait_asleep(t->task, 2000);
}

inline bool lock_task_finish(struct lock_task *t)
{
	bool dead = ktask_wait_dead(t->task, 2000);
	if (dead)
		ktask_free(t->task);
	t->task = nullptr;
	return dead;
}
