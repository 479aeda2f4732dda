/*
 * Resizable hash table: set-up and tear-down, bucket tables (flat and
 * nested), and the slow insertion path the inline inserts fall back to.
 *
 * Writers take the bucket lock; when two tables are involved the older
 * one's lock is taken first. Readers run under RCU and rely on every
 * chain ending in its own bucket's marker and on bucket tables being
 * freed only after a grace period.
 */
#include <tovek/bucket_locks.h>
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/jhash.h>
#include <tovek/kernel.h>
#include <tovek/rhashtable.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/cmpxchg.h>
#include <asm/memory.h>
#include <asm/sysreg.h>

#include "rhashtable_internal.h"

namespace {

/* What lookups read where a nested table has no page yet: an empty bucket. */
struct rhash_head *rht_empty_bucket =
	reinterpret_cast<struct rhash_head *>(reinterpret_cast<char *>(&rht_empty_bucket) + 1);

constexpr unsigned int NEST_PAGE_ENTRIES = 1u << RHT_NEST_PAGE_SHIFT;
constexpr unsigned int BUCKET_LOCKS_PER_CPU = 32;

/*
 * PENDING(random): get_random_u32 (the random generator). The virtual counter
 * mixed with a running count stands in: every table gets a seed of its
 * own, but one that an attacker who can time table creation may guess.
 */
u32 table_seed(void)
{
	static atomic_t seeds_drawn;
	u64 now = read_sysreg(cntvct_el0);
	const u32 words[3] = { static_cast<u32>(now), static_cast<u32>(now >> 32),
			       static_cast<u32>(atomic_inc_return(&seeds_drawn)) };
	return jhash2(words, 3, 0);
}

/* ----------------------------------------------------------- nested tables */

union nested_table *nested_top(const struct bucket_table *tbl)
{
	return reinterpret_cast<union nested_table *>(rcu_dereference(
		const_cast<struct bucket_table *>(tbl)->buckets[0]));
}

/* The page at *slot, allocating it when missing; leaves start as empty buckets. */
union nested_table *nested_page_get(union nested_table **slot, bool leaf)
{
	union nested_table *page = rcu_dereference(*slot);
	if (page)
		return page;

	page = reinterpret_cast<union nested_table *>(get_zeroed_page(GFP_ATOMIC));
	if (!page)
		return nullptr;
	if (leaf)
		for (unsigned int i = 0; i < NEST_PAGE_ENTRIES; i++)
			INIT_RHT_NULLS_HEAD(page[i].bucket);

	// Buckets of other locks share the page: the first to publish wins.
	union nested_table *found = cmpxchg(slot, static_cast<union nested_table *>(nullptr), page);
	if (!found)
		return page;
	free_page(reinterpret_cast<unsigned long>(page));
	return found;
}

/*
 * The slot of bucket hash: the top level resolves the low nest bits,
 * every further page RHT_NEST_PAGE_SHIFT more. Missing pages are
 * allocated when ht is given; else NULL stands for "not there yet".
 */
struct rhash_head **nested_slot(struct rhashtable *ht, const struct bucket_table *tbl, unsigned int hash)
{
	unsigned int bits_left = rht_ilog2(tbl->size);
	unsigned int width = tbl->nest;
	union nested_table *level = nested_top(tbl);

	for (;;) {
		unsigned int index = hash & ((1u << width) - 1);
		hash >>= width;
		bits_left -= width;
		if (!bits_left)
			return &level[index].bucket;

		union nested_table *child = rcu_dereference(level[index].table);
		if (!child) {
			if (!ht)
				return nullptr;
			child = nested_page_get(&level[index].table, bits_left == RHT_NEST_PAGE_SHIFT);
			if (!child)
				return nullptr;
		}
		level = child;
		width = RHT_NEST_PAGE_SHIFT;
	}
}

void nested_level_free(union nested_table *level, unsigned int entries, unsigned int bits_below)
{
	if (bits_below)
		for (unsigned int i = 0; i < entries; i++)
			if (level[i].table)
				nested_level_free(level[i].table, NEST_PAGE_ENTRIES,
						  bits_below - RHT_NEST_PAGE_SHIFT);
	free_page(reinterpret_cast<unsigned long>(level));
}

/* A header with one bucket pointer holding the top page; buckets come later. */
struct bucket_table *nested_table_memory(size_t nbuckets, gfp_t gfp)
{
	// Smaller tables fit the flat form's own allocation sizes.
	if (nbuckets < (1UL << (RHT_NEST_PAGE_SHIFT + 1)))
		return nullptr;

