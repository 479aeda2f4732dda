/*
 * Resizable hash table: an intrusive table of chained buckets that grows
 * and shrinks by itself while lookups run without locks under RCU.
 *
 * Objects embed an rhash_head (rhlist_head in an rhltable, where several
 * objects may share a key). Inserts and removals take a per-bucket lock;
 * the resize worker builds a new bucket table and moves the objects over
 * one by one while readers follow both tables: during a resize the
 * current table's future_tbl points to the one being filled, inserts go
 * to the newest table, and lookups and removals try every table.
 *
 * The common operations below are inline so that each call site compiles
 * against its own constant parameter block; the slow paths live in
 * lib/rhashtable*.cpp.
 */
#pragma once

#include <tovek/bottom_half.h>
#include <tovek/compiler.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/jhash.h>
#include <tovek/rcupdate.h>
#include <tovek/rhashtable-types.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>
#include <asm/barrier.h>

/* An insert that passes this many objects of one chain forces a rehash. */
#define RHT_ELASTICITY 16u

/*
 * One generation of buckets. The chain heads start on a cache line of
 * their own, away from the header fields writers touch.
 */
struct bucket_table {
	unsigned int size;		// a power of two
	unsigned int nest;		// 0 flat; else hash bits used by the top level
	unsigned int rehash;		// buckets below this have moved to future_tbl
	u32 hash_rnd;			// this table's seed
	unsigned int locks_mask;
	spinlock_t *locks;
	struct list_head walkers;	// stopped walkers positioned in this table
	struct callback_head rcu;
	struct bucket_table *future_tbl;	// the table a resize is filling (RCU)
	alignas(64) struct rhash_head *buckets[];	// a nested table: one pointer to its top page
};

/*
 * A page of a nested table: pointers to lower pages, or, at the leaves,
 * bucket heads. Large tables built where only atomic allocations are
 * allowed are made of such pages, allocated as buckets are first used.
 */
union nested_table {
	union nested_table *table;
	struct rhash_head *bucket;
};

/* ------------------------------------------------------------ chain ends */

/* The marker that ends every chain of the bucket at slot. */
static inline struct rhash_head *rht_marker_of(struct rhash_head *const *slot)
{
	return reinterpret_cast<struct rhash_head *>(reinterpret_cast<unsigned long>(slot) | 1UL);
}

static inline bool rht_is_a_nulls(const struct rhash_head *p)
{
	return reinterpret_cast<unsigned long>(p) & 1UL;
}

/* An empty bucket holds its own marker. */
#define INIT_RHT_NULLS_HEAD(slot) ((slot) = rht_marker_of(&(slot)))

/* ------------------------------------------------------- hashing helpers */

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return const_cast<char *>(reinterpret_cast<const char *>(he)) - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

static __always_inline unsigned int rht_key_get_hash(struct rhashtable *ht, const void *key,
						      const struct rhashtable_params params,
						      unsigned int hash_rnd)
{
	// A constant parameter block lets the call site inline the default hash.
	if (params.hashfn)
		return params.hashfn(key, ht->key_len, hash_rnd);
	if (params.key_len) {
		if (params.key_len & (sizeof(u32) - 1))
			return jhash(key, params.key_len, hash_rnd);
		return jhash2(static_cast<const u32 *>(key), params.key_len / sizeof(u32), hash_rnd);
	}
	return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static __always_inline unsigned int rht_key_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
						    const void *key, const struct rhashtable_params params)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

/* The bucket of an object in tbl. */
static __always_inline unsigned int rht_head_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
						     const struct rhash_head *he,
						     const struct rhashtable_params params)
{
	const char *ptr = static_cast<const char *>(rht_obj(ht, he));

	if (params.obj_hashfn)
		return rht_bucket_index(tbl, params.obj_hashfn(ptr, params.key_len ? params.key_len : ht->p.key_len,
							       tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

/* ------------------------------------------------------- load thresholds */

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	unsigned int n = static_cast<unsigned int>(atomic_read(&ht->nelems));
	return n > (tbl->size / 4 * 3) && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	unsigned int n = static_cast<unsigned int>(atomic_read(&ht->nelems));
	return n < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	unsigned int n = static_cast<unsigned int>(atomic_read(&ht->nelems));
	return n > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return static_cast<unsigned int>(atomic_read(&ht->nelems)) >= ht->max_elems;
}

/* ---------------------------------------------------------------- buckets */

extern "C" {
struct rhash_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
					     unsigned int hash);
}

/* The slot of bucket hash, for reading: a missing nested page reads as an empty bucket. */
static inline struct rhash_head **rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	if (unlikely(tbl->nest))
		return rht_bucket_nested(tbl, hash);
	return const_cast<struct rhash_head **>(&tbl->buckets[hash]);
}

