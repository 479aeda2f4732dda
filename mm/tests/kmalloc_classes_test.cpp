/*
 * kmalloc size classes and named cache creation: which class and kind a
 * request selects, the checks a new cache's arguments pass, and which
 * existing cache a new one may be merged into.
 */
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

#include "../slab_common.h"

namespace {

const struct class_case {
	size_t size;
	gfp_t flags;
	const char *name;
} classes[] = {
	{ 1, GFP_KERNEL, "kmalloc-128" },
	{ 8, GFP_KERNEL, "kmalloc-128" },
	{ 120, GFP_KERNEL, "kmalloc-128" },
	{ 128, GFP_KERNEL, "kmalloc-128" },
	{ 129, GFP_KERNEL, "kmalloc-256" },
	{ 192, GFP_KERNEL, "kmalloc-256" },
	{ 193, GFP_KERNEL, "kmalloc-256" },
	{ 256, GFP_KERNEL, "kmalloc-256" },
	{ 257, GFP_KERNEL, "kmalloc-512" },
	{ 1025, GFP_KERNEL, "kmalloc-2k" },
	{ 131072, GFP_KERNEL, "kmalloc-128k" },
	{ 100, GFP_KERNEL_ACCOUNT, "kmalloc-cg-128" },
	{ 4096, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-4k" },
	{ 200, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT, "kmalloc-rcl-256" },
};

} // namespace

KTEST_TABLE(kmalloc_classes, size_selects_class, classes, c)
{
	setup_kmalloc_cache_index_table();
	unsigned int index = kmalloc_size_index(c.size);
	ASSERT_TRUE(index >= KMALLOC_SHIFT_LOW && index <= KMALLOC_SHIFT_HIGH);
	EXPECT_STREQ(kmalloc_info[index].name[kmalloc_type(c.flags)], c.name);
	/* The class holds the request, and the next smaller one would not. */
	EXPECT_GE(kmalloc_info[index].size, c.size);
	if (index > KMALLOC_SHIFT_LOW)
		EXPECT_LT(kmalloc_info[index - 1].size, c.size);
}

KTEST(kmalloc_classes, lookup_zero_oversize_and_kind)
{
	setup_kmalloc_cache_index_table();
	EXPECT_EQ(reinterpret_cast<unsigned long>(kmalloc_slab(0, GFP_KERNEL)), 16UL);

	ktest_capture_start();
	struct kmem_cache *first = kmalloc_slab(KMALLOC_MAX_CACHE_SIZE + 1, GFP_KERNEL);
	int warned = ktest_capture_count("above the largest class");
	ktest_capture_stop();
	EXPECT_TRUE(first == nullptr);
	EXPECT_LE(warned, 1);

	/* Once per boot: a second oversize request is quiet. */
	ktest_capture_start();
	EXPECT_TRUE(kmalloc_slab(1UL << 20, GFP_KERNEL) == nullptr);
	EXPECT_EQ(ktest_capture_count("above the largest class"), 0);
	ktest_capture_stop();

	/* The lookup reads the table of the selected kind. */
	struct kmem_cache fake;
	struct kmem_cache *saved = kmalloc_caches[KMALLOC_CGROUP][8];
	kmalloc_caches[KMALLOC_CGROUP][8] = &fake;
	EXPECT_TRUE(kmalloc_slab(150, GFP_KERNEL_ACCOUNT) == &fake);
	EXPECT_TRUE(kmalloc_slab(150, GFP_KERNEL) != &fake);
	kmalloc_caches[KMALLOC_CGROUP][8] = saved;
}

namespace {

const struct refused_case {
	slab_flags_t flags;
} refused[] = {
	{ 1u << 22 },
	{ SLAB_CMPXCHG_DOUBLE },
	{ SLAB_OBJECT_POISON },
	{ SLAB_POISON | 0x1u },
};

} // namespace

KTEST_TABLE(kmalloc_classes, create_refuses_flags, refused, c)
{
	ktest_capture_start();
	struct kmem_cache *s = kmem_cache_create("refused", 64, 8, c.flags, nullptr);
	int reported = ktest_capture_count("kmem_cache_create_usercopy(refused) failed with error -22");
	ktest_capture_stop();
	EXPECT_TRUE(s == nullptr);
	EXPECT_EQ(reported, 1);
	EXPECT_FALSE(mutex_is_locked(&slab_mutex));
}

namespace {

const struct usercopy_case {
	unsigned int size, useroffset, usersize;
	bool cleared;
} usercopy[] = {
	{ 64, 8, 0, true },     // an offset without a length
	{ 64, 32, 40, true },   // runs past the end
	{ 32, 0, 64, true },    // longer than the object
	{ 64, 100, 10, true },  // starts past the end
	{ 64, 0xffffffffu, 2, true },
	{ 64, 0, 64, false },
	{ 64, 16, 48, false },
	{ 64, 0, 0, false },
};

} // namespace

KTEST_TABLE(kmalloc_classes, usercopy_whitelist_fits, usercopy, c)
{
	unsigned int off = c.useroffset, len = c.usersize;
	ktest_capture_start();
	bool cleared = slab_fix_usercopy(c.size, &off, &len);
	size_t printed = ktest_capture_len();
	ktest_capture_stop();
	EXPECT_EQ(cleared, c.cleared);
	EXPECT_EQ(printed != 0, c.cleared);
	EXPECT_EQ(off, c.cleared ? 0u : c.useroffset);
	EXPECT_EQ(len, c.cleared ? 0u : c.usersize);
}

namespace {

const struct align_case {
	slab_flags_t flags;
	unsigned int align, size, expect;
} aligns[] = {
	{ 0, 0, 100, 8 },
	{ 0, 12, 100, 16 },
	{ SLAB_HWCACHE_ALIGN, 0, 100, 128 },
	{ SLAB_HWCACHE_ALIGN, 0, 64, 64 },
	{ SLAB_HWCACHE_ALIGN, 0, 20, 32 },
	{ SLAB_HWCACHE_ALIGN, 256, 8, 256 },
};

} // namespace

KTEST_TABLE(kmalloc_classes, alignment, aligns, c)
{
	EXPECT_EQ(calculate_alignment(c.flags, c.align, c.size), c.expect);
}

namespace {

void some_ctor(void *) {}

/* Fake caches on the live list, with merging switched on, for one test. */
struct merge_fixture {
	struct kmem_cache older, newer;
	bool saved_nomerge;

