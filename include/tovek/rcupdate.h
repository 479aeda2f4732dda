/*
 * Read-copy update: readers walk pointer structures without locks;
 * writers publish with release stores and free only after every reader
 * that could see the old version has finished (a grace period).
 * PENDING: RCU grace periods and callbacks (the RCU tree). Until then
 * readers are counted: while none is inside a read-side section on any
 * CPU, nothing can hold what an updater unpublished, so a grace period
 * has passed; callbacks queued while a reader is inside wait for such a
 * moment.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>
#include <tovek/types.h>

extern "C" {
/* Readers inside a read-side section, all CPUs together. */
extern atomic_t rcu_interim_readers;

/* Runs func(head) once no reader that could see the object remains. */
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
/* Waits until every callback queued so far has run. */
void rcu_barrier(void);
}

/* The count is seen before the section's loads: an updater that reads 0 unpublished first. */
static inline void rcu_read_lock(void)
{
	atomic_inc(&rcu_interim_readers);
	smp_mb();
}

static inline void rcu_read_unlock(void)
{
	smp_mb();
	atomic_dec(&rcu_interim_readers);
}

#define rcu_read_lock_held() true

/* Dependent loads through the pointer are ordered after it. */
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)

/* The pointed-to object is complete before the pointer to it is seen. */
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

/* Returns once no reader that started before the call is still inside. */
extern "C" void synchronize_rcu(void);
