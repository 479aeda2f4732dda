/*
 * Slab allocation and freeing on private caches: objects are distinct
 * slots of their slabs, slabs move between the CPU slab, the CPU's
 * partial chain and the node's partial list, and everything taken is
 * given back when the objects are freed.
 */
#include <tovek/bug.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/page-flags.h>
#include <tovek/percpu.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <tovek/vmstat.h>
#include <uapi/tovek/errno.h>

#include "page_test_helpers.h"

namespace {

/* A private cache, opened in place. */
struct test_cache {
	struct kmem_cache s;

	int open(const char *name, unsigned int object_size, slab_flags_t flags = 0, unsigned int align = 8)
	{
		memset(&s, 0, sizeof(s));
		s.name = name;
		s.object_size = s.size = object_size;
		s.align = align;
		return kmem_cache_open(&s, flags);
	}

	/* Flushes the CPU slabs and closes; 0 when nothing was left allocated. */
	int close()
	{
		int busy = __kmem_cache_shutdown(&s);
		__kmem_cache_release(&s);
		return busy;
	}

	struct kmem_cache_node *node() { return s.node[numa_mem_id()]; }
	long nr_slabs() { return atomic_long_read(&node()->nr_slabs); }
	unsigned int per_slab() { return oo_objects(s.oo); }
};

struct page *slab_of(void *object)
{
	return compound_head(virt_to_page(object));
}

/* The object is a slot start inside a slab of the cache. */
bool in_slab(struct kmem_cache *s, void *object)
{
	struct page *page = slab_of(object);
	if (!PageSlab(page) || page->slab_cache != s)
		return false;
	char *start = static_cast<char *>(page_address(page)) + s->red_left_pad;
	unsigned long off = static_cast<unsigned long>(static_cast<char *>(object) - start);
	return off % s->size == 0 && off / s->size < page->objects;
}

unsigned long slab_bytes()
{
	return global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
}

const struct size_case {
	const char *what;
	unsigned int object_size;
	slab_flags_t flags;
} sizes[] = {
	{ "64 bytes", 64, 0 },
	{ "1000 bytes", 1000, 0 },
	{ "a page", 65536, 0 },
	{ "a multi-page slab", 204800, 0 },
	/* No double-word exchange: slab pairs change under the lock. */
	{ "1000 bytes storing users", 1000, SLAB_STORE_USER },
};

} // namespace

KTEST_TABLE(slub_alloc, many_objects_distinct_and_returned, sizes, c)
{
	test_cache tc;
	ASSERT_EQ(tc.open(c.what, c.object_size, c.flags), 0);
	/* Three slabs and a bit: CPU slab refills and new slabs both happen. */
	unsigned int count = 3 * tc.per_slab() + 2;
	void **objs = static_cast<void **>(kzalloc(count * sizeof(void *), GFP_KERNEL));
	ASSERT_TRUE(objs != nullptr);
	/* Taken after the array: its kmalloc cache may have grown a slab for it. */
	unsigned long bytes = slab_bytes();

	for (unsigned int i = 0; i < count; i++) {
		objs[i] = kmem_cache_alloc(&tc.s, GFP_KERNEL);
		ASSERT_TRUE(objs[i] != nullptr);
		EXPECT_TRUE(in_slab(&tc.s, objs[i]));
		/* Both ends: overlapping objects would overwrite each other. */
		unsigned long *words = static_cast<unsigned long *>(objs[i]);
		words[0] = i;
		words[c.object_size / 8 - 1] = ~static_cast<unsigned long>(i);
	}
	unsigned int bad = 0;
	for (unsigned int i = 0; i < count; i++) {
		unsigned long *words = static_cast<unsigned long *>(objs[i]);
		bad += words[0] != i || words[c.object_size / 8 - 1] != ~static_cast<unsigned long>(i);
	}
	EXPECT_EQ(bad, 0u);
	EXPECT_GE(tc.nr_slabs(), 4L);
	EXPECT_EQ(atomic_long_read(&tc.node()->total_objects), tc.nr_slabs() * static_cast<long>(tc.per_slab()));

	for (unsigned int i = 0; i < count; i++)
		kmem_cache_free(&tc.s, objs[i]);
	EXPECT_EQ(tc.close(), 0);
	EXPECT_EQ(slab_bytes(), bytes);
	kfree(objs);
}

