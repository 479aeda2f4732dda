/*
 * Resizing the resizable hash table: the worker attaches a bigger, smaller
 * or flat table as future_tbl and moves the objects over bucket by bucket,
 * then publishes it. Readers keep following both tables meanwhile; only
 * the worker (and destruction), under ht->mutex, changes ht->tbl.
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/list.h>
#include <tovek/preempt.h>
#include <tovek/rhashtable.h>
#include <tovek/sched.h>
#include <asm/cmpxchg.h>

#include "rhashtable_internal.h"

namespace {

void bucket_table_free_rcu(struct callback_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

/* Allocates a table of size buckets and attaches it behind old_tbl. */
int rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, size_t size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rhashtable_rehash_attach(ht, old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

/* A table about two thirds full for the current count, never below min_size. */
int shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl, true);
	unsigned int nelems = static_cast<unsigned int>(atomic_read(&ht->nelems));
	size_t size = nelems ? rht_roundup_pow_of_two(nelems * 3 / 2) : 0;

	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference_protected(old_tbl->future_tbl, true))
		return -EEXIST;
	return rehash_alloc(ht, old_tbl, size);
}

/*
 * Whether the resize worker may run in the caller's context: not in an
 * interrupt and not with preemption disabled (which also stands for "may
 * not sleep").
 * A caller holding a spinlock cannot be told apart: in this
 * non-preemptible build taking one leaves the preemption count alone.
 * So the table's inserts and removals must not be called under a
 * spinlock, as the worker's allocations may sleep; a worker on the system
 * workqueue would lift that rule (see rhashtable_work).
 */
bool may_run_worker_here(void)
{
	return preempt_count() == 0;
}

} // namespace

struct bucket_table *rhashtable_last_table(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;
	do {
		new_tbl = tbl;
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return new_tbl;
}

int rhashtable_rehash_attach(struct rhashtable *ht, struct bucket_table *old_tbl,
			     struct bucket_table *new_tbl)
{
	// The new table is complete before inserts can find it (full barrier).
	if (cmpxchg(&old_tbl->future_tbl, static_cast<struct bucket_table *>(nullptr), new_tbl))
		return -EEXIST;
	return 0;
}

int rhashtable_rehash_one(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl, true);
	struct bucket_table *new_tbl = rhashtable_last_table(ht, rcu_dereference_protected(old_tbl->future_tbl, true));

	// Nested tables are only filled by inserts; the worker replaces them first.
	if (new_tbl->nest)
		return -EAGAIN;

	spin_assert_held(rht_bucket_lock(old_tbl, old_hash));

	// The last object: moving it cuts nothing a reader is still to follow.
	struct rhash_head **bkt = rht_bucket(old_tbl, old_hash);
	struct rhash_head **pprev = bkt;
	struct rhash_head *entry = *pprev;
	if (rht_is_a_nulls(entry))
		return -ENOENT;
	while (!rht_is_a_nulls(entry->next)) {
		pprev = &entry->next;
		entry = *pprev;
	}

	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
	spinlock_t *new_lock = rht_bucket_lock(new_tbl, new_hash);
	rht_lock(new_lock);
	struct rhash_head **new_bkt = &new_tbl->buckets[new_hash];
	// A reader still on the old chain reaches the new bucket's marker and
	// walks its own bucket again.
	RCU_INIT_POINTER(entry->next, *new_bkt);
	rcu_assign_pointer(*new_bkt, entry);
	rht_unlock(new_lock);

	rcu_assign_pointer(*pprev, rht_marker_of(bkt));
	return 0;
}

int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl, true);
	spinlock_t *lock = rht_bucket_lock(old_tbl, old_hash);
	int err;

	rht_lock(lock);
	while (!(err = rhashtable_rehash_one(ht, old_hash)))
		;
	if (err == -ENOENT) {
		// Inserts into this bucket go to the new table from now on.
		WRITE_ONCE(old_tbl->rehash, old_hash + 1);
		err = 0;
	}
	rht_unlock(lock);
	return err;
}

int rht_deferred_work(struct rhashtable *ht)
{
	struct bucket_table *tbl = rhashtable_last_table(ht, rcu_dereference_protected(ht->tbl, true));
	int err = 0;

	if (rht_grow_above_75(ht, tbl))
		err = rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = shrink(ht);
	else if (tbl->nest)
		err = rehash_alloc(ht, tbl, tbl->size);

	if (!err || err == -EEXIST) {
		int rehash_err = rhashtable_rehash_table(ht);
		if (!err)
			err = rehash_err;
	}
	return err;
}

void rhashtable_run_pending_work(struct rhashtable *ht)
{
	if (!may_run_worker_here())
		return;
	// The mutex is busy: destruction, or a worker further up this stack.
	if (!mutex_trylock(&ht->mutex))
		return;
	if (atomic_xchg(&ht->run_work.pending, 0) && rht_deferred_work(ht))
		rht_schedule_work(ht);
	mutex_unlock(&ht->mutex);
}

extern "C" {

int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = rcu_dereference_protected(ht->tbl, true);
	struct bucket_table *new_tbl = rcu_dereference_protected(old_tbl->future_tbl, true);

	if (!new_tbl)
		return 0;

	// Buckets below rehash are already empty.
	for (unsigned int old_hash = old_tbl->rehash; old_hash < old_tbl->size; old_hash++) {
		int err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
		cond_resched();
	}

	rcu_assign_pointer(ht->tbl, new_tbl);

	// Stopped walkers in the old table restart in the new one.
	spin_lock(&ht->lock);
	struct rhashtable_walker *walker;
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = nullptr;
	spin_unlock(&ht->lock);

	// Readers may still be walking the old table.
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);

	return rcu_dereference_protected(new_tbl->future_tbl, true) ? -EAGAIN : 0;
}

void rht_deferred_worker(struct rhashtable *ht)
{
	mutex_lock(&ht->mutex);
	int err = rht_deferred_work(ht);
	mutex_unlock(&ht->mutex);
	if (err)
		rht_schedule_work(ht);
}

} // extern "C"
