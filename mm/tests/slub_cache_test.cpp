/*
 * The slab allocator as booted: the caches of caches host themselves,
 * kmalloc serves every size through its classes or whole blocks, named
 * caches are created, merged, shrunk and destroyed, and nodes gaining
 * memory get node structures in every cache.
 */
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/ktest_capture.h>
#include <tovek/memory.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/notifier.h>
#include <tovek/page-flags.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/timer.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <tovek/vmstat.h>
#include <tovek/workqueue.h>
#include <uapi/tovek/errno.h>

#include "../slab_common.h"
#include "../slub.h"
#include "page_test_helpers.h"

extern "C" int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg);

namespace {

struct kmem_cache *cache_of(const void *object)
{
	struct page *page = compound_head(virt_to_page(object));
	return PageSlab(page) ? page->slab_cache : nullptr;
}

/* Whether s is on the list of live caches; s may be gone, it is only compared. */
bool listed(const struct kmem_cache *s)
{
	bool found = false;
	struct kmem_cache *c;
	mutex_lock(&slab_mutex);
	list_for_each_entry(c, &slab_caches, list)
		found |= c == s;
	mutex_unlock(&slab_mutex);
	return found;
}

/* A private cache on the list of caches, as kmem_cache_create would leave it. */
struct listed_cache {
	struct kmem_cache s;
	bool opened = false;

	explicit listed_cache(unsigned int size)
	{
		memset(&s, 0, sizeof(s));
		s.name = "listed";
		s.size = s.object_size = size;
		s.align = 8;
		opened = kmem_cache_open(&s, 0) == 0;
		if (opened) {
			mutex_lock(&slab_mutex);
			list_add(&s.list, &slab_caches);
			mutex_unlock(&slab_mutex);
		}
	}
	~listed_cache()
	{
		if (!opened)
			return;
		mutex_lock(&slab_mutex);
		list_del(&s.list);
		mutex_unlock(&slab_mutex);
		__kmem_cache_shutdown(&s);
		__kmem_cache_release(&s);
	}
	listed_cache(const listed_cache &) = delete;
	listed_cache &operator=(const listed_cache &) = delete;
};

} // namespace

KTEST(slub_cache, boot_caches_live_in_their_own_slabs)
{
	ASSERT_TRUE(slab_is_available());
	EXPECT_STREQ(kmem_cache->name, "kmem_cache");
	EXPECT_STREQ(kmem_cache_node->name, "kmem_cache_node");
	/* Both descriptors were copied into objects of the descriptor cache. */
	EXPECT_TRUE(cache_of(kmem_cache) == kmem_cache);
	EXPECT_TRUE(cache_of(kmem_cache_node) == kmem_cache);
	EXPECT_TRUE(cache_of(get_node(kmem_cache_node, 0)) == kmem_cache_node);
	EXPECT_EQ(kmem_cache->object_size,
		static_cast<unsigned int>(__builtin_offsetof(struct kmem_cache, node) + nr_node_ids * sizeof(void *)));

	bool seen_cache = false, seen_node = false;
	struct kmem_cache *s;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		seen_cache |= s == kmem_cache;
		seen_node |= s == kmem_cache_node;
	}
	mutex_unlock(&slab_mutex);
	EXPECT_TRUE(seen_cache && seen_node);
}

