/*
 * B+trees: fixed-length keys of one or two 64-bit words mapped to
 * non-NULL pointers. Each node is one 128-byte block (one cache line), so
 * a search touches one line per level. Nodes come from a memory pool, so
 * a user can reserve nodes and insert on the reclaim path. The caller
 * serialises every operation on a tree, lookups included.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/mempool.h>
#include <tovek/types.h>

/*
 * head->node is NULL for an empty tree (height 0); height 1 means the
 * root is a leaf.
 */
struct btree_head {
	unsigned long *node;
	mempool_t *mempool;
	int height;
};

/* Shape of a node: words per key, pairs per node, key words per node. */
struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};

/* The user's typed callbacks behind the visitor adapters. */
typedef void (*visitorl_t)(void *elem, unsigned long opaque, unsigned long key, size_t index);
typedef void (*visitor32_t)(void *elem, unsigned long opaque, u32 key, size_t index);
typedef void (*visitor64_t)(void *elem, unsigned long opaque, u64 key, size_t index);
typedef void (*visitor128_t)(void *elem, unsigned long opaque, u64 key1, u64 key2, size_t index);

/* What the visitors call for each pair; func2 is the user's callback handed through. */
typedef void (*btree_visitor_fn)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				 void *func2);

extern "C" {
extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;

/* The node cache "btree_node"; the tree functions need it created first. */
int btree_module_init(void);
void btree_module_exit(void);

/* The pool's allocation and free functions, over the node cache. */
void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);

/* An empty tree with a pool of its own (no reserved nodes): 0 or -ENOMEM. */
[[nodiscard]] int btree_init(struct btree_head *head);
/* An empty tree drawing nodes from the caller's pool. */
void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
/* Frees the root node and the pool; empty the tree first (btree_grim_visitor). */
void btree_destroy(struct btree_head *head);

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
/* 0, or -ENOENT when the key is absent. */
int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val);
/* 0 or -ENOMEM; val must not be NULL and the key must be new. */
[[nodiscard]] int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
			       gfp_t gfp);
/* The value removed, or NULL when the key is absent. */
void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
/* Moves every pair of victim into target; -ENOMEM leaves the pairs not moved yet in victim. */
[[nodiscard]] int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo,
			      gfp_t gfp);
/* The value of the largest key, which is copied into key; NULL for an empty tree. */
void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
/* The value of the largest key below key, which is copied into key; NULL when there is none. */
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *key);

/* func for every pair in descending key order; the number of pairs. A NULL func2 calls nothing. */
size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque, btree_visitor_fn func,
		     void *func2);
/* The same, freeing every node after it is visited: the tree is left empty. */
size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_fn func, void *func2);

/* Adapters for func: func2 is the typed callback (visitorl_t, visitor32_t, ...). */
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
}

/*
 * Typed trees: the key passed as one word (32- and 64-bit keys) or two
 * (128-bit keys, most significant first) with the matching geometry.
 */
struct btree_head32 {
	struct btree_head h;
};
struct btree_head64 {
	struct btree_head h;
};
struct btree_head128 {
	struct btree_head h;
};

