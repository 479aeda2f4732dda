/*
 * Per-CPU reader-writer semaphores: a reader costs one increment of its
 * CPU's counter while no writer is about; a writer first switches every
 * reader to the slow path (one RCU grace period), closes the lock, and
 * waits until the counters sum to zero. Readers and writers that find
 * the lock closed sleep on one queue in arrival order.
 *
 * The counters are meaningful only summed over all possible CPUs: a
 * reader may release on another CPU than the one it took the lock on.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/rcu_sync.h>
#include <tovek/rcuwait.h>
#include <tovek/sched.h>
#include <tovek/wait.h>

struct lock_class_key;

struct percpu_rw_semaphore {
	struct rcu_sync rss;        // idle: readers may use their per-CPU fast path
	unsigned int *read_count;   // per-CPU: readers inside, summed over CPUs
	wait_queue_head_t waiters;  // waiting readers and writers, in arrival order
	struct rcuwait writer;      // the writer waiting for readers to drain
	atomic_t block;             // 1 while a writer holds or is acquiring the lock
};

/*
 * A semaphore that exists before the per-CPU allocator: its counter is a
 * static per-CPU variable.
 */
#define __DEFINE_PERCPU_RWSEM(name, is_static)                                          \
	extern "C" {                                                                    \
	__section(PER_CPU_SECTION) unsigned int __percpu_rwsem_rc_##name;                \
	}                                                                               \
	is_static struct percpu_rw_semaphore name = {                                   \
		.rss = __RCU_SYNC_INITIALIZER(name.rss),                                \
		.read_count = &__percpu_rwsem_rc_##name,                                \
		.waiters = __WAIT_QUEUE_HEAD_INITIALIZER(name.waiters),                 \
		.writer = __RCUWAIT_INITIALIZER(name.writer),                           \
		.block = ATOMIC_INIT(0),                                                \
	}
#define DEFINE_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, )
#define DEFINE_STATIC_PERCPU_RWSEM(name) __DEFINE_PERCPU_RWSEM(name, static)

extern "C" {
/* 0, or -ENOMEM when the per-CPU counter cannot be allocated. */
int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key);
/* Frees the counter of a semaphore __percpu_init_rwsem set up; a second call does nothing. */
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
/* The reader slow path: true when read-held (always, unless try). */
bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only);
/* Some reader holds the lock and no writer has closed it. */
bool percpu_is_read_locked(struct percpu_rw_semaphore *sem);
}

#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)

/* Called with preemption disabled: the counter of the CPU the caller runs on. */
static inline void __percpu_read_count_add(struct percpu_rw_semaphore *sem, int delta)
{
	unsigned int *count = this_cpu_ptr(sem->read_count);
	WRITE_ONCE(*count, *count + static_cast<unsigned int>(delta));
}

/* Readers inside, over every CPU: one CPU's counter alone may have wrapped. */
static inline unsigned int percpu_read_count_sum(struct percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(*per_cpu_ptr(sem->read_count, cpu));
	return sum;
}

/*
 * The fast path runs with preemption disabled, an RCU read-side section:
 * a writer's grace period in rcu_sync_enter waits for every reader that
 * saw the fast path open, so its sum sees their increments.
 */
static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	_cond_resched();
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		__percpu_read_count_add(sem, 1);
		preempt_enable();
		return;
	}
	preempt_enable();
	__percpu_down_read(sem, false);
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		__percpu_read_count_add(sem, 1);
		preempt_enable();
		return true;
	}
	preempt_enable();
	return __percpu_down_read(sem, true);
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		__percpu_read_count_add(sem, -1);
	} else {
		// The release is ordered before the wake-up: the writer re-sums.
		smp_mb();
		__percpu_read_count_add(sem, -1);
		rcuwait_wake_up(&sem->writer);
	}
	preempt_enable();
}
