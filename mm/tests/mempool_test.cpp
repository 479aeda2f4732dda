/*
 * Memory pools: the reserve stands in when the underlying allocator
 * fails, refills before anything goes back, and keeps its size through
 * resizing; the ready-made allocators hand out what they promise.
 */
#include "../../arch/arm64/kernel/tests/secondary_harness.h"
#include <asm/processor.h>
#include <tovek/delay.h>
#include <tovek/gfp.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mempool.h>
#include <tovek/mm.h>
#include <tovek/page-flags.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/string.h>
#include <uapi/tovek/errno.h>

namespace {

constexpr int always = -1;

/* An underlying allocator that fails on demand and records what it was asked. */
struct scripted_allocator {
	int failures;  // calls to fail before giving; `always` for all of them
	int gives;     // elements to give after that before failing for good; -1 no limit
	int calls;
	gfp_t gfp[4];  // flags of the first calls
	int frees;
	int handed;
	char store[16];  // elements are addresses in here
};

void *scripted_alloc(gfp_t gfp, void *data)
{
	auto *a = static_cast<scripted_allocator *>(data);
	if (a->calls < static_cast<int>(ARRAY_SIZE(a->gfp)))
		a->gfp[a->calls] = gfp;
	WRITE_ONCE(a->calls, a->calls + 1);
	if (a->failures) {
		if (a->failures > 0)
			a->failures--;
		return nullptr;
	}
	if (!a->gives)
		return nullptr;
	if (a->gives > 0)
		a->gives--;
	return &a->store[a->handed++ % sizeof(a->store)];
}

void scripted_free(void *element, void *data)
{
	static_cast<scripted_allocator *>(data)->frees++;
}

/*
 * A pool over the scripted allocator; the reserve is filled, then the
 * counters start afresh. Only the test uses its pools, so their counts are
 * read without the lock.
 */
struct test_pool {
	scripted_allocator a{};
	mempool_t pool{};
	int err;

	explicit test_pool(int min_nr)
	{
		a.gives = -1;
		err = mempool_init(&pool, min_nr, scripted_alloc, scripted_free, &a);
		restart(0);
	}
	~test_pool() { mempool_exit(&pool); }

	void restart(int failures, int gives = -1)
	{
		a.failures = failures;
		a.gives = gives;
		a.calls = 0;
		a.frees = 0;
	}
};

/* What mempool_alloc asks of the underlying allocator on its own behalf. */
constexpr gfp_t quiet = __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
constexpr gfp_t fail_fast = ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

} // namespace

/* A failing allocator: the reserve serves min_nr allocations, then a caller that cannot sleep gets NULL. */
KTEST(mempool, reserve_of_two_over_a_failing_allocator)
{
	test_pool p(2);
	ASSERT_EQ(p.err, 0);
	EXPECT_EQ(p.a.calls, 0);
	EXPECT_EQ(racy_read(p.pool.curr_nr), 2);
	p.restart(always);

	void *x = mempool_alloc(&p.pool, GFP_KERNEL);
	void *y = mempool_alloc(&p.pool, GFP_KERNEL);
	EXPECT_TRUE(x && y && x != y);
	EXPECT_TRUE(mempool_alloc(&p.pool, GFP_NOWAIT) == nullptr);
	EXPECT_EQ(racy_read(p.pool.curr_nr), 0);

	mempool_free(x, &p.pool);
	mempool_free(y, &p.pool);
	EXPECT_EQ(racy_read(p.pool.curr_nr), 2);
	EXPECT_EQ(p.a.frees, 0);
}

/*
 * The underlying allocator is tried first without reclaim and I/O, and
 * with the caller's full flags only once the reserve proved empty.
 */
static const struct {
	gfp_t gfp;
	int reserved;  // elements left in a reserve of 1
	int failures;  // of the underlying allocator
	int calls;
	gfp_t first, second;  // flags of the calls, 0 for none
	bool from_allocator, null;
} alloc_cases[] = {
	{ GFP_KERNEL, 1, 0, 1, (GFP_KERNEL | quiet) & fail_fast, 0, true, false },
	{ GFP_KERNEL, 1, always, 1, (GFP_KERNEL | quiet) & fail_fast, 0, false, false },
	{ GFP_KERNEL, 0, 1, 2, (GFP_KERNEL | quiet) & fail_fast, GFP_KERNEL | quiet, true, false },
	{ GFP_NOIO, 0, 1, 2, (GFP_NOIO | quiet) & fail_fast, GFP_NOIO | quiet, true, false },
	// Nothing to strip: one try, then NULL.
	{ GFP_NOWAIT, 0, always, 1, GFP_NOWAIT | quiet, 0, false, true },
	{ GFP_ATOMIC, 0, always, 1, GFP_ATOMIC | quiet, 0, false, true },
	// I/O but no reclaim: the retry with I/O, then NULL rather than a wait.
	{ GFP_NOWAIT | __GFP_IO, 0, always, 2, GFP_NOWAIT | quiet, GFP_NOWAIT | __GFP_IO | quiet, false, true },
};
KTEST_TABLE(mempool, alloc_tries_fast_then_reserve_then_full_flags, alloc_cases, c)
{
	test_pool p(1);
	ASSERT_EQ(p.err, 0);
	p.restart(always);
	void *held = c.reserved ? nullptr : mempool_alloc(&p.pool, GFP_KERNEL);
	p.restart(c.failures);

	void *e = mempool_alloc(&p.pool, c.gfp);
	EXPECT_EQ(p.a.calls, c.calls);
	EXPECT_EQ(p.a.gfp[0], c.first);
	if (c.calls > 1)
		EXPECT_EQ(p.a.gfp[1], c.second);
	EXPECT_EQ(e == nullptr, c.null);
	if (!c.null) {
		bool from_reserve = racy_read(p.pool.curr_nr) < c.reserved;
		EXPECT_EQ(from_reserve, !c.from_allocator);
	}
	mempool_free(e, &p.pool);
	mempool_free(held, &p.pool);
}

