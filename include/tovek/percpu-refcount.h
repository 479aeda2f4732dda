/*
 * Per-CPU reference counts: while the object is in use, get and put touch
 * only the running CPU's slot; once the owner kills the count it becomes
 * one atomic count, and its fall to zero calls the release function. The
 * switch waits a grace period, so that no CPU still adds to its slot when
 * the slots are summed.
 *
 * The low two bits of percpu_count_ptr say the mode: atomic (bit 0) and
 * killed (bit 1); the rest is the per-CPU array, or 0 once it is freed.
 * In per-CPU mode count carries the bias 2^63, so that it cannot reach
 * zero while the slots may still hold references.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/gfp_types.h>
#include <tovek/percpu.h>
#include <tovek/rcupdate.h>
#include <tovek/spinlock.h>
#include <tovek/types.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

/* The mode bits of percpu_count_ptr. */
enum : unsigned long {
	__PERCPU_REF_ATOMIC = 1UL << 0,
	__PERCPU_REF_DEAD = 1UL << 1,
	__PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
	__PERCPU_REF_FLAG_BITS = 2,
};

/* Flags of percpu_ref_init. */
enum : unsigned int {
	PERCPU_REF_INIT_ATOMIC = 1U << 0, // start in atomic mode, and stay there until switched
	PERCPU_REF_INIT_DEAD = 1U << 1,   // start killed, with count 0: percpu_ref_reinit revives it
	PERCPU_REF_ALLOW_REINIT = 1U << 2, // keep the per-CPU array across atomic mode
};

/* The bias count holds in per-CPU mode. */
#define PERCPU_COUNT_BIAS (1UL << 63)

extern "C" {
/* Serialises mode switches; taken with interrupts saved. */
extern spinlock_t percpu_ref_switch_lock;
}

struct percpu_ref {
	atomic_long_t count;
	/*
	 * Read without a lock by every get and put; its mode bits change only
	 * under percpu_ref_switch_lock (or before the ref is published, and in
	 * percpu_ref_exit, when nobody else uses it).
	 */
	unsigned long percpu_count_ptr;
	percpu_ref_func_t *release;
	/* Non-null exactly while a switch to atomic mode waits for its grace period. */
	percpu_ref_func_t *confirm_switch __guarded_by(percpu_ref_switch_lock);
	bool force_atomic : 1 __guarded_by(percpu_ref_switch_lock);
	bool allow_reinit : 1;
	struct callback_head rcu;
};

extern "C" {
/* 0, or -ENOMEM when the per-CPU array cannot be had (the ref is then unusable). */
[[nodiscard]] int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags,
				  gfp_t gfp);
/* Frees the per-CPU array, leaving the ref exited; nothing when it has none. */
void percpu_ref_exit(struct percpu_ref *ref);
/*
 * Keeps the ref in atomic mode; confirm_switch (may be null) runs once it
 * is atomic, at once when it already was.
 */
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
	__must_not_hold(percpu_ref_switch_lock);
/* The same, then sleeps until the switch is confirmed. */
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref) __must_not_hold(percpu_ref_switch_lock);
/* Lets the ref go back to per-CPU mode, if it is alive and may. */
void percpu_ref_switch_to_percpu(struct percpu_ref *ref) __must_not_hold(percpu_ref_switch_lock);
/*
 * Marks the ref dead, switches it to atomic mode (confirm_kill, may be
 * null, runs once it is) and drops the initial reference.
 */
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
	__must_not_hold(percpu_ref_switch_lock);
/* Revives a killed ref with a new initial reference. */
void percpu_ref_resurrect(struct percpu_ref *ref) __must_not_hold(percpu_ref_switch_lock);
/* Revives a killed ref whose count reached zero. */
void percpu_ref_reinit(struct percpu_ref *ref) __must_not_hold(percpu_ref_switch_lock);
/* The confirmation of a switch whose caller gave none. */
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);
/* Ends a switch to atomic mode, a grace period after it began. */
void percpu_ref_switch_to_atomic_rcu(struct callback_head *rcu);
}

/*
 * The per-CPU array when the ref is in per-CPU mode. Callers are inside
 * an RCU read-side section: the switch to atomic mode waits for them
 * before it sums. The slots are reached through the loaded word, so the
 * zeroing that the switch to per-CPU mode published with release is seen.
 */
static __always_inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **slots)
{
	unsigned long word = READ_ONCE(ref->percpu_count_ptr);
	if (unlikely(word & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*slots = reinterpret_cast<unsigned long *>(word);
	return true;
}

/*
 * One atomic add to the running CPU's slot, so an interrupt's update on
 * this CPU is never lost. Only the sum over all slots has a meaning: a
 * reference may be dropped on another CPU than the one it was taken on.
 */
static __always_inline void __percpu_ref_slot_add(unsigned long *slots, unsigned long nr)
{
	atomic64_add(static_cast<s64>(nr), reinterpret_cast<atomic64_t *>(this_cpu_ptr(slots)));
}

static inline void percpu_ref_get(struct percpu_ref *ref)
{
	unsigned long *slots;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &slots))
		__percpu_ref_slot_add(slots, 1);
	else
		atomic_long_inc(&ref->count);
	rcu_read_unlock();
}

/* Takes a reference unless the count has reached zero. */
[[nodiscard]] static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	unsigned long *slots;
	bool ret = true;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &slots))
		__percpu_ref_slot_add(slots, 1);
	else
		ret = atomic_long_inc_not_zero(&ref->count);
	rcu_read_unlock();
	return ret;
}

/* Takes a reference unless the ref is killed or its count has reached zero. */
[[nodiscard]] static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long *slots;
	bool ret = false;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &slots)) {
		__percpu_ref_slot_add(slots, 1);
		ret = true;
	} else if (!(READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD)) {
		ret = atomic_long_inc_not_zero(&ref->count);
	}
	rcu_read_unlock();
	return ret;
}

/* Drops a reference; the one that brings the atomic count to zero calls release. */
static inline void percpu_ref_put(struct percpu_ref *ref)
{
	unsigned long *slots;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &slots))
		__percpu_ref_slot_add(slots, -1UL);
	else if (unlikely(atomic_long_dec_and_test(&ref->count)))
		ref->release(ref);
	rcu_read_unlock();
}

/* True only in atomic mode with no reference left. */
static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long *slots;
	if (__ref_is_percpu(ref, &slots))
		return false;
	return !atomic_long_read(&ref->count);
}
