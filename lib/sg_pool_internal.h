/*
 * The chained tables' chunk pools, for their tests: five sizes of chunk,
 * each a slab cache with a mempool of two chunks in reserve.
 */
#pragma once

#include <tovek/mempool.h>

struct kmem_cache;

struct sg_pool {
	unsigned int size; // entries per chunk
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

#define SG_MEMPOOL_NR 5u
#define SG_MEMPOOL_SIZE 2

extern struct sg_pool sg_pools[SG_MEMPOOL_NR];

/* The smallest pool whose chunks hold nents (1 to SG_CHUNK_SIZE) entries. */
unsigned int sg_pool_index(unsigned int nents);