KTEST(slub_alloc, open_sets_tunables)
{
	static const struct {
		unsigned int size;
		slab_flags_t flags;
		unsigned long min_partial;
		unsigned int cpu_partial;
		bool double_word;
	} cases[] = {
		{ 8, 0, 5, 30, true },
		{ 256, 0, 5, 13, true },
		{ 1024, 0, 5, 6, true },
		{ 65536, 0, 8, 2, true },
		{ 1000, SLAB_STORE_USER, 5, 0, false },
	};
	for (auto &c : cases) {
		test_cache tc;
		ASSERT_EQ(tc.open("tunables", c.size, c.flags), 0);
		EXPECT_EQ(tc.s.min_partial, c.min_partial);
		EXPECT_EQ(tc.s.cpu_partial, c.cpu_partial);
		EXPECT_EQ(!!(tc.s.flags & SLAB_CMPXCHG_DOUBLE), c.double_word);
		EXPECT_EQ(tc.s.remote_node_defrag_ratio, 1000u);
		ASSERT_TRUE(tc.s.cpu_slab != nullptr);
		EXPECT_TRUE(tc.node() != nullptr);
		EXPECT_EQ(tc.close(), 0);
		EXPECT_TRUE(tc.s.cpu_slab == nullptr);
	}

	test_cache tc;
	EXPECT_EQ(tc.open("too large", 600u << 20), -EINVAL);
	EXPECT_TRUE(tc.s.cpu_slab == nullptr);
	EXPECT_TRUE(tc.node() == nullptr);
}

KTEST(slub_alloc, last_freed_is_first_reused_and_zeroed_on_request)
{
	test_cache tc;
	ASSERT_EQ(tc.open("reuse", 128), 0);
	void *a = kmem_cache_alloc(&tc.s, GFP_KERNEL);
	void *b = kmem_cache_alloc(&tc.s, GFP_KERNEL);
	ASSERT_TRUE(a && b);
	EXPECT_NE(a, b);
	memset(b, 0xa5, 128);
	kmem_cache_free(&tc.s, b);
	void *again = kmem_cache_alloc(&tc.s, GFP_KERNEL | __GFP_ZERO);
	EXPECT_EQ(again, b);
	static const unsigned char zero[128] = {};
	EXPECT_EQ(memcmp(again, zero, 128), 0);
	kmem_cache_free(&tc.s, again);
	kmem_cache_free(&tc.s, a);
	EXPECT_EQ(tc.close(), 0);
}

/*
 * A full slab that gets a free joins this CPU's partial chain; a flush
 * lists it on the node; emptied there it stays while the node has
 * fewer than min_partial partial slabs, and is freed once it has enough.
 */
KTEST(slub_alloc, full_slab_moves_through_partial_lists)
{
	test_cache tc;
	ASSERT_EQ(tc.open("lists", 20000), 0);
	unsigned int per = tc.per_slab();
	ASSERT_TRUE(per >= 2);
	void *objs[64];
	ASSERT_TRUE(per + 1 <= 64);
	for (unsigned int i = 0; i <= per; i++) {
		objs[i] = kmem_cache_alloc(&tc.s, GFP_KERNEL);
		ASSERT_TRUE(objs[i] != nullptr);
	}
	struct page *full = slab_of(objs[0]);
	struct kmem_cache_cpu *c = this_cpu_ptr(tc.s.cpu_slab);
	/* The last object opened a second slab; the first is full and on no list. */
	EXPECT_TRUE(slab_of(objs[per]) != full);
	EXPECT_TRUE(c->page == slab_of(objs[per]));
	EXPECT_EQ(full->inuse, per);
	EXPECT_EQ(racy_read(tc.node()->nr_partial), 0UL);

	kmem_cache_free(&tc.s, objs[0]);
	EXPECT_TRUE(c->partial == full);
	EXPECT_TRUE(full->frozen);
	EXPECT_EQ(full->pobjects, 1);

	flush_all_cpus_locked(&tc.s);
	EXPECT_TRUE(c->page == nullptr);
	EXPECT_TRUE(c->partial == nullptr);
	EXPECT_FALSE(full->frozen);
	/* Both slabs have free objects now. */
	EXPECT_EQ(racy_read(tc.node()->nr_partial), 2UL);

	/* Emptied with fewer than min_partial partial slabs: kept. */
	long slabs = tc.nr_slabs();
	for (unsigned int i = 1; i < per; i++)
		kmem_cache_free(&tc.s, objs[i]);
	EXPECT_EQ(full->inuse, 0u);
	EXPECT_EQ(tc.nr_slabs(), slabs);
	EXPECT_EQ(racy_read(tc.node()->nr_partial), 2UL);

	/* The next allocation takes a node partial slab instead of a new one. */
	void *x = kmem_cache_alloc(&tc.s, GFP_KERNEL);
	ASSERT_TRUE(x != nullptr);
	EXPECT_EQ(tc.nr_slabs(), slabs);
	EXPECT_TRUE(c->page == slab_of(x));
	kmem_cache_free(&tc.s, x);
	flush_all_cpus_locked(&tc.s);

	/* With enough partial slabs the emptied one goes back to the page allocator. */
	tc.s.min_partial = 0;
	kmem_cache_free(&tc.s, objs[per]);
	EXPECT_EQ(tc.nr_slabs(), slabs - 1);
	EXPECT_EQ(racy_read(tc.node()->nr_partial), 1UL);
	EXPECT_EQ(tc.close(), 0);
}