	auto *tbl = static_cast<struct bucket_table *>(
		kzalloc(sizeof(struct bucket_table) + sizeof(struct rhash_head *), gfp));
	if (!tbl)
		return nullptr;
	unsigned long top = get_zeroed_page(GFP_ATOMIC);
	if (!top) {
		kfree(tbl);
		return nullptr;
	}
	tbl->buckets[0] = reinterpret_cast<struct rhash_head *>(top);
	tbl->size = static_cast<unsigned int>(nbuckets);
	tbl->nest = (rht_ilog2(nbuckets) - 1) % RHT_NEST_PAGE_SHIFT + 1;
	return tbl;
}

/* Locks, walker list, seed and (flat) empty buckets for fresh table memory. */
struct bucket_table *table_setup(struct rhashtable *ht, struct bucket_table *tbl, gfp_t gfp)
{
	size_t max_locks = tbl->size >> 1;
	if (tbl->nest)
		max_locks = min(max_locks, static_cast<size_t>(1) << tbl->nest);
	if (alloc_bucket_spinlocks(&tbl->locks, &tbl->locks_mask, max_locks, ht->p.locks_mul, gfp) < 0) {
		bucket_table_free(tbl);
		return nullptr;
	}

	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = table_seed();
	if (!tbl->nest)
		for (unsigned int i = 0; i < tbl->size; i++)
			INIT_RHT_NULLS_HEAD(tbl->buckets[i]);
	return tbl;
}

/* ---------------------------------------------------------- slow insertion */

/*
 * Looks obj's key up in bucket hash of tbl (locked). NULL when obj joined
 * an existing key's list, the object with that key, or -ENOENT, or
 * -EAGAIN when the chain is too long.
 */
void *lookup_one(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash,
		 const void *key, struct rhash_head *obj)
{
	struct rhashtable_compare_arg arg = { ht, key };
	struct rhash_head **pprev = rht_bucket(tbl, hash);
	unsigned int passed = 0;

	for (struct rhash_head *head = *pprev; !rht_is_a_nulls(head); pprev = &head->next, head = *pprev) {
		passed++;
		if (!key)
			continue;
		const void *other = rht_obj(ht, head);
		if (ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, other) : rhashtable_compare(&arg, other))
			continue;
		if (!ht->rhlist)
			return const_cast<void *>(other);

		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		RCU_INIT_POINTER(list->next, container_of(head, struct rhlist_head, rhead));
		RCU_INIT_POINTER(obj->next, head->next);
		rcu_assign_pointer(*pprev, obj);
		return nullptr;
	}
	return ERR_PTR(passed >= RHT_ELASTICITY ? -EAGAIN : -ENOENT);
}

/*
 * Inserts obj into tbl, whose bucket hash is locked, or into the tables
 * after it; *last is the table the result was decided in.
 */
void *insert_locked(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash,
		    const void *key, struct rhash_head *obj, struct bucket_table **last)
{
	*last = tbl;
	void *data = lookup_one(ht, tbl, hash, key, obj);
	if (!IS_ERR(data))
		return data;

	// A resize is filling the next table: new objects go there.
	struct bucket_table *next = rcu_dereference(tbl->future_tbl);
	if (next) {
		unsigned int next_hash = rht_head_hashfn(ht, next, obj, ht->p);
		spinlock_t *next_lock = rht_bucket_lock(next, next_hash);
		rht_lock(next_lock);
		data = insert_locked(ht, next, next_hash, key, obj, last);
		rht_unlock(next_lock);
		return data;
	}

	if (PTR_ERR(data) == -EAGAIN)
		return data;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		return ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return ERR_PTR(-EAGAIN);

	struct rhash_head **bkt = rht_bucket_insert(ht, tbl, hash);
	if (!bkt) {
		// A nested table lacks a page: the worker replaces it by a flat one.
		rht_schedule_work(ht);
		return ERR_PTR(-ENOMEM);
	}
	RCU_INIT_POINTER(obj->next, *bkt);
	if (ht->rhlist)
		RCU_INIT_POINTER(container_of(obj, struct rhlist_head, rhead)->next, nullptr);
	rcu_assign_pointer(*bkt, obj);

	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		rht_schedule_work(ht);
	return nullptr;
}

/* One attempt, from the first table whose bucket has not moved on yet. */
void *try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj,
		 struct bucket_table **last)
{
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	unsigned int hash;
	spinlock_t *lock;

	for (;;) {
		hash = rht_head_hashfn(ht, tbl, obj, ht->p);
		lock = rht_bucket_lock(tbl, hash);
		rht_lock(lock);
		// The bucket's rehash mark only moves under its lock.
		if (tbl->rehash <= hash)
			break;
		rht_unlock(lock);
		tbl = rcu_dereference(tbl->future_tbl);
	}

	void *data = insert_locked(ht, tbl, hash, key, obj, last);
	rht_unlock(lock);
	return data;
}

/*
 * tbl's chain was too long or tbl too full: attach a bigger table, or one
 * of the same size with a new seed. 0 when a table is now attached.
 */
int insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *current_tbl = rcu_dereference(ht->tbl);
	size_t size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (current_tbl != tbl)
		goto fail;	// a rehash is already under way

	err = -ENOMEM;
	{
		struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
		if (!new_tbl)
			goto fail;
		err = rhashtable_rehash_attach(ht, tbl, new_tbl);
		if (err) {
			bucket_table_free(new_tbl);
			if (err == -EEXIST)
				err = 0;	// another attached one: just as good
		} else {
			rht_schedule_work(ht);
		}
		return err;
	}

fail:
	// Someone else started a rehash meanwhile: the insert may retry.
	if (likely(rcu_access_pointer(tbl->future_tbl)))
		return 0;
	// The worker retries with an allocation that may sleep.
	if (err == -ENOMEM)
		rht_schedule_work(ht);
	return err;
}

/* ------------------------------------------------------------ destruction */

void free_object(struct rhashtable *ht, struct rhash_head *obj, void (*free_fn)(void *ptr, void *arg),
		 void *arg)
{
	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}
	struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
	while (list) {
		struct rhlist_head *next = list->next;
		free_fn(rht_obj(ht, &list->rhead), arg);
		list = next;
	}
}

} // namespace

/* ------------------------------------------------------------ bucket tables */

struct bucket_table *bucket_table_alloc_nested(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl = nested_table_memory(nbuckets, gfp);
	return tbl ? table_setup(ht, tbl, gfp) : nullptr;
}

struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	// A large table may be virtually contiguous only.
	auto *tbl = static_cast<struct bucket_table *>(
		kvzalloc(sizeof(struct bucket_table) + nbuckets * sizeof(struct rhash_head *), gfp));
	if (tbl) {
		tbl->size = static_cast<unsigned int>(nbuckets);
		return table_setup(ht, tbl, gfp);
	}
	// Where the caller cannot sleep, build big tables page by page instead.
	if ((gfp & ~__GFP_NOFAIL) != GFP_KERNEL)
		return bucket_table_alloc_nested(ht, nbuckets, gfp);
	return nullptr;
}

void bucket_table_free(struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_level_free(nested_top(tbl), 1u << tbl->nest, rht_ilog2(tbl->size) - tbl->nest);
	free_bucket_spinlocks(tbl->locks);
	kvfree(tbl);
}

extern "C" {

struct rhash_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	struct rhash_head **slot = nested_slot(nullptr, tbl, hash);
	return slot ? slot : &rht_empty_bucket;
}

struct rhash_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl, unsigned int hash)
{
	return nested_slot(ht, tbl, hash);
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2(static_cast<const u32 *>(key), length, seed);
}

/* --------------------------------------------------------- set-up, tear-down */

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	memcpy(&ht->p, params, sizeof(*params));

	if (params->min_size)
		ht->p.min_size = static_cast<u16>(rht_roundup_pow_of_two(params->min_size));
	ht->p.min_size = static_cast<u16>(max(static_cast<unsigned int>(ht->p.min_size), HASH_MIN_SIZE));

	// Twice the largest table: chains of two on average, at most.
	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = static_cast<unsigned int>(rht_rounddown_pow_of_two(params->max_size));
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}

	size_t size;
	if (params->nelem_hint)
		size = max(rht_roundup_pow_of_two(params->nelem_hint * 4 / 3),
			   static_cast<unsigned long>(ht->p.min_size));
	else
		size = max(static_cast<unsigned long>(HASH_DEFAULT_SIZE), static_cast<unsigned long>(ht->p.min_size));

	ht->p.locks_mul = params->locks_mul ? static_cast<u8>(rht_roundup_pow_of_two(params->locks_mul))
					    : BUCKET_LOCKS_PER_CPU;

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	struct bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(!tbl)) {
		size = max(static_cast<unsigned int>(ht->p.min_size), HASH_MIN_SIZE);
		tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
		BUG_ON(!tbl);
	}

	atomic_set(&ht->nelems, 0);
	RCU_INIT_POINTER(ht->tbl, tbl);
	atomic_set(&ht->run_work.pending, 0);
	return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;

	do {
		struct bucket_table *last;
		rcu_read_lock();
		data = try_insert(ht, key, obj, &last);
		if (PTR_ERR(data) == -EAGAIN) {
			// Retried once a bigger or re-seeded table is attached.
			int err = insert_rehash(ht, last);
			if (err)
				data = ERR_PTR(err);
		}
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);

	return data;
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	// No cancel_work_sync: the worker is not on the system workqueue.
	// A queued run is dropped here;
	// a running one holds the mutex taken next.
	atomic_set(&ht->run_work.pending, 0);

	mutex_lock(&ht->mutex);
	struct bucket_table *tbl = rcu_dereference_protected(ht->tbl, true);
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				cond_resched();
				struct rhash_head *pos = *rht_bucket(tbl, i);
				while (!rht_is_a_nulls(pos)) {
					struct rhash_head *next = pos->next;	// before pos is freed
					free_object(ht, pos, free_fn, arg);
					pos = next;
				}
			}
		}
		struct bucket_table *next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	ht->tbl = nullptr;
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

} // extern "C"