namespace {
const struct kmalloc_case {
	size_t size;
	gfp_t flags;
	const char *cache;  // NULL: a whole block from the page allocator
	size_t usable;
	bool on_node;       // kmalloc_node on this CPU's memory node
} kmalloc_cases[] = {
	{ 1, GFP_KERNEL, "kmalloc-128", 128, false },
	{ 129, GFP_KERNEL, "kmalloc-256", 256, false },
	{ 4096, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-4k", 4096, false },
	{ 100, GFP_KERNEL_ACCOUNT, "kmalloc-cg-128", 128, false },
	{ 131072, GFP_KERNEL, "kmalloc-128k", 131072, false },
	{ 131073, GFP_KERNEL, nullptr, 4 * PAGE_SIZE, false },
	{ 300, GFP_KERNEL, "kmalloc-512", 512, true },
	{ 131073, GFP_KERNEL, nullptr, 4 * PAGE_SIZE, true },
};
} // namespace

KTEST_TABLE(slub_cache, kmalloc_serves_each_size, kmalloc_cases, c)
{
	unsigned long before = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
	char *p = static_cast<char *>(c.on_node ? kmalloc_node(c.size, c.flags | __GFP_ZERO, numa_mem_id())
						: kmalloc(c.size, c.flags | __GFP_ZERO));
	ASSERT_TRUE(p != nullptr);
	if (c.on_node)
		EXPECT_EQ(page_to_nid(virt_to_page(p)), numa_mem_id());
	EXPECT_EQ(reinterpret_cast<unsigned long>(p) % ARCH_KMALLOC_MINALIGN, 0UL);
	EXPECT_EQ(ksize(p), c.usable);
	/* Zeroed and writable to its last usable byte. */
	EXPECT_EQ(p[0], 0);
	EXPECT_EQ(p[c.size - 1], 0);
	p[ksize(p) - 1] = 1;
	struct kmem_cache *s = cache_of(p);
	if (c.cache) {
		ASSERT_TRUE(s != nullptr);
		EXPECT_STREQ(s->name, c.cache);
	} else {
		EXPECT_TRUE(s == nullptr);
		EXPECT_TRUE(PageCompound(virt_to_page(p)));
		/* The counter is read in pages. */
		EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) - before, c.usable >> PAGE_SHIFT);
	}
	kfree(p);
	if (!c.cache)
		EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), before);
}

KTEST(slub_cache, zero_size_and_null_are_no_objects)
{
	void *p = kmalloc(0, GFP_KERNEL);
	EXPECT_TRUE(p == ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(p), 0UL);
	EXPECT_EQ(ksize(nullptr), 0UL);
	kfree(p);
	kfree(nullptr);
	/* The largest class still fits; one byte more needs order 2 of the page allocator. */
	EXPECT_EQ(get_order(KMALLOC_MAX_CACHE_SIZE + 1), 2u);
}

KTEST(slub_cache, create_use_and_destroy)
{
	char name[] = "test-create";
	struct kmem_cache *s = kmem_cache_create(name, 200, 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_TRUE(s != nullptr);
	name[0] = 'X';  // the cache keeps its own copy of the name
	EXPECT_STREQ(s->name, "test-create");
	EXPECT_EQ(kmem_cache_size(s), 200u);
	EXPECT_EQ(s->refcount, 1);

	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(a != nullptr);
	EXPECT_TRUE(cache_of(a) == s);

	/* A cache with a live object refuses to go, stays listed and marks the kernel. */
	scoped_restore<unsigned long> taint(tainted_mask, 0UL);
	ktest_capture_start();
	kmem_cache_destroy(s);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Slab cache still has objects"), 1);
	EXPECT_EQ(ktest_capture_count("Objects remaining in test-create on __kmem_cache_shutdown()"), 1);
	EXPECT_TRUE(tainted_mask & (1UL << TAINT_BAD_PAGE));
	EXPECT_EQ(s->refcount, 0);
	EXPECT_TRUE(listed(s));

	kmem_cache_free(s, a);
	s->refcount = 1;
	ktest_capture_start();
	kmem_cache_destroy(s);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);
	EXPECT_FALSE(listed(s));
}