/* The slot of bucket hash, for linking into: NULL when a nested page cannot be allocated. */
static inline struct rhash_head **rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl,
						    unsigned int hash)
{
	if (unlikely(tbl->nest))
		return rht_bucket_nested_insert(ht, tbl, hash);
	return &tbl->buckets[hash];
}

static inline spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, unsigned int hash)
{
	return &tbl->locks[hash & tbl->locks_mask];
}

/* Tables are also changed from soft interrupts: bucket locks hold them off. */
static inline void rht_lock(spinlock_t *lock) __acquires(lock)
{
	local_bh_disable();
	spin_lock(lock);
}

static inline void rht_unlock(spinlock_t *lock) __releases(lock)
{
	spin_unlock(lock);
	local_bh_enable();
}

/* Chains, read under RCU or under the bucket lock. */
#define rht_for_each_from(pos, head) \
	for ((pos) = (head); !rht_is_a_nulls(pos); (pos) = rcu_dereference((pos)->next))
#define rht_for_each_rcu(pos, tbl, hash) \
	rht_for_each_from(pos, rcu_dereference(*rht_bucket(tbl, hash)))

/* The objects of one key in an rhltable, under RCU. */
#define rhl_for_each_rcu(pos, list) \
	for ((pos) = (list); pos; (pos) = rcu_dereference((pos)->next))
#define rhl_for_each_entry_rcu(tpos, pos, list, member)                                   \
	for ((pos) = (list); (pos) && ((tpos) = container_of(pos, __typeof__(*(tpos)), member), true); \
	     (pos) = rcu_dereference((pos)->next))

/* ------------------------------------------------------ the out-of-line part */

extern "C" {
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
}

/* Asks for the resize worker; it runs later, outside every bucket lock. */
static inline void rht_schedule_work(struct rhashtable *ht)
{
	atomic_set(&ht->run_work.pending, 1);
}

/*
 * The resize worker does not run on the system workqueue (see
 * rhashtable_work). Runs a queued one now if the caller's
 * context allows it (no interrupt, no disabled preemption, the table's
 * mutex free); otherwise it stays queued for the next operation.
 */
void rhashtable_run_pending_work(struct rhashtable *ht);

static inline void rht_run_queued_work(struct rhashtable *ht)
{
	if (unlikely(atomic_read(&ht->run_work.pending)))
		rhashtable_run_pending_work(ht);
}

/* ---------------------------------------------------------------- lookup */

static inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	return memcmp(static_cast<const char *>(obj) + ht->p.key_offset, arg->key, ht->p.key_len);
}

static __always_inline bool rht_key_differs(struct rhashtable_compare_arg *arg, const void *obj,
					    const struct rhashtable_params params)
{
	return params.obj_cmpfn ? params.obj_cmpfn(arg, obj) != 0 : rhashtable_compare(arg, obj) != 0;
}

/* The link of the object with this key, or NULL. Caller is inside an RCU read-side section. */
static __always_inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key,
							       const struct rhashtable_params params)
{
	struct rhashtable_compare_arg arg = { ht, key };
	const struct bucket_table *tbl = rcu_dereference(ht->tbl);

	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key, params);
		struct rhash_head **bkt = rht_bucket(tbl, hash);
		struct rhash_head *he;
	restart:
		rht_for_each_from(he, rcu_dereference(*bkt)) {
			if (!rht_key_differs(&arg, rht_obj(ht, he), params))
				return he;
		}
		// Ending on another bucket's marker: an object we followed was
		// moved by a resize onto another chain. Walk ours again.
		if (unlikely(he != rht_marker_of(bkt)))
			goto restart;

		// Not here: a resize may already have moved it on.
		smp_rmb();
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return nullptr;
}

/* The object with this key, or NULL. Caller is inside an RCU read-side section. */
static __always_inline void *rhashtable_lookup(struct rhashtable *ht, const void *key,
					       const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key, params);
	return he ? rht_obj(ht, he) : nullptr;
}

/* The same, for callers outside RCU: the object must be kept alive by other means. */
static __always_inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
						    const struct rhashtable_params params)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

/* The first object with this key (follow ->next for the others), or NULL. Under RCU. */
static __always_inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
							   const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);
	return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

/* ---------------------------------------------------------------- insert */

/*
 * Links obj in. With a key, an object with an equal key stops the insert
 * and is returned, except in an rhltable, where obj joins the front of
 * that key's list. NULL when obj was linked, else the existing object or
 * an error pointer.
 */