#define BTREE_TYPED_FAMILY(bits, key_t)                                                                 \
	static inline void btree_init_mempool##bits(struct btree_head##bits *head, mempool_t *mempool)  \
	{                                                                                               \
		btree_init_mempool(&head->h, mempool);                                                  \
	}                                                                                               \
	[[nodiscard]] static inline int btree_init##bits(struct btree_head##bits *head)                 \
	{                                                                                               \
		return btree_init(&head->h);                                                            \
	}                                                                                               \
	static inline void btree_destroy##bits(struct btree_head##bits *head)                           \
	{                                                                                               \
		btree_destroy(&head->h);                                                                \
	}                                                                                               \
	static inline void *btree_lookup##bits(struct btree_head##bits *head, key_t key)                \
	{                                                                                               \
		unsigned long _key = key;                                                               \
		return btree_lookup(&head->h, &btree_geo##bits, &_key);                                 \
	}                                                                                               \
	[[nodiscard]] static inline int btree_insert##bits(struct btree_head##bits *head, key_t key,    \
							   void *val, gfp_t gfp)                        \
	{                                                                                               \
		unsigned long _key = key;                                                               \
		return btree_insert(&head->h, &btree_geo##bits, &_key, val, gfp);                       \
	}                                                                                               \
	static inline int btree_update##bits(struct btree_head##bits *head, key_t key, void *val)       \
	{                                                                                               \
		unsigned long _key = key;                                                               \
		return btree_update(&head->h, &btree_geo##bits, &_key, val);                            \
	}                                                                                               \
	static inline void *btree_remove##bits(struct btree_head##bits *head, key_t key)                \
	{                                                                                               \
		unsigned long _key = key;                                                               \
		return btree_remove(&head->h, &btree_geo##bits, &_key);                                 \
	}                                                                                               \
	static inline void *btree_last##bits(struct btree_head##bits *head, key_t *key)                 \
	{                                                                                               \
		unsigned long _key;                                                                     \
		void *val = btree_last(&head->h, &btree_geo##bits, &_key);                              \
		if (val)                                                                                \
			*key = static_cast<key_t>(_key);                                                \
		return val;                                                                             \
	}                                                                                               \
	static inline void *btree_get_prev##bits(struct btree_head##bits *head, key_t *key)             \
	{                                                                                               \
		unsigned long _key = *key;                                                              \
		void *val = btree_get_prev(&head->h, &btree_geo##bits, &_key);                          \
		if (val)                                                                                \
			*key = static_cast<key_t>(_key);                                                \
		return val;                                                                             \
	}                                                                                               \
	[[nodiscard]] static inline int btree_merge##bits(struct btree_head##bits *target,              \
							  struct btree_head##bits *victim, gfp_t gfp)   \
	{                                                                                               \
		return btree_merge(&target->h, &victim->h, &btree_geo##bits, gfp);                      \
	}                                                                                               \
	static inline size_t btree_visitor##bits(struct btree_head##bits *head, unsigned long opaque,   \
						 visitor##bits##_t func2)                               \
	{                                                                                               \
		return btree_visitor(&head->h, &btree_geo##bits, opaque, visitor##bits,                 \
				     reinterpret_cast<void *>(func2));                                  \
	}                                                                                               \
	static inline size_t btree_grim_visitor##bits(struct btree_head##bits *head, unsigned long opaque, \
						      visitor##bits##_t func2)                          \
	{                                                                                               \
		return btree_grim_visitor(&head->h, &btree_geo##bits, opaque, visitor##bits,            \
					  reinterpret_cast<void *>(func2));                             \
	}

BTREE_TYPED_FAMILY(32, u32)
BTREE_TYPED_FAMILY(64, u64)
#undef BTREE_TYPED_FAMILY

static inline void btree_init_mempool128(struct btree_head128 *head, mempool_t *mempool)
{
	btree_init_mempool(&head->h, mempool);
}

[[nodiscard]] static inline int btree_init128(struct btree_head128 *head)
{
	return btree_init(&head->h);
}

static inline void btree_destroy128(struct btree_head128 *head)
{
	btree_destroy(&head->h);
}

static inline void *btree_lookup128(struct btree_head128 *head, u64 k1, u64 k2)
{
	unsigned long key[2] = { k1, k2 };
	return btree_lookup(&head->h, &btree_geo128, key);
}

[[nodiscard]] static inline int btree_insert128(struct btree_head128 *head, u64 k1, u64 k2, void *val, gfp_t gfp)
{
	unsigned long key[2] = { k1, k2 };
	return btree_insert(&head->h, &btree_geo128, key, val, gfp);
}

static inline int btree_update128(struct btree_head128 *head, u64 k1, u64 k2, void *val)
{
	unsigned long key[2] = { k1, k2 };
	return btree_update(&head->h, &btree_geo128, key, val);
}

static inline void *btree_remove128(struct btree_head128 *head, u64 k1, u64 k2)
{
	unsigned long key[2] = { k1, k2 };
	return btree_remove(&head->h, &btree_geo128, key);
}

static inline void *btree_last128(struct btree_head128 *head, u64 *k1, u64 *k2)
{
	unsigned long key[2];
	void *val = btree_last(&head->h, &btree_geo128, key);
	if (val) {
		*k1 = key[0];
		*k2 = key[1];
	}
	return val;
}

static inline void *btree_get_prev128(struct btree_head128 *head, u64 *k1, u64 *k2)
{
	unsigned long key[2] = { *k1, *k2 };
	void *val = btree_get_prev(&head->h, &btree_geo128, key);
	if (val) {
		*k1 = key[0];
		*k2 = key[1];
	}
	return val;
}

[[nodiscard]] static inline int btree_merge128(struct btree_head128 *target, struct btree_head128 *victim, gfp_t gfp)
{
	return btree_merge(&target->h, &victim->h, &btree_geo128, gfp);
}

static inline size_t btree_visitor128(struct btree_head128 *head, unsigned long opaque, visitor128_t func2)
{
	return btree_visitor(&head->h, &btree_geo128, opaque, visitor128, reinterpret_cast<void *>(func2));
}

static inline size_t btree_grim_visitor128(struct btree_head128 *head, unsigned long opaque, visitor128_t func2)
{
	return btree_grim_visitor(&head->h, &btree_geo128, opaque, visitor128, reinterpret_cast<void *>(func2));
}