KTEST(slub_cache, compatible_caches_merge_and_grow)
{
	bool saved = slab_nomerge;
	slab_nomerge = false;
	/* Both take 1008-byte slots. */
	char b_name[] = "test-merge-b";
	struct kmem_cache *a = kmem_cache_create("test-merge-a", 1001, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create(b_name, 1006, 0, 0, nullptr);
	struct kmem_cache *c = kmem_cache_create("test-merge-c", 1000, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	slab_nomerge = saved;
	ASSERT_TRUE(a && b && c);

	EXPECT_TRUE(a == b);
	EXPECT_TRUE(c != a);  // reclaimable objects never share slabs with others
	EXPECT_EQ(a->refcount, 2);
	/* Zeroing allocations clear all that the bigger user asked for. */
	EXPECT_EQ(a->object_size, 1006u);
	EXPECT_EQ(a->inuse, 1008u);

	/* The merged name waits for sysfs in a copy of its own. */
	mutex_lock(&slab_mutex);
	struct saved_alias *al = alias_list;
	mutex_unlock(&slab_mutex);
	ASSERT_TRUE(al != nullptr);
	EXPECT_TRUE(al->s == a);
	b_name[0] = 'X';
	EXPECT_STREQ(al->name, "test-merge-b");

	kmem_cache_destroy(b);
	EXPECT_EQ(a->refcount, 1);
	kmem_cache_destroy(a);
	kmem_cache_destroy(c);
	/* A cache that is gone leaves no alias behind to be linked to it later. */
	unsigned int left = 0;
	mutex_lock(&slab_mutex);
	for (al = alias_list; al; al = al->next)
		left += al->s == a;
	mutex_unlock(&slab_mutex);
	EXPECT_EQ(left, 0u);
}

/*
 * A cache whose slabs are freed after a grace period is released only
 * once those frees have run: they still read its descriptor.
 */
KTEST(slub_cache, rcu_cache_is_released_after_its_slabs)
{
	/* Reclaimable, so that no other cache moves the counter meanwhile. */
	unsigned long before = global_node_page_state(NR_SLAB_RECLAIMABLE_B);
	struct kmem_cache *s = kmem_cache_create("test-rcu", 1000, 0, SLAB_DESTROY_BY_RCU | SLAB_RECLAIM_ACCOUNT,
		nullptr);
	ASSERT_TRUE(s != nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(a != nullptr);
	/* A reader inside holds the emptied slab back. */
	rcu_read_lock();
	kmem_cache_free(s, a);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	rcu_read_unlock();
	EXPECT_LT(before, global_node_page_state(NR_SLAB_RECLAIMABLE_B));

	ktest_capture_start();
	kmem_cache_destroy(s);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);
	/* The release runs on the system workqueue: give the CPU to it. */
	bool parked = true;
	ktest_wait_until([&] {
		mutex_lock(&slab_mutex);
		parked = !list_empty(&slab_caches_to_rcu_destroy);
		mutex_unlock(&slab_mutex);
		return !parked && global_node_page_state(NR_SLAB_RECLAIMABLE_B) == before;
	}, 2000);
	EXPECT_FALSE(parked);
	EXPECT_EQ(global_node_page_state(NR_SLAB_RECLAIMABLE_B), before);
	/* The descriptor and its per-CPU structures go last: no later test sees them go. */
	flush_workqueue(system_wq);
}

/* Partial slabs with 1, 40 and 3 free objects are sorted fullest first; an empty one goes. */
KTEST(slub_cache, shrink_sorts_partial_slabs_and_frees_empty_ones)
{
	listed_cache lc(64);
	ASSERT_TRUE(lc.opened);
	struct kmem_cache *s = &lc.s;
	const unsigned int per_slab = oo_objects(s->oo);
	ASSERT_TRUE(per_slab >= 41);
	const unsigned int count = 4 * per_slab;
	void **objs = static_cast<void **>(kcalloc(count, sizeof(void *), GFP_KERNEL));
	ASSERT_TRUE(objs != nullptr);
	for (unsigned int i = 0; i < count; i++) {
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_TRUE(objs[i] != nullptr);
	}
	/* Each run of per_slab objects filled one slab. */
	struct page *slab[4];
	for (unsigned int k = 0; k < 4; k++) {
		slab[k] = compound_head(virt_to_page(objs[k * per_slab]));
		ASSERT_TRUE(compound_head(virt_to_page(objs[k * per_slab + per_slab - 1])) == slab[k]);
	}
	const unsigned int freed[4] = { 1, 40, 3, per_slab };
	for (unsigned int k = 0; k < 4; k++) {
		for (unsigned int i = 0; i < freed[k]; i++) {
			kmem_cache_free(s, objs[k * per_slab + i]);
			objs[k * per_slab + i] = nullptr;
		}
	}

	EXPECT_EQ(__kmem_cache_shrink(s), 1);
	struct kmem_cache_node *n = get_node(s, numa_mem_id());
	EXPECT_EQ(racy_read(n->nr_partial), 3UL);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 3L);
	struct page *order[3] = {};
	unsigned int i = 0;
	struct page *p;
	list_for_each_entry(p, &n->partial, slab_list) {
		if (i < 3)
			order[i] = p;
		i++;
	}
	EXPECT_EQ(i, 3u);
	EXPECT_TRUE(order[0] == slab[0]);
	EXPECT_TRUE(order[1] == slab[2]);
	EXPECT_TRUE(order[2] == slab[1]);

	for (unsigned int j = 0; j < count; j++)
		if (objs[j])
			kmem_cache_free(s, objs[j]);
	kfree(objs);
	EXPECT_EQ(__kmem_cache_shrink(s), 0);
}

KTEST(slub_cache, counts_for_the_cache_files_and_slabinfo)
{
	listed_cache lc(1000);
	ASSERT_TRUE(lc.opened);
	struct kmem_cache *s = &lc.s;
	const unsigned int per_slab = oo_objects(s->oo);
	void **objs = static_cast<void **>(kcalloc(per_slab + 1, sizeof(void *), GFP_KERNEL));
	ASSERT_TRUE(objs != nullptr);
	for (unsigned int i = 0; i <= per_slab; i++)
		ASSERT_TRUE((objs[i] = kmem_cache_alloc(s, GFP_KERNEL)) != nullptr);
	/* One full slab, and one on the node's partial list with a single object. */
	flush_all_cpus_locked(s);

	static const struct {
		unsigned long flags;
		unsigned long expect_mult, expect_add;  // per_slab * mult + add
	} counts[] = {
		{ 1UL << SL_ALL, 0, 2 },
		{ (1UL << SL_ALL) | (1UL << SL_TOTAL), 2, 0 },
		{ (1UL << SL_ALL) | (1UL << SL_OBJECTS), 1, 1 },
		{ 1UL << SL_PARTIAL, 0, 1 },
		{ (1UL << SL_PARTIAL) | (1UL << SL_OBJECTS), 0, 1 },
		{ 1UL << SL_CPU, 0, 0 },
	};
	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	ASSERT_TRUE(buf != nullptr);
	for (auto &c : counts) {
		unsigned long v = per_slab * c.expect_mult + c.expect_add;
		char want[64];
		if (v)
			snprintf(want, sizeof(want), "%lu N0=%lu\n", v, v);
		else
			snprintf(want, sizeof(want), "0\n");
		ssize_t len = show_slab_objects(s, buf, c.flags);
		EXPECT_EQ(len, static_cast<ssize_t>(strlen(want)));
		EXPECT_STREQ(buf, want);
	}

	struct slabinfo info;
	memset(&info, 0, sizeof(info));
	get_slabinfo(s, &info);
	EXPECT_EQ(info.active_objs, per_slab + 1UL);
	EXPECT_EQ(info.num_objs, 2UL * per_slab);
	EXPECT_EQ(info.active_slabs, 2UL);
	EXPECT_EQ(info.num_slabs, 2UL);
	EXPECT_EQ(info.objects_per_slab, per_slab);
	EXPECT_EQ(info.cache_order, oo_order(s->oo));

	/*
	 * A free into the full slab puts it on the CPU's partial chain: it
	 * counts as a CPU's slab even while the CPU has no slab of its own.
	 */
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	kmem_cache_free(s, objs[0]);
	ASSERT_TRUE(c->page == nullptr && c->partial != nullptr);
	show_slab_objects(s, buf, 1UL << SL_CPU);
	EXPECT_STREQ(buf, "1 N0=1\n");
	/* The next allocation makes that slab the CPU slab, counted with all its objects. */
	objs[0] = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(c->page != nullptr && c->partial == nullptr);
	char want_total[64];
	snprintf(want_total, sizeof(want_total), "%u N0=%u\n", per_slab, per_slab);
	show_slab_objects(s, buf, (1UL << SL_CPU) | (1UL << SL_TOTAL));
	EXPECT_STREQ(buf, want_total);

	for (unsigned int i = 0; i <= per_slab; i++)
		kmem_cache_free(s, objs[i]);
	kfree(objs);
	kfree(buf);
}

KTEST(slub_cache, node_gaining_memory_gets_structures_in_every_cache)
{
	listed_cache lc(256);
	ASSERT_TRUE(lc.opened);
	struct kmem_cache *s = &lc.s;
	const int nid = numa_mem_id();
	/* As if the cache had been created while the node had no normal memory. */
	struct kmem_cache_node *old = s->node[nid];
	s->node[nid] = nullptr;
	node_clear(nid, slab_nodes);

	struct memory_notify arg = { 0, 0, nid, nid };
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg), NOTIFY_OK);
	EXPECT_TRUE(node_isset(nid, slab_nodes));
	struct kmem_cache_node *n = get_node(s, nid);
	ASSERT_TRUE(n != nullptr);
	EXPECT_TRUE(cache_of(n) == kmem_cache_node);
	EXPECT_EQ(racy_read(n->nr_partial), 0UL);
	/* Other caches kept the structures they had. */
	EXPECT_TRUE(get_node(kmem_cache, nid) != nullptr);

	/* Before a block goes offline every cache gives back its CPU slabs and empty slabs. */
	void *x = kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_TRUE(x != nullptr);
	kmem_cache_free(s, x);
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_OFFLINE, &arg), NOTIFY_OK);
	EXPECT_TRUE(this_cpu_slab(s)->page == nullptr);
	EXPECT_EQ(atomic_long_read(&n->nr_slabs), 0L);

	/* Going offline only drops the node from the mask; the structure stays. */
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_OFFLINE, &arg), NOTIFY_OK);
	EXPECT_FALSE(node_isset(nid, slab_nodes));
	EXPECT_TRUE(get_node(s, nid) == n);
	arg.status_change_nid_normal = -1;
	EXPECT_EQ(slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg), NOTIFY_OK);
	EXPECT_FALSE(node_isset(nid, slab_nodes));

	node_set(nid, slab_nodes);
	s->node[nid] = old;
	kmem_cache_free(kmem_cache_node, n);
}

