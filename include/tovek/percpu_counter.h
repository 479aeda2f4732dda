/*
 * Approximate 64-bit counters: each CPU keeps a 32-bit delta and folds it
 * into the central count once it reaches the batch, so the central count
 * alone is off by less than batch x online CPUs; the exact value sums
 * every online CPU's delta under the counter's lock. A CPU that goes
 * offline has its deltas folded in.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/gfp_types.h>
#include <tovek/list.h>
#include <tovek/percpu.h>
#include <tovek/spinlock.h>
#include <tovek/types.h>

struct lock_class_key;

extern "C" {
/* Guards the list of all counters; taken before any counter's lock. */
extern spinlock_t percpu_counters_lock;
/* The batch of percpu_counter_add: max(32, 2 x online CPUs). */
extern int percpu_counter_batch;
}

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count __guarded_by(lock);
	struct list_head list __guarded_by(percpu_counters_lock); // in percpu_counters
	s32 *counters; // per-CPU deltas; null before init and after destroy
};

extern "C" {
/* 0, or -ENOMEM when the per-CPU deltas cannot be had. */
[[nodiscard]] int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
					struct lock_class_key *key) __must_not_hold(percpu_counters_lock);
/* Nothing for a counter without deltas (never set up, or destroyed already). */
void percpu_counter_destroy(struct percpu_counter *fbc) __must_not_hold(percpu_counters_lock);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount) __must_not_hold(fbc->lock);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch) __must_not_hold(fbc->lock);
/* The exact value. */
s64 __percpu_counter_sum(struct percpu_counter *fbc) __must_not_hold(fbc->lock);
/* -1, 0 or 1 as the counter is below, at or above rhs; sums only when the central count cannot tell. */
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch) __must_not_hold(fbc->lock);
}

#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init((fbc), (value), (gfp), nullptr)

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, READ_ONCE(percpu_counter_batch));
}

/* The central count alone: off by less than batch x online CPUs, which is its contract. */
static inline s64 percpu_counter_read(struct percpu_counter *fbc)
{
	return racy_read(fbc->count);
}

static inline s64 percpu_counter_sum(struct percpu_counter *fbc)
{
	return __percpu_counter_sum(fbc);
}

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, READ_ONCE(percpu_counter_batch));
}
