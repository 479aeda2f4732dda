/*
 * Simple wait queues: a raw lock and a list of waiting tasks, no
 * callbacks. Wake the first waiter or all of them; usable where a
 * sleeping lock must not be taken.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>

struct swait_queue_head {
	raw_spinlock_t lock;
	/* The waiters, and each one's link while it is queued. */
	struct list_head task_list __guarded_by(lock);
};

/* Lives on the waiter's stack. */
struct swait_queue {
	struct task_struct *task;
	struct list_head task_list;  // self-linked while not queued
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) \
	{ .lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock), .task_list = LIST_HEAD_INIT((name).task_list) }
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

static inline void init_swait_queue_head(struct swait_queue_head *q)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

static inline void init_swait_queue(struct swait_queue *wait)
{
	wait->task = current;
	INIT_LIST_HEAD(&wait->task_list);
}

/* A peek without the lock: the caller orders its condition store before it with a full barrier. */
static inline bool swait_active(struct swait_queue_head *q)
{
	return !list_empty(&q->task_list);
}

extern "C" {
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key);
void swake_up_locked(struct swait_queue_head *q) __must_hold(q->lock);
void swake_up_all_locked(struct swait_queue_head *q) __must_hold(q->lock);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait) __must_hold(q->lock);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait) __must_hold(q->lock);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);
}