/* A free refills the reserve first; only a full reserve passes elements on. */
KTEST(mempool, free_refills_the_reserve_before_the_allocator)
{
	test_pool p(2);
	ASSERT_EQ(p.err, 0);

	void *extra = mempool_alloc(&p.pool, GFP_KERNEL);
	EXPECT_EQ(racy_read(p.pool.curr_nr), 2);
	mempool_free(extra, &p.pool);
	EXPECT_EQ(p.a.frees, 1);

	p.restart(always);
	void *x = mempool_alloc(&p.pool, GFP_KERNEL);
	EXPECT_EQ(racy_read(p.pool.curr_nr), 1);
	mempool_free(x, &p.pool);
	EXPECT_EQ(racy_read(p.pool.curr_nr), 2);
	EXPECT_EQ(p.a.frees, 0);
	mempool_free(nullptr, &p.pool);
	EXPECT_EQ(p.a.frees, 0);
}

/* A failed creation leaves nothing allocated: what was taken goes back, the array is gone. */
static const struct {
	int min_nr;
	int taken;  // elements the allocator gives before it fails
	int frees;
} init_failure_cases[] = {
	{ 4, 0, 0 },
	{ 4, 2, 2 },
	{ 0x7fffffff, 0, 0 },  // no array of that many pointers
	{ -1, 0, 0 },
};
KTEST_TABLE(mempool, failed_init_gives_everything_back, init_failure_cases, c)
{
	scripted_allocator a{};
	a.gives = c.taken;
	mempool_t pool{};
	EXPECT_EQ(mempool_init(&pool, c.min_nr, scripted_alloc, scripted_free, &a), -ENOMEM);
	EXPECT_EQ(a.frees, c.frees);
	EXPECT_TRUE(racy_read(pool.elements) == nullptr);
	EXPECT_EQ(racy_read(pool.curr_nr), 0);

	a = {};
	a.gives = c.taken;
	EXPECT_TRUE(mempool_create(c.min_nr, scripted_alloc, scripted_free, &a) == nullptr);
	EXPECT_EQ(a.frees, c.frees);
	mempool_destroy(nullptr);
}

/*
 * Resizing frees what a smaller reserve does not keep and fills a larger
 * one with GFP_KERNEL; a fill cut short says -ENOMEM, keeps the new size,
 * and later frees top the reserve up.
 */
static const struct {
	int from;
	int handed_out;  // elements taken from the reserve before the resize
	int to;
	int gives;       // elements the allocator gives while refilling; -1 no limit
	int err;
	int min_nr, curr_nr, frees, calls;
} resize_cases[] = {
	{ 4, 0, 2, -1, 0, 2, 2, 2, 0 },
	{ 4, 3, 2, -1, 0, 2, 1, 0, 0 },  // only what is in the reserve can go
	{ 4, 0, 4, -1, 0, 4, 4, 0, 0 },
	{ 2, 0, 4, -1, 0, 4, 4, 0, 2 },
	{ 2, 1, 4, -1, 0, 4, 4, 0, 3 },
	{ 2, 0, 4, 0, -ENOMEM, 4, 2, 0, 1 },  // short: the pool holds fewer than it promises
	{ 2, 0, 4, 1, -ENOMEM, 4, 3, 0, 2 },
	{ 2, 1, 4, 1, -ENOMEM, 4, 2, 0, 2 },  // the one handed out comes back into the short reserve
	{ 2, 0, 0x7fffffff, -1, -ENOMEM, 2, 2, 0, 0 },  // no array that large: pool unchanged
	{ 2, 0, 0, -1, 0, 0, 0, 2, 0 },  // an empty reserve: every free passes on
	{ 2, 1, 0, -1, 0, 0, 0, 1, 0 },
	{ 2, 0, -3, -1, -EINVAL, 2, 2, 0, 0 },  // would pop below the stack: refused
};
KTEST_TABLE(mempool, resize_keeps_the_reserve_at_its_size, resize_cases, c)
{
	test_pool p(c.from);
	ASSERT_EQ(p.err, 0);
	p.restart(always);
	void *out[4] = {};
	for (int i = 0; i < c.handed_out; i++)
		out[i] = mempool_alloc(&p.pool, GFP_NOWAIT);
	p.restart(0, c.gives);

	EXPECT_EQ(mempool_resize(&p.pool, c.to), c.err);
	EXPECT_EQ(racy_read(p.pool.min_nr), c.min_nr);
	EXPECT_EQ(racy_read(p.pool.curr_nr), c.curr_nr);
	EXPECT_EQ(p.a.frees, c.frees);
	EXPECT_EQ(p.a.calls, c.calls);
	if (c.calls)
		EXPECT_EQ(p.a.gfp[0], GFP_KERNEL);

	// The grown array holds what the old one did and takes returns up to the new size.
	for (int i = c.handed_out - 1; i >= 0; i--)
		mempool_free(out[i], &p.pool);
	EXPECT_EQ(racy_read(p.pool.curr_nr), c.handed_out + c.curr_nr < c.min_nr ? c.handed_out + c.curr_nr : c.min_nr);
}