KTEST(slub_alloc, shutdown_refuses_while_objects_remain)
{
	test_cache tc;
	ASSERT_EQ(tc.open("busy", 512), 0);
	void *a = kmem_cache_alloc(&tc.s, GFP_KERNEL);
	ASSERT_TRUE(a != nullptr);
	scoped_restore<unsigned long> taint(tainted_mask, 0UL);
	ktest_capture_start();
	EXPECT_EQ(__kmem_cache_shutdown(&tc.s), 1);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("BUG busy (Not tainted): Objects remaining in busy on __kmem_cache_shutdown()"),
		1);
	EXPECT_TRUE(tainted_mask & (1UL << TAINT_BAD_PAGE));
	/* Only the live object is listed, not the free ones around it. */
	EXPECT_EQ(ktest_capture_count("Object 0x"), 1);
	kmem_cache_free(&tc.s, a);
	EXPECT_EQ(tc.close(), 0);
}

KTEST(slub_alloc, node_without_memory_is_served_anyway)
{
	test_cache tc;
	ASSERT_EQ(tc.open("node", 256), 0);
	int absent = -1;
	for (int node = 0; node < MAX_NUMNODES && absent < 0; node++)
		if (!node_state(node, N_NORMAL_MEMORY))
			absent = node;
	void *a = kmem_cache_alloc_node(&tc.s, GFP_KERNEL, numa_mem_id());
	ASSERT_TRUE(a != nullptr);
	EXPECT_EQ(page_to_nid(slab_of(a)), numa_mem_id());
	if (absent >= 0) {
		void *b = kmem_cache_alloc_node(&tc.s, GFP_KERNEL, absent);
		ASSERT_TRUE(b != nullptr);
		EXPECT_TRUE(in_slab(&tc.s, b));
		kmem_cache_free(&tc.s, b);
	}
	kmem_cache_free(&tc.s, a);
	EXPECT_EQ(tc.close(), 0);
}

KTEST(slub_alloc, bulk_alloc_and_free)
{
	test_cache tc;
	ASSERT_EQ(tc.open("bulk", 30000), 0);
	void *objs[40];
	EXPECT_EQ(kmem_cache_alloc_bulk(&tc.s, GFP_KERNEL, 0, objs), 0);
	/* More than one slab: the bulk refill passes through the slow path. */
	ASSERT_TRUE(tc.per_slab() < 40);
	ASSERT_EQ(kmem_cache_alloc_bulk(&tc.s, GFP_KERNEL | __GFP_ZERO, 40, objs), 40);
	unsigned int bad = 0;
	for (unsigned int i = 0; i < 40; i++) {
		bad += !in_slab(&tc.s, objs[i]) || *static_cast<unsigned long *>(objs[i]) != 0;
		for (unsigned int j = 0; j < i; j++)
			bad += objs[i] == objs[j];
	}
	EXPECT_EQ(bad, 0u);
	/* Interleave slabs and holes so each round gathers one slab's objects. */
	void *mixed[48] = {};
	for (unsigned int i = 0; i < 40; i++)
		mixed[(i * 7) % 48] = objs[i];
	kmem_cache_free_bulk(nullptr, 48, mixed);
	unsigned int left = 0;
	for (void *p : mixed)
		left += p != nullptr;
	EXPECT_EQ(left, 0u);
	EXPECT_EQ(tc.close(), 0);

	ktest_capture_start();
	kmem_cache_free_bulk(&tc.s, 0, objs);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
}

KTEST(slub_alloc, free_to_wrong_cache_goes_to_owner)
{
	test_cache a, b;
	ASSERT_EQ(a.open("owner", 256), 0);
	ASSERT_EQ(b.open("other", 256), 0);
	void *x = kmem_cache_alloc(&a.s, GFP_KERNEL);
	ASSERT_TRUE(x != nullptr);
	ktest_capture_start();
	kmem_cache_free(&b.s, x);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("cache_from_obj: Wrong slab cache. other but object is from owner"), 1);
	/* Back on its owner's CPU freelist. */
	EXPECT_EQ(kmem_cache_alloc(&a.s, GFP_KERNEL), x);
	kmem_cache_free(&a.s, x);
	EXPECT_EQ(a.close(), 0);
	EXPECT_EQ(b.close(), 0);
}

namespace {

const struct ksize_case {
	const char *what;
	slab_flags_t flags;
	unsigned int align;
	unsigned int usable;  // for 100-byte objects
} ksizes[] = {
	{ "the whole slot", 0, 64, 128 },
	{ "up to the metadata when storing users", SLAB_STORE_USER, 8, 104 },
	{ "the object alone when red-zoned", SLAB_RED_ZONE, 8, 100 },
	{ "the object alone when poisoned", SLAB_POISON, 8, 100 },
};

} // namespace

/* What a caller may use of an object: no byte its checks or metadata need. */
KTEST_TABLE(slub_alloc, ksize_spares_the_metadata, ksizes, c)
{
	test_cache tc;
	ASSERT_EQ(tc.open(c.what, 100, c.flags, c.align), 0);
	void *x = kmem_cache_alloc(&tc.s, GFP_KERNEL);
	ASSERT_TRUE(x != nullptr);
	EXPECT_EQ(ksize(x), static_cast<size_t>(c.usable));
	kmem_cache_free(&tc.s, x);
	EXPECT_EQ(tc.close(), 0);
}