/* Descriptors hold nr_node_ids node pointers: a node past them cannot come online. */
KTEST(slub_cache, node_past_the_descriptors_is_refused)
{
	if (nr_node_ids >= MAX_NUMNODES) {
		ktest_skip(t, "every node is a possible node");
		return;
	}
	const int nid = static_cast<int>(nr_node_ids);
	struct memory_notify arg = { 0, 0, nid, nid };
	ktest_capture_start();
	int answer = slab_memory_callback(nullptr, MEM_GOING_ONLINE, &arg);
	ktest_capture_stop();
	EXPECT_EQ(answer, notifier_from_errno(-EINVAL));
	EXPECT_FALSE(node_isset(nid, slab_nodes));
}

/* Random sizes allocated and freed in random order keep their contents and give back their memory. */
KTEST(slub_cache, random_sizes_stress)
{
	constexpr unsigned int slots = 256, rounds = 4000;
	struct entry {
		unsigned char *p;
		size_t size;
		unsigned char tag;
	};
	auto *e = static_cast<struct entry *>(kcalloc(slots, sizeof(struct entry), GFP_KERNEL));
	ASSERT_TRUE(e != nullptr);
	unsigned long seed = 0x2545f4914f6cdd1dUL;
	auto next = [&seed]() {
		seed ^= seed << 13;
		seed ^= seed >> 7;
		seed ^= seed << 17;
		return seed;
	};
	unsigned int corrupt = 0, failed = 0;
	unsigned long large_before = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
	for (unsigned int r = 0; r < rounds; r++) {
		struct entry &x = e[next() % slots];
		if (x.p) {
			corrupt += x.p[0] != x.tag || x.p[x.size - 1] != x.tag;
			kfree(x.p);
			x.p = nullptr;
			continue;
		}
		/* Mostly small, now and then above the largest class. */
		unsigned long v = next();
		x.size = 1 + ((v & 15) ? (v >> 8) % 4096 : (v >> 8) % (3 * KMALLOC_MAX_CACHE_SIZE));
		x.tag = static_cast<unsigned char>(r);
		x.p = static_cast<unsigned char *>(kmalloc(x.size, GFP_KERNEL));
		if (!x.p) {
			failed++;
			continue;
		}
		memset(x.p, x.tag, x.size);
	}
	for (unsigned int i = 0; i < slots; i++) {
		if (!e[i].p)
			continue;
		corrupt += e[i].p[0] != e[i].tag || e[i].p[e[i].size - 1] != e[i].tag;
		kfree(e[i].p);
	}
	kfree(e);
	EXPECT_EQ(corrupt, 0u);
	EXPECT_EQ(failed, 0u);
	/* Slabs may stay cached, but no large block may be left behind. */
	struct kmem_cache *s;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		__kmem_cache_shrink(s);
	mutex_unlock(&slab_mutex);
	EXPECT_LE(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), large_before);
}