static __always_inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key,
						      struct rhash_head *obj,
						      const struct rhashtable_params params, bool rhlist)
{
	struct rhashtable_compare_arg arg = { ht, key };
	void *data;

	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	struct rhash_head **bkt = rht_bucket_insert(ht, tbl, hash);
	if (unlikely(!bkt)) {
		// A nested table lacks a page: the worker replaces it by a flat one.
		rht_schedule_work(ht);
		data = ERR_PTR(-ENOMEM);
		goto out;
	}

	{
		spinlock_t *lock = rht_bucket_lock(tbl, hash);
		rht_lock(lock);

		// A resize is under way: the slow path finds the right table.
		if (unlikely(rcu_access_pointer(tbl->future_tbl))) {
		slow_path:
			rht_unlock(lock);
			rcu_read_unlock();
			data = rhashtable_insert_slow(ht, key, obj);
			rht_run_queued_work(ht);
			return data;
		}

		unsigned int passed = 0;
		struct rhash_head **pprev = bkt;
		struct rhash_head *head;
		for (head = *bkt; !rht_is_a_nulls(head); pprev = &head->next, head = *pprev) {
			passed++;
			if (!key || rht_key_differs(&arg, rht_obj(ht, head), params))
				continue;

			data = rht_obj(ht, head);
			if (!rhlist)
				goto out_unlock;

			// Same key in an rhltable: obj takes head's place on the chain
			// and head becomes the second of the key's list.
			struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
			RCU_INIT_POINTER(list->next, container_of(head, struct rhlist_head, rhead));
			RCU_INIT_POINTER(obj->next, head->next);
			rcu_assign_pointer(*pprev, obj);
			goto good;
		}

		if (unlikely(passed >= RHT_ELASTICITY))
			goto slow_path;

		data = ERR_PTR(-E2BIG);
		if (unlikely(rht_grow_above_max(ht, tbl)))
			goto out_unlock;

		if (unlikely(rht_grow_above_100(ht, tbl)))
			goto slow_path;

		RCU_INIT_POINTER(obj->next, *bkt);
		if (rhlist)
			RCU_INIT_POINTER(container_of(obj, struct rhlist_head, rhead)->next, nullptr);
		rcu_assign_pointer(*bkt, obj);

		atomic_inc(&ht->nelems);
		if (rht_grow_above_75(ht, tbl))
			rht_schedule_work(ht);
	good:
		data = nullptr;
	out_unlock:
		rht_unlock(lock);
	}
out:
	rcu_read_unlock();
	rht_run_queued_work(ht);
	return data;
}

static inline int rht_insert_result(void *ret)
{
	if (IS_ERR(ret))
		return static_cast<int>(PTR_ERR(ret));
	return ret ? -EEXIST : 0;
}

/*
 * Inserts without looking at the key: the caller guarantees it is new,
 * or accepts two objects with equal keys. 0 or a negative error.
 */
static __always_inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						  const struct rhashtable_params params)
{
	return rht_insert_result(__rhashtable_insert_fast(ht, nullptr, obj, params, false));
}

/* Inserts unless an object with the same key is present (-EEXIST). */
static __always_inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
							 const struct rhashtable_params params)
{
	const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
	return rht_insert_result(__rhashtable_insert_fast(ht, key, obj, params, false));
}

/* The same, returning the object already present (NULL when obj was inserted). */
static __always_inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
							       const struct rhashtable_params params)
{
	const char *key = static_cast<const char *>(rht_obj(ht, obj)) + ht->p.key_offset;
	return __rhashtable_insert_fast(ht, key, obj, params, false);
}

/* For tables that hash objects with obj_hashfn: the key is given separately. */
static __always_inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key,
							struct rhash_head *obj,
							const struct rhashtable_params params)
{
	return rht_insert_result(__rhashtable_insert_fast(ht, key, obj, params, false));
}

static __always_inline void *rhashtable_lookup_get_insert_key(struct rhashtable *ht, const void *key,
							      struct rhash_head *obj,
							      const struct rhashtable_params params)
{
	return __rhashtable_insert_fast(ht, key, obj, params, false);
}

/* Adds list under key: a new key, or the front of that key's list. 0 or a negative error. */
static __always_inline int rhltable_insert_key(struct rhltable *hlt, const void *key,
					       struct rhlist_head *list,
					       const struct rhashtable_params params)
{
	return static_cast<int>(PTR_ERR(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true)));
}

