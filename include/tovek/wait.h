/*
 * Wait queues: tasks sleep on a queue head until a condition holds and
 * are woken by whoever makes it true. Each queued entry carries its own
 * wake callback, so a waiter can filter wake-ups or just note them.
 * PENDING: sleeping with the scheduler. Until tasks can sleep the
 * standard callbacks wake nobody (no task is ever asleep), and the
 * wait_event forms spin on their condition (only the boot CPU runs: a
 * condition that nothing else can make true waits for ever, as a
 * sleeper would).
 */
#pragma once

#include <tovek/list.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <asm/processor.h>

struct wait_queue_head {
	spinlock_t lock;
	struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

struct wait_queue_entry;
/* Negative stops the walk, 0 means not woken, positive means woken. */
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

struct wait_queue_entry {
	unsigned int flags;
	void *private_;  // the task to wake, or the owner's data (a keyword in C++)
	wait_queue_func_t func;
	struct list_head entry;  // self-linked while not queued
};
typedef struct wait_queue_entry wait_queue_entry_t;

#define WQ_ENTRY_EXCLUSIVE 0x01u
#define WQ_ENTRY_WOKEN 0x02u
#define WQ_ENTRY_BOOKMARK 0x04u
#define WQ_ENTRY_PRIORITY 0x20u

/* A waker's batch ends after this many entries; the rest follow with the lock dropped once. */
#define WAITQUEUE_WALK_BREAK_CNT 64

extern "C" {
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive_return(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
	int state);
void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
/* Returns the number of exclusive waiters woken. */
int __wake_up_qv(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
}

static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	INIT_LIST_HEAD(&wq_entry->entry);
}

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
	__wake_up(wq, TSTATE_INTERRUPTIBLE, 1, nullptr);
}

/* Wakes every non-exclusive waiter and one exclusive one. */
static inline void wake_up(struct wait_queue_head *wq)
{
	__wake_up(wq, TSTATE_NORMAL, 1, nullptr);
}

static inline void wake_up_all(struct wait_queue_head *wq)
{
	__wake_up(wq, TSTATE_NORMAL, 0, nullptr);
}

/* cpu_relax is a compiler barrier too: the condition is read afresh each round. */
#define wait_event_interruptible(wq, condition) \
	({                                      \
		while (!(condition))            \
			cpu_relax();            \
		0;                              \
	})
