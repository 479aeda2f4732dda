/*
 * Reader-writer semaphores: sleeping locks for many readers or one
 * writer, in one count word. Contended lockers queue in arrival order;
 * readers woken together enter together. A waiter that has waited more
 * than a tick may claim the next release (the hand-off bit), which stops
 * readers and spinning writers from stealing the lock meanwhile. Every
 * lock operation but the trylocks is a voluntary rescheduling point.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/osq_lock.h>
#include <tovek/spinlock_types.h>

struct lock_class_key;

/* The count word. */
#define RWSEM_WRITER_LOCKED 0x1L
#define RWSEM_FLAG_WAITERS 0x2L
#define RWSEM_FLAG_HANDOFF 0x4L
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1L << RWSEM_READER_SHIFT)
/* Set only when the readers overflow into the sign bit: every reader fast path fails. */
#define RWSEM_FLAG_READFAIL (1UL << 63)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_LOCK_MASK (RWSEM_WRITER_LOCKED | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK \
	(RWSEM_WRITER_LOCKED | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | static_cast<long>(RWSEM_FLAG_READFAIL))

/* The owner word: a writer's task, or the last reader's with the reader bit. */
#define RWSEM_READER_OWNED 0x1UL
#define RWSEM_NONSPINNABLE 0x2UL
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)

struct __capability("rw_semaphore") rw_semaphore {
	atomic_long_t count;
	struct list_head wait_list __guarded_by(wait_lock);
	raw_spinlock_t wait_lock; // always with interrupts masked: up_read may come from an interrupt
	struct optimistic_spin_queue osq;
	atomic_long_t owner;
};

enum rwsem_waiter_type {
	RWSEM_WAITING_FOR_WRITE = 0,
	RWSEM_WAITING_FOR_READ = 1,
};

/* On the sleeper's stack while it waits. */
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task; // a reader's is cleared by the waker: the grant
	enum rwsem_waiter_type type;
	unsigned long timeout;    // jiffies after which the waiter may claim hand-off
	bool handoff_set;
};

enum rwsem_wake_type {
	RWSEM_WAKE_ANY = 0,        // the first waiter, whatever it is
	RWSEM_WAKE_READERS = 1,    // readers only
	RWSEM_WAKE_READ_OWNED = 2, // the caller holds a read lock it grants on
};

enum owner_state {
	OWNER_NULL = 1,
	OWNER_WRITER = 2,
	OWNER_READER = 4,
	OWNER_NONSPINNABLE = 8,
};
#define OWNER_SPINNABLE (OWNER_NULL | OWNER_WRITER | OWNER_READER)

#define __RWSEM_INITIALIZER(name)                                    \
	{ .count = ATOMIC_LONG_INIT(0),                              \
	  .wait_list = LIST_HEAD_INIT((name).wait_list),             \
	  .wait_lock = __RAW_SPIN_LOCK_UNLOCKED((name).wait_lock),   \
	  .osq = OSQ_LOCK_UNLOCKED,                                  \
	  .owner = ATOMIC_LONG_INIT(0) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

extern "C" {
void ___init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void down_read(struct rw_semaphore *sem) __acquires_shared(sem);
[[nodiscard]] int down_read_interruptible(struct rw_semaphore *sem) __cond_acquires_shared(0, sem);
[[nodiscard]] int down_read_killable(struct rw_semaphore *sem) __cond_acquires_shared(0, sem);
int down_read_trylock(struct rw_semaphore *sem) __cond_acquires_shared(true, sem);
void down_write(struct rw_semaphore *sem) __acquires(sem);
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem) __cond_acquires(0, sem);
int down_write_trylock(struct rw_semaphore *sem) __cond_acquires(true, sem);
void up_read(struct rw_semaphore *sem) __releases_shared(sem);
void up_write(struct rw_semaphore *sem) __releases(sem);
/*
 * Turns the caller's write hold into a read hold. The analysis cannot
 * follow a capability that changes kind, so callers say so (see
 * rwsem_downgraded below).
 */
void downgrade_write(struct rw_semaphore *sem) __must_hold(sem);
}

#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

/*
 * After downgrade_write: tells the analysis that the write hold became a
 * read hold, so that up_read checks.
 */
static inline void rwsem_downgraded(struct rw_semaphore *sem) __releases(sem) __acquires_shared(sem)
	__no_lock_check("only swaps the kind of hold the analysis tracks") {}
