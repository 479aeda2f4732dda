/*
 * Notifier chains: priority-ordered callbacks one component runs when
 * something happens, so that others can react without it knowing them.
 * The four kinds share one walk and differ in what protects it:
 * atomic (spinlock for registration, RCU for the walk; callers may be in
 * atomic context), blocking (read-write semaphore; callbacks may sleep),
 * raw (the caller serialises) and SRCU (mutex for registration, an SRCU
 * read section for the walk).
 */
#pragma once

#include <tovek/errno.h>
#include <tovek/mutex.h>
#include <tovek/rwsem.h>
#include <tovek/spinlock.h>
#include <tovek/srcu.h>

struct notifier_block;

typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

/* Embedded in its owner; on at most one chain. Higher priorities run first. */
struct notifier_block {
	notifier_fn_t notifier_call;
	struct notifier_block *next;
	int priority;
};

struct atomic_notifier_head {
	spinlock_t lock;
	struct notifier_block *head;
};

struct blocking_notifier_head {
	struct rw_semaphore rwsem;
	struct notifier_block *head;
};

struct raw_notifier_head {
	struct notifier_block *head;
};

struct srcu_notifier_head {
	struct mutex mutex;
	struct srcu_struct srcu;
	struct notifier_block *head;
};

#define ATOMIC_INIT_NOTIFIER_HEAD(name)         \
	do {                                    \
		spin_lock_init(&(name)->lock);  \
		(name)->head = nullptr;         \
	} while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(name)       \
	do {                                    \
		init_rwsem(&(name)->rwsem);     \
		(name)->head = nullptr;         \
	} while (0)
#define RAW_INIT_NOTIFIER_HEAD(name)            \
	do {                                    \
		(name)->head = nullptr;         \
	} while (0)

#define ATOMIC_NOTIFIER_INIT(name) { .lock = __SPIN_LOCK_UNLOCKED(name.lock), .head = nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { .rwsem = __RWSEM_INITIALIZER((name).rwsem), .head = nullptr }
#define RAW_NOTIFIER_INIT(name) { .head = nullptr }

#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

/* Callback results: "done" (not interested), "ok", and the stop bit that ends a walk. */
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

/* A refusal carries its error: -ENOMEM travels as 0x800d. */
static inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}

/* The error a result carries, or 0. */
static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

/*
 * Registration returns 0 (-EEXIST, with a warning, for a block already on
 * the chain); unregistration 0, or -ENOENT for a block not on the chain.
 * The __ forms call at most nr_to_call blocks (-1: all) and count the
 * calls in *nr_calls when it is not NULL. Every walk returns the last
 * callback's result, 0 for an empty chain.
 */
extern "C" {
int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int __atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v,
				 int nr_to_call, int *nr_calls);

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
/* Does nothing (and returns 0) when the block is already on the chain. */
int blocking_notifier_chain_cond_register(struct blocking_notifier_head *nh,
					  struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh,
				       struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v,
				   int nr_to_call, int *nr_calls);

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v,
			      int nr_to_call, int *nr_calls);

void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v,
			       int nr_to_call, int *nr_calls);
}
