/*
 * Arrays of spinlocks shared out over the buckets of a hash table: bucket
 * i is guarded by lock (i AND mask), so a table gets lock parallelism in
 * proportion to its CPUs without one lock per bucket.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>

struct lock_class_key;

extern "C" {
/*
 * Up to max_size locks: cpu_mult per possible CPU (at most 64 CPUs
 * counted), or exactly max_size when cpu_mult is 0. *locks_mask becomes
 * the count minus one. 0, or -ENOMEM with nothing allocated.
 */
int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name,
			     struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);
}

#define alloc_bucket_spinlocks(locks, locks_mask, max_size, cpu_mult, gfp) \
	__alloc_bucket_spinlocks(locks, locks_mask, max_size, cpu_mult, gfp, #locks, nullptr)
