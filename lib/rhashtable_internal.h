/*
 * What the resizable hash table's files share among themselves (and with
 * their tests): bucket table allocation and the resize steps.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/rhashtable.h>

/* Hash bits one page of a nested table resolves (64 KB of pointers). */
constexpr unsigned int RHT_NEST_PAGE_SHIFT = 13;
static_assert((1UL << RHT_NEST_PAGE_SHIFT) * sizeof(union nested_table) == 65536);

/* The default bucket count and the floor of every table. */
constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;

constexpr unsigned long rht_roundup_pow_of_two(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (64 - __builtin_clzl(n - 1));
}

constexpr unsigned long rht_rounddown_pow_of_two(unsigned long n)
{
	return 1UL << (63 - __builtin_clzl(n));
}

constexpr unsigned int rht_ilog2(unsigned long n)
{
	return 63 - __builtin_clzl(n);
}

/*
 * A table of nbuckets (a power of two) with fresh locks, seed and empty
 * buckets; if a flat one cannot be had and gfp is not GFP_KERNEL, a
 * nested one for large sizes. NULL when memory runs out.
 */
struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp);
/* The nested form on its own (at least two pages of buckets), or NULL. */
struct bucket_table *bucket_table_alloc_nested(struct rhashtable *ht, size_t nbuckets, gfp_t gfp);
/* Frees a table no reader can see any more, nested pages included. */
void bucket_table_free(struct bucket_table *tbl);

/* The newest table of tbl's future_tbl chain. */
struct bucket_table *rhashtable_last_table(struct rhashtable *ht, struct bucket_table *tbl);

/* Attaches new_tbl as old_tbl's future_tbl; -EEXIST when another got there first. */
int rhashtable_rehash_attach(struct rhashtable *ht, struct bucket_table *old_tbl,
			     struct bucket_table *new_tbl);

/*
 * Moves the last object of bucket old_hash of the current table to the
 * newest table, under that bucket's lock (asserted: the caller found it
 * through the table). 0, -ENOENT when the bucket is empty, -EAGAIN when
 * the newest table is nested.
 */
int rhashtable_rehash_one(struct rhashtable *ht, unsigned int old_hash);
/* Moves a whole bucket of the current table and marks it done. */
int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash);

/* The resize worker's body. An error asks for another run. */
int rht_deferred_work(struct rhashtable *ht) __must_hold(&ht->mutex);

extern "C" {
/* Moves every bucket and publishes the next table; -EAGAIN when yet another waits. */
int rhashtable_rehash_table(struct rhashtable *ht) __must_hold(&ht->mutex);
/* The resize worker, as its work item runs it. */
void rht_deferred_worker(struct rhashtable *ht);
}