static __always_inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list,
					   const struct rhashtable_params params)
{
	const char *key = static_cast<const char *>(rht_obj(&hlt->ht, &list->rhead)) + hlt->ht.p.key_offset;
	return rhltable_insert_key(hlt, key, list, params);
}

/* ---------------------------------------------------------------- remove */

/*
 * Unlinks obj from tbl: -ENOENT when it is not there, 1 when its bucket
 * chain entry went away, 0 when it was one of several objects of a key.
 */
static __always_inline int __rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl,
							struct rhash_head *obj,
							const struct rhashtable_params params, bool rhlist)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj, params);
	struct rhash_head **pprev = rht_bucket(tbl, hash);
	spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err = -ENOENT;

	rht_lock(lock);
	for (struct rhash_head *he = *pprev; !rht_is_a_nulls(he); pprev = &he->next, he = *pprev) {
		if (he == obj) {
			struct rhash_head *next = obj->next;
			err = 1;
			if (rhlist) {
				// The key's next object, if any, takes obj's place on the chain.
				struct rhlist_head *second = container_of(obj, struct rhlist_head, rhead)->next;
				if (second) {
					RCU_INIT_POINTER(second->rhead.next, next);
					next = &second->rhead;
					err = 0;
				}
			}
			rcu_assign_pointer(*pprev, next);
			break;
		}
		if (!rhlist)
			continue;
		// Further members of he's key are not on the chain.
		struct rhlist_head **lpprev = &container_of(he, struct rhlist_head, rhead)->next;
		for (struct rhlist_head *l = *lpprev; l; lpprev = &l->next, l = *lpprev) {
			if (&l->rhead == obj) {
				rcu_assign_pointer(*lpprev, l->next);
				err = 0;
				break;
			}
		}
		if (!err)
			break;
	}
	rht_unlock(lock);
	return err;
}

static __always_inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
						    const struct rhashtable_params params, bool rhlist)
{
	int err;

	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	// Having taken and dropped the bucket's lock in tbl, a future_tbl we
	// cannot see yet cannot hold obj either.
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) == -ENOENT) {
		smp_rmb();
		tbl = rcu_dereference(tbl->future_tbl);
		if (!tbl)
			break;
	}
	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			rht_schedule_work(ht);
		err = 0;
	}
	rcu_read_unlock();
	rht_run_queued_work(ht);
	return err;
}

/* 0, or -ENOENT when obj is not in the table. */
static __always_inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
						  const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}

static __always_inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list,
					   const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}

/* --------------------------------------------------------------- replace */

static __always_inline int __rhashtable_replace_fast(struct rhashtable *ht, struct bucket_table *tbl,
						     struct rhash_head *obj_old, struct rhash_head *obj_new,
						     const struct rhashtable_params params)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj_old, params);
	// The new object must live on the same chain.
	if (hash != rht_head_hashfn(ht, tbl, obj_new, params))
		return -EINVAL;

	struct rhash_head **pprev = rht_bucket(tbl, hash);
	spinlock_t *lock = rht_bucket_lock(tbl, hash);
	int err = -ENOENT;

	rht_lock(lock);
	for (struct rhash_head *he = *pprev; !rht_is_a_nulls(he); pprev = &he->next, he = *pprev) {
		if (he != obj_old)
			continue;
		RCU_INIT_POINTER(obj_new->next, obj_old->next);
		rcu_assign_pointer(*pprev, obj_new);
		err = 0;
		break;
	}
	rht_unlock(lock);
	return err;
}

/*
 * Puts obj_new in obj_old's place; both must have the same key. 0,
 * -ENOENT when obj_old is not in the table, -EINVAL when the keys'
 * buckets differ. Not for rhltables.
 */
static __always_inline int rhashtable_replace_fast(struct rhashtable *ht, struct rhash_head *obj_old,
						   struct rhash_head *obj_new,
						   const struct rhashtable_params params)
{
	int err;

	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	while ((err = __rhashtable_replace_fast(ht, tbl, obj_old, obj_new, params)) == -ENOENT) {
		smp_rmb();
		tbl = rcu_dereference(tbl->future_tbl);
		if (!tbl)
			break;
	}
	rcu_read_unlock();
	return err;
}

/* ----------------------------------------------------------------- walks */

/* Enters the RCU read side; a walk restarted by a resize is not reported. */
static inline void rhashtable_walk_start(struct rhashtable_iter *iter)
{
	(void)rhashtable_walk_start_check(iter);
}

static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

/* ----------------------------------------------------------- rhltables */

static inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg),
					     void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(struct rhltable *hlt)
{
	rhltable_free_and_destroy(hlt, nullptr, nullptr);
}
