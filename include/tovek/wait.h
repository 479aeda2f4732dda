/*
 * Wait queues: tasks sleep on a queue head until a condition holds and
 * are woken by whoever makes it true.
 * PENDING: sleeping and waking with the scheduler. Until tasks can sleep
 * nobody is ever queued, so wake-ups find no waiter, and a wait spins on
 * its condition (only the boot CPU runs: a condition that nothing else
 * can make true waits for ever, as a sleeper would).
 */
#pragma once

#include <tovek/list.h>
#include <tovek/spinlock.h>
#include <asm/processor.h>

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { .lock = __SPIN_LOCK_UNLOCKED(name.lock), .head = LIST_HEAD_INIT(name.head) }
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

static inline void init_waitqueue_head(struct wait_queue_head *wq)
{
	spin_lock_init(&wq->lock);
	INIT_LIST_HEAD(&wq->head);
}

static inline bool waitqueue_active(struct wait_queue_head *wq)
{
	return !list_empty(&wq->head);
}

static inline void wake_up_interruptible(struct wait_queue_head *wq)
{
}

/* Wakes one waiter of any kind. */
static inline void wake_up(struct wait_queue_head *wq)
{
}

/* cpu_relax is a compiler barrier too: the condition is read afresh each round. */
#define wait_event_interruptible(wq, condition) \
	({                                      \
		while (!(condition))            \
			cpu_relax();            \
		0;                              \
	})
