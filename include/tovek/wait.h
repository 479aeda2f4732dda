/*
 * Wait queues: tasks sleep on a queue head until a condition holds and
 * are woken by whoever makes it true. Each queued entry carries its own
 * wake callback, so a waiter can filter wake-ups or just note them.
 */
#pragma once

#include <tovek/list.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <asm/processor.h>

struct wait_queue_head {
	spinlock_t lock;
	/* The queued entries, and each entry's link and flags while it is queued. */
	struct list_head head __guarded_by(lock);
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
/* Free for the owner of the queue to mark its own kinds of entries. */
#define WQ_ENTRY_CUSTOM 0x08u
#define WQ_ENTRY_PRIORITY 0x20u

/* Hang-up with the poll structure going away: what __wake_up_pollfree passes. */
#define POLLFREE_KEY 0x4010UL
/* Wake flag: the waker is about to sleep, so the woken task may take over its CPU. */
#define WAKEF_SYNC 0x02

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
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr) __must_hold(wq_head->lock);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
	__must_hold(wq_head->lock);
/* Wakes up to one batch and leaves bookmark where it stopped. */
void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
	struct wait_queue_entry *bookmark) __must_hold(wq_head->lock);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
	__must_hold(wq_head->lock);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
void __wake_up_pollfree(struct wait_queue_head *wq_head);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
long wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout);
void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key);
/* -ERESTARTSYS when a signal must end a sleep in state, with the entry off the queue. */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
/* Queue, then sleep with wq_head->lock dropped; -ERESTARTSYS on a signal, without sleeping. */
int do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) __must_hold(wq_head->lock);
int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
	__must_hold(wq_head->lock);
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

/*
 * A peek without the lock: the caller orders its condition store before
 * it with a full barrier, so that a waiter it misses sees the condition.
 */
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

static inline void wake_up_nr(struct wait_queue_head *wq, int nr)
{
	__wake_up(wq, TSTATE_NORMAL, nr, nullptr);
}

static inline void wake_up_interruptible_all(struct wait_queue_head *wq)
{
	__wake_up(wq, TSTATE_INTERRUPTIBLE, 0, nullptr);
}

/*
 * Sleeps in state until condition holds; the entry is queued and the
 * state set before each test, so a waker that makes it true after the
 * test still finds the sleeper. 0, or -ERESTARTSYS on a signal.
 */
#define ___wait_event(wq_head, condition, state, exclusive)                                 \
	({                                                                                  \
		struct wait_queue_entry __wq_entry;                                         \
		long __ret = 0;                                                             \
		init_wait_entry(&__wq_entry, (exclusive) ? WQ_ENTRY_EXCLUSIVE : 0);         \
		for (;;) {                                                                  \
			long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, (state)); \
			if (condition)                                                      \
				break;                                                      \
			if (__int) {                                                        \
				__ret = __int;                                              \
				break;                                                      \
			}                                                                   \
			schedule();                                                         \
		}                                                                           \
		finish_wait(&(wq_head), &__wq_entry);                                       \
		__ret;                                                                      \
	})

#define wait_event(wq_head, condition)                                                       \
	do {                                                                                 \
		if (!(condition))                                                            \
			(void)___wait_event(wq_head, condition, TSTATE_UNINTERRUPTIBLE, 0);  \
	} while (0)

#define wait_event_interruptible(wq_head, condition) \
	((condition) ? 0 : static_cast<int>(___wait_event(wq_head, condition, TSTATE_INTERRUPTIBLE, 0)))

/*
 * The same with a limit in jiffies: 0 when it ran out with the condition
 * still false, otherwise the time left (at least 1), or -ERESTARTSYS.
 */
#define ___wait_event_timeout(wq_head, condition, state, timeout)                           \
	({                                                                                  \
		struct wait_queue_entry __wq_entry;                                         \
		long __ret = (timeout);                                                     \
		init_wait_entry(&__wq_entry, 0);                                            \
		for (;;) {                                                                  \
			long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, (state)); \
			if (condition) {                                                    \
				__ret = __ret ? __ret : 1;                                  \
				break;                                                      \
			}                                                                   \
			if (__int) {                                                        \
				__ret = __int;                                              \
				break;                                                      \
			}                                                                   \
			__ret = schedule_timeout(__ret);                                    \
			if (!__ret) {                                                       \
				__ret = (condition) ? 1 : 0;                                \
				break;                                                      \
			}                                                                   \
		}                                                                           \
		finish_wait(&(wq_head), &__wq_entry);                                       \
		__ret;                                                                      \
	})

#define wait_event_timeout(wq_head, condition, timeout)                                        \
	((condition) ? ((timeout) ? static_cast<long>(timeout) : 1L)                            \
		     : ___wait_event_timeout(wq_head, condition, TSTATE_UNINTERRUPTIBLE, (timeout)))

#define wait_event_interruptible_timeout(wq_head, condition, timeout)                          \
	((condition) ? ((timeout) ? static_cast<long>(timeout) : 1L)                            \
		     : ___wait_event_timeout(wq_head, condition, TSTATE_INTERRUPTIBLE, (timeout)))

#define wait_event_killable(wq_head, condition) \
	((condition) ? 0 : static_cast<int>(___wait_event(wq_head, condition, TSTATE_KILLABLE, 0)))

/* Killable, with a limit: 0 when it ran out, otherwise the time left (at least 1), or -ERESTARTSYS. */
#define wait_event_killable_timeout(wq_head, condition, timeout)                               \
	((condition) ? ((timeout) ? static_cast<long>(timeout) : 1L)                            \
		     : ___wait_event_timeout(wq_head, condition, TSTATE_KILLABLE, (timeout)))
