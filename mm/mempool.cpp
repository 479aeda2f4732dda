/*
 * Memory pools: a reserve of min_nr preallocated elements in front of
 * any allocator, so that allocations on the reclaim path can always
 * make progress.
 */
#include <tovek/bug.h>
#include <tovek/gfp.h>
#include <tovek/jiffies.h>
#include <tovek/mempool.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/barrier.h>
#include <asm/processor.h>
#include <uapi/tovek/errno.h>

namespace {

/* How long a sleeping allocation waits before it retries the underlying allocator. */
constexpr unsigned long wait_period = 5 * HZ;

/* Both are also used, without the lock, by the set-up and tear-down of a pool nobody else sees. */
void add_element(mempool_t *pool, void *element) __must_hold(pool->lock)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool) __must_hold(pool->lock)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

/* An array of n element pointers, or NULL (also when the byte size overflows). */
void **alloc_element_array(int n, gfp_t gfp_mask, int node_id)
{
	size_t bytes;
	if (n < 0 || __builtin_mul_overflow(static_cast<size_t>(n), sizeof(void *), &bytes))
		return nullptr;
	return static_cast<void **>(kmalloc_node(bytes, gfp_mask, node_id));
}

/*
 * Sleeps, as I/O wait, until mempool_free returns an element or one wait
 * period passes. The waiter queues itself under the pool's lock, where
 * it sees the reserve empty, so a free that refills it afterwards always
 * finds the waiter to wake.
 */
void wait_for_element(mempool_t *pool)
{
	struct wait_queue_entry wait;
	unsigned long flags;

	init_wait_entry(&wait, 0);
	spin_lock_irqsave(&pool->lock, flags);
	if (pool->curr_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		return;
	}
	prepare_to_wait(&pool->wait, &wait, TSTATE_UNINTERRUPTIBLE);
	spin_unlock_irqrestore(&pool->lock, flags);
	io_schedule_timeout(static_cast<long>(wait_period));
	finish_wait(&pool->wait, &wait);
}

} // namespace

extern "C" void mempool_exit(mempool_t *pool)
	__no_lock_check("every element is back and the pool is going away: nobody else uses it")
{
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	pool->elements = nullptr;
}

extern "C" void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

extern "C" int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				 void *pool_data, gfp_t gfp_mask, int node_id)
	__no_lock_check("the pool is not handed to anyone before it is filled")
{
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	init_waitqueue_head(&pool->wait);

	pool->elements = alloc_element_array(min_nr, gfp_mask, node_id);
	if (!pool->elements)
		return -ENOMEM;

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element) {
			mempool_exit(pool);
			return -ENOMEM;
		}
		add_element(pool, element);
	}
	return 0;
}

extern "C" int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			    void *pool_data)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

extern "C" mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
					  void *pool_data, gfp_t gfp_mask, int node_id)
{
	auto *pool = static_cast<mempool_t *>(kzalloc_node(sizeof(mempool_t), gfp_mask, node_id));
	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

extern "C" mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

/*
 * Allocations and frees may run meanwhile (also from interrupts); the
 * caller guarantees the pool is not destroyed.
 */
extern "C" int mempool_resize(mempool_t *pool, int new_min_nr)
{
	// A negative size would pop below the bottom of the stack. A size of 0
	// is a caller's mistake but harmless: the pool passes every element on.
	if (WARN_ON_ONCE(new_min_nr < 0))
		return -EINVAL;
	_cond_resched();

	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	void **new_elements = alloc_element_array(new_min_nr, GFP_KERNEL, NUMA_NO_NODE);
	if (!new_elements)
		return -ENOMEM;

	spin_lock_irqsave(&pool->lock, flags);
	if (unlikely(new_min_nr <= pool->min_nr)) {
		// Another resize grew it meanwhile.
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		return 0;
	}
	memcpy(new_elements, pool->elements, pool->curr_nr * sizeof(*new_elements));
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		// The pool holds fewer than it promises: say so. The new size
		// stays, and later frees top the reserve up.
		if (!element)
			return -ENOMEM;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

extern "C" void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & __GFP_DIRECT_RECLAIM)
		_cond_resched();

	// The reserve is the fallback: the underlying allocator must fail fast and quietly.
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	const gfp_t first_try = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
	gfp_t gfp = first_try;

	for (;;) {
		void *element = pool->alloc(gfp, pool->pool_data);
		if (likely(element))
			return element;

		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr)) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			// Pairs with the read barrier in mempool_free.
			smp_wmb();
			return element;
		}
		spin_unlock_irqrestore(&pool->lock, flags);

		// The reserve is empty: let the underlying allocator reclaim and do I/O.
		if (gfp != gfp_mask) {
			gfp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
			return nullptr;
		wait_for_element(pool);
	}
}

extern "C" void mempool_free(void *element, mempool_t *pool)
{
	if (unlikely(!element))
		return;

	// Pairs with the write barrier in mempool_alloc: what the last user
	// wrote into the element is seen before the bookkeeping. The unlocked
	// test is a hint; the lock decides.
	smp_rmb();
	if (unlikely(racy_read(pool->curr_nr) < racy_read(pool->min_nr))) {
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr < pool->min_nr)) {
			add_element(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

/* Elements are objects of the slab cache given as pool_data. */
extern "C" void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

extern "C" void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}

extern "C" void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return __kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}

extern "C" void mempool_kfree(void *element, void *pool_data)
{
	(void)pool_data;
	kfree(element);
}

extern "C" void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages_current(gfp_mask, static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pool_data)));
}

extern "C" void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages(static_cast<struct page *>(element), static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pool_data)));
}
