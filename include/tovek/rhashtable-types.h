/*
 * The types of the resizable hash table, for headers that embed a table
 * or an entry without needing its operations.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/mutex.h>
#include <tovek/spinlock_types.h>
#include <tovek/types.h>

/*
 * The link embedded in every object. A chain ends not in NULL but in the
 * marker of the bucket it belongs to (the bucket slot's address with bit
 * 0 set), so a reader can tell when a resize moved it onto another chain.
 */
struct rhash_head {
	struct rhash_head *next;
};

/* The link of an object in a table with duplicate keys. */
struct rhlist_head {
	struct rhash_head rhead;	// on the bucket chain (first object of each key only)
	struct rhlist_head *next;	// the other objects with the same key; NULL ends
};

struct bucket_table;
struct rhashtable;

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
/* 0 when obj matches arg->key. */
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;		// expected number of elements
	u16 key_len;		// bytes
	u16 key_offset;		// of the key in the object
	u16 head_offset;	// of the rhash_head in the object
	unsigned int max_size;	// largest bucket count, 0 = none
	u16 min_size;		// smallest bucket count
	bool automatic_shrinking;
	u8 locks_mul;		// bucket locks per CPU
	u32 qv_reserved_nulls_base;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

/*
 * The resize worker's work item. Not a work_struct on the system
 * workqueue: the table's tests drive the worker synchronously, so moving
 * it there means rewriting them. Queuing only marks the item pending; the
 * table's own operations
 * run the worker once they have dropped their locks in a context that may
 * block (see rhashtable_run_pending_work).
 */
struct rhashtable_work {
	atomic_t pending;
};

struct rhashtable {
	struct bucket_table *tbl;	// the current table (RCU)
	unsigned int key_len;		// handed to hashfn: bytes, or words for the word hash
	unsigned int max_elems;		// inserts fail at this many elements
	struct rhashtable_params p;	// normalised copy
	bool rhlist;			// duplicate keys chain into lists
	struct rhashtable_work run_work;
	struct mutex mutex;		// the worker and destruction
	spinlock_t lock;		// the walker lists
	atomic_t nelems;		// bucket chain entries: with lists, one per key
};

/* A table in which several objects may share a key. */
struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;		// on tbl->walkers while the walk is stopped
	struct bucket_table *tbl;	// NULL once that table was freed
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;		// the current object's link
	struct rhlist_head *list;	// the current list member (tables with lists)
	struct rhashtable_walker walker;
	unsigned int slot;		// the current bucket
	unsigned int skip;		// objects of that bucket already returned
	bool end_of_table;
};
