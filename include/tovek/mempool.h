/*
 * Memory pools: a reserve of preallocated elements so that code on the
 * reclaim path can always make progress. An allocation asks the
 * underlying allocator first and takes from the reserve only when that
 * fails; a caller that may sleep waits for a freed element rather than
 * fail. Freed elements refill the reserve before anything goes back to
 * the underlying allocator.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/spinlock.h>
#include <tovek/wait.h>

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool_s {
	spinlock_t lock;
	int min_nr __guarded_by(lock);   // the reserve size
	int curr_nr __guarded_by(lock);  // elements in the reserve, 0 to min_nr
	/* The reserve, a stack of curr_nr entries. */
	void **elements __guarded_by(lock) __pt_guarded_by(lock);
	void *pool_data;  // handed unchanged to alloc and free
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;  // allocators waiting for a freed element
};
typedef struct mempool_s mempool_t;

extern "C" {
/* pool must be zeroed by the caller. 0 or -ENOMEM, with nothing left allocated. */
[[nodiscard]] int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				    void *pool_data, gfp_t gfp_mask, int node_id);
[[nodiscard]] int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			       void *pool_data);
/* The pool, or NULL. */
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			       gfp_t gfp_mask, int node_id);
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);

/* Frees the reserve; every element must have been returned first. */
void mempool_exit(mempool_t *pool);
void mempool_destroy(mempool_t *pool);

/*
 * Changes the reserve size; new_min_nr should be positive. 0 once the
 * reserve holds new_min_nr elements. -ENOMEM when it could not be filled
 * (the new size stays and later frees top it up), or, pool unchanged,
 * when the new array could not be allocated; -EINVAL, pool unchanged, for
 * a negative new_min_nr.
 */
[[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr);

/* An element; NULL only when gfp_mask does not allow direct reclaim. */
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

/* Ready-made underlying allocators. */
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);  // pool_data: the kmem_cache
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);  // pool_data: the size in bytes
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);  // pool_data: the order; elements are struct page *
void mempool_free_pages(void *element, void *pool_data);
}