/* Elements of a kmalloc pool have the pool's size, reserved or not. */
KTEST(mempool, kmalloc_pool_hands_out_objects_of_its_size)
{
	mempool_t *pool = mempool_create(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(3000UL));
	ASSERT_TRUE(pool != nullptr);
	void *e[3];
	for (auto &x : e) {
		x = mempool_alloc(pool, GFP_KERNEL);
		ASSERT_TRUE(x != nullptr);
		EXPECT_TRUE(ksize(x) >= 3000UL);
		memset(x, 0x5a, 3000);
	}
	for (int i = 2; i >= 0; i--)
		mempool_free(e[i], pool);
	mempool_destroy(pool);
}

/* Elements of a page pool are blocks of the pool's order (aligned to it). */
KTEST(mempool, page_pool_hands_out_blocks_of_its_order)
{
	constexpr unsigned int order = 3;
	mempool_t *pool = mempool_create(2, mempool_alloc_pages, mempool_free_pages, reinterpret_cast<void *>(order));
	ASSERT_TRUE(pool != nullptr);
	struct page *e[3];
	for (auto &p : e) {
		p = static_cast<struct page *>(mempool_alloc(pool, GFP_KERNEL));
		ASSERT_TRUE(p != nullptr);
		EXPECT_EQ(page_to_pfn(p) & ((1UL << order) - 1), 0UL);
		memset(page_address(p), 0xa5, PAGE_SIZE << order);
	}
	for (auto *p : e)
		mempool_free(p, pool);
	mempool_destroy(pool);
}

KTEST(mempool, slab_pool_hands_out_objects_of_its_cache)
{
	struct kmem_cache *cache = kmem_cache_create("mempool-test", 200, 0, 0, nullptr);
	ASSERT_TRUE(cache != nullptr);
	mempool_t *pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, cache);
	ASSERT_TRUE(pool != nullptr);
	EXPECT_EQ(racy_read(pool->curr_nr), 2);
	void *e = mempool_alloc(pool, GFP_KERNEL);
	ASSERT_TRUE(e != nullptr);
	EXPECT_TRUE(compound_head(virt_to_page(e))->slab_cache == cache);
	mempool_free(e, pool);
	mempool_destroy(pool);
	/* Every element went back to the cache, so it goes without a complaint. */
	ktest_capture_start();
	kmem_cache_destroy(cache);
	EXPECT_EQ(ktest_capture_count("still has objects"), 0);
	ktest_capture_stop();
}

namespace {
struct late_free {
	mempool_t *pool;
	scripted_allocator *a;
	void *element;
	bool owner_queued;
};

void free_once_the_owner_waits(void *arg)
{
	auto *f = static_cast<late_free *>(arg);
	// Both tries of the allocator have failed: the owner is waiting now or about to.
	while (READ_ONCE(f->a->calls) < 2)
		cpu_relax();
	udelay(2000);
	f->owner_queued = waitqueue_active(&f->pool->wait);
	mempool_free(f->element, f->pool);
}
} // namespace

/* A caller that may sleep does not get NULL from an empty reserve: it waits for the next free. */
KTEST(mempool, sleeping_alloc_waits_for_a_freed_element)
{
	if (ktest_secondary_cpus() == 0) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	test_pool p(1);
	ASSERT_EQ(p.err, 0);
	p.restart(always);
	void *x = mempool_alloc(&p.pool, GFP_KERNEL);
	p.restart(always);

	static late_free f;
	f = { &p.pool, &p.a, x, false };
	ASSERT_EQ(ktest_start_secondary(1, free_once_the_owner_waits, &f), 0);
	unsigned long start = jiffies;
	ktest_capture_start();
	void *y = mempool_alloc(&p.pool, GFP_KERNEL);
	ktest_capture_stop();
	ASSERT_TRUE(ktest_wait_secondary(1, 1000));

	EXPECT_EQ(y, x);
	// Woken by the free, not by the periodic retry: one more try of the allocator, then the reserve.
	EXPECT_EQ(p.a.calls, 3);
	EXPECT_TRUE(time_before(jiffies, start + 5 * HZ));
	// It slept on the pool's queue, and said nothing.
	EXPECT_TRUE(f.owner_queued);
	EXPECT_EQ(ktest_capture_count("mempool"), 0);
	mempool_free(y, &p.pool);
}
