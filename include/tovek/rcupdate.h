/*
 * Read-copy update: readers walk pointer structures without locks;
 * writers publish with release stores and free only after every reader
 * that could see the old version has finished (a grace period).
 * PENDING: RCU grace periods, callbacks and read-side tracking. These
 * forms are correct while only the boot CPU runs and nothing preempts:
 * no reader can then be inside a read-side section while an updater
 * runs outside one, so a grace period has always already passed.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/compiler.h>

static inline void rcu_read_lock(void)
{
	barrier();
}

static inline void rcu_read_unlock(void)
{
	barrier();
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

static inline void synchronize_rcu(void)
{
	smp_mb();
}