	merge_fixture()
	{
		memset(&older, 0, sizeof(older));
		memset(&newer, 0, sizeof(newer));
		older.name = "older";
		newer.name = "newer";
		older.size = older.object_size = 104;
		newer.size = newer.object_size = 104;
		older.refcount = newer.refcount = 1;
		mutex_lock(&slab_mutex);
		list_add(&older.list, &slab_caches);
		list_add(&newer.list, &slab_caches);
		saved_nomerge = slab_nomerge;
		slab_nomerge = false;
	}
	~merge_fixture()
	{
		slab_nomerge = saved_nomerge;
		list_del(&newer.list);
		list_del(&older.list);
		mutex_unlock(&slab_mutex);
	}
	struct kmem_cache *find(unsigned int size, slab_flags_t flags = 0, void (*ctor)(void *) = nullptr)
	{
		return find_mergeable(size, 8, flags, "merge", ctor);
	}
};

} // namespace

KTEST(kmalloc_classes, merge_target)
{
	merge_fixture f;
	/* 100 rounds to 104: the oldest fitting cache wins. */
	EXPECT_TRUE(f.find(100) == &f.older);
	EXPECT_TRUE(f.find(104) == &f.older);
	EXPECT_TRUE(f.find(100, 0, some_ctor) == nullptr);
	EXPECT_TRUE(f.find(100, SLAB_POISON) == nullptr);
	EXPECT_TRUE(f.find(100, SLAB_RECLAIM_ACCOUNT) == nullptr);
	EXPECT_TRUE(f.find(112) == nullptr);  // too small
	EXPECT_TRUE(f.find(97) == &f.older);  // rounds to 104
	EXPECT_TRUE(f.find(96) == nullptr);   // 8 bytes wasted is too many

	f.older.refcount = -1;
	EXPECT_TRUE(f.find(100) == &f.newer);
	f.newer.usersize = 8;
	EXPECT_TRUE(f.find(100) == nullptr);
	f.newer.usersize = 0;
	f.newer.ctor = some_ctor;
	EXPECT_TRUE(f.find(100) == nullptr);
	f.newer.ctor = nullptr;
	f.newer.flags = SLAB_RECLAIM_ACCOUNT;
	EXPECT_TRUE(f.find(100, SLAB_RECLAIM_ACCOUNT) == &f.newer);
	EXPECT_TRUE(f.find(100) == nullptr);

	slab_nomerge = true;
	EXPECT_TRUE(f.find(100, SLAB_RECLAIM_ACCOUNT) == nullptr);
	EXPECT_TRUE(slab_unmergeable(&f.newer));
}

KTEST(kmalloc_classes, destroy_drops_one_user)
{
	kmem_cache_destroy(nullptr);

	struct kmem_cache shared;
	memset(&shared, 0, sizeof(shared));
	shared.name = "shared";
	shared.refcount = 2;  // two creators, one merged into the other
	mutex_lock(&slab_mutex);
	list_add(&shared.list, &slab_caches);
	mutex_unlock(&slab_mutex);

	kmem_cache_destroy(&shared);
	EXPECT_EQ(shared.refcount, 1);
	EXPECT_FALSE(mutex_is_locked(&slab_mutex));
	bool listed = false;
	struct kmem_cache *s;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		listed |= s == &shared;
	list_del(&shared.list);
	mutex_unlock(&slab_mutex);
	EXPECT_TRUE(listed);
}
