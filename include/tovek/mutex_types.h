/*
 * The mutex itself, apart from its operations, so that records the
 * scheduler's header defines (the task) can embed one.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/list.h>
#include <tovek/osq_lock.h>
#include <tovek/spinlock_types.h>

/* The flags in the owner word's low bits. */
#define MUTEX_FLAG_WAITERS 0x01UL // the wait list is not empty: unlock takes the slow path
#define MUTEX_FLAG_HANDOFF 0x02UL // the first waiter asks the next unlock to hand over to it
#define MUTEX_FLAG_PICKUP 0x04UL  // handed over to the task in the owner bits, not yet taken
#define MUTEX_FLAGS 0x07UL

struct __capability("mutex") mutex {
	atomic_long_t owner;
	raw_spinlock_t wait_lock; // wait_list and the flags set on behalf of waiters
	struct optimistic_spin_queue osq;
	struct list_head wait_list __guarded_by(wait_lock);
};

static_assert(sizeof(struct mutex) == 32);

#define __MUTEX_INITIALIZER(name)                                  \
	{ .owner = ATOMIC_LONG_INIT(0),                            \
	  .wait_lock = __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock),   \
	  .osq = OSQ_LOCK_UNLOCKED,                                \
	  .wait_list = LIST_HEAD_INIT(name.wait_list) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)
