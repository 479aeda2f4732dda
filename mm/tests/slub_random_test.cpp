/*
 * The slab caches' randomness: every cache mixes a value of its own into
 * its stored free pointers, and a new slab links its objects in the order
 * of a random permutation, from a random start, instead of by address.
 */
#include <tovek/bitmap.h>
#include <tovek/gfp.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/list.h>
#include <tovek/mm.h>
#include <tovek/mutex.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/slub_def.h>
#include <tovek/string.h>

#include "../slab_common.h"
#include "../slub.h"

namespace {

/* Objects of 64 bytes, a thousand to a slab; the flag keeps the cache its own. */
struct kmem_cache *unmerged_cache(const char *name)
{
	return kmem_cache_create(name, 64, 0, SLAB_NO_LEAK_SCAN, nullptr);
}

/* Whether seq holds each of 0 .. count-1 once, each times unit. */
bool is_permutation(const unsigned int *seq, unsigned int count, unsigned int unit)
{
	static unsigned long seen[BITS_TO_LONGS(MAX_OBJS_PER_PAGE + 1)];
	bitmap_zero(seen, count);
	for (unsigned int i = 0; i < count; i++) {
		if (seq[i] % unit || seq[i] / unit >= count || test_bit(seq[i] / unit, seen))
			return false;
		__set_bit(seq[i] / unit, seen);
	}
	return true;
}

} // namespace

/* A cache left with 0 stores its free pointers as plain addresses; two caches must not share one. */
KTEST(slub_random, every_cache_mixes_a_value_of_its_own)
{
	unsigned int unmixed = 0;
	struct kmem_cache *c;
	mutex_lock(&slab_mutex);
	list_for_each_entry(c, &slab_caches, list)
		unmixed += c->random == 0;
	mutex_unlock(&slab_mutex);
	EXPECT_EQ(unmixed, 0u);

	struct kmem_cache *a = unmerged_cache("slub-random-a");
	struct kmem_cache *b = unmerged_cache("slub-random-b");
	ASSERT_TRUE(a && b);
	EXPECT_NE(a->random, 0UL);
	EXPECT_NE(a->random, b->random);
	printk("    # a new cache's random: %016lx\n", a->random);
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

static const unsigned int permutation_counts[] = { 0, 1, 2, 4, 1000, MAX_OBJS_PER_PAGE };

KTEST_TABLE(slub_random, permutation_holds_every_index_once, permutation_counts, count)
{
	struct kmem_cache s;
	memset(&s, 0, sizeof(s));
	ASSERT_EQ(cache_random_seq_create(&s, count, GFP_KERNEL), 0);
	if (count < 2) {
		// One object has one order: no table.
		EXPECT_TRUE(s.random_seq == nullptr);
		return;
	}
	ASSERT_TRUE(s.random_seq != nullptr);
	EXPECT_TRUE(is_permutation(s.random_seq, count, 1));
	if (count >= 1000) {
		unsigned int in_place = 0;
		for (unsigned int i = 0; i < count; i++)
			in_place += s.random_seq[i] == i;
		// A shuffle leaves about one index where it was.
		EXPECT_LT(in_place, 10u);
	}
	// A table already there is kept.
	unsigned int *seq = s.random_seq;
	EXPECT_EQ(cache_random_seq_create(&s, count, GFP_KERNEL), 0);
	EXPECT_TRUE(s.random_seq == seq);
	cache_random_seq_destroy(&s);
	EXPECT_TRUE(s.random_seq == nullptr);
}

/*
 * A new slab's free list walks the cache's table from some position,
 * every object once: not in address order, and not from the same object
 * in every slab.
 */
KTEST(slub_random, new_slab_links_objects_in_the_table_order)
{
	struct kmem_cache *s = unmerged_cache("slub-random-order");
	ASSERT_TRUE(s != nullptr);
	unsigned int count = oo_objects(s->oo);
	ASSERT_TRUE(count >= 512);
	ASSERT_TRUE(s->random_seq != nullptr);
	EXPECT_TRUE(is_permutation(s->random_seq, count, s->size));

	// Where each object's offset stands in the table.
	auto *pos_of = static_cast<unsigned int *>(kcalloc(count, sizeof(unsigned int), GFP_KERNEL));
	ASSERT_TRUE(pos_of != nullptr);
	for (unsigned int i = 0; i < count; i++)
		pos_of[s->random_seq[i] / s->size] = i;

	constexpr unsigned int slabs = 8;
	unsigned int first[slabs];
	for (unsigned int k = 0; k < slabs; k++) {
		struct page *page = new_slab(s, GFP_KERNEL, NUMA_NO_NODE);
		ASSERT_TRUE(page != nullptr);
		EXPECT_EQ(page->objects, count);
		char *start = static_cast<char *>(page_address(page)) + s->red_left_pad;
		unsigned int n = 0, off_table = 0, by_address = 0, start_pos = 0;
		char *prev = nullptr;
		for (char *p = static_cast<char *>(page->freelist); p && n <= count;
		     p = static_cast<char *>(read_free_link(s, p)), n++) {
			unsigned long off = static_cast<unsigned long>(p - start);
			if (off % s->size || off / s->size >= count) {
				off_table = ~0u;
				break;
			}
			if (!n)
				start_pos = pos_of[off / s->size];
			off_table += s->random_seq[(start_pos + n) % count] != off;
			by_address += prev && p == prev + s->size;
			prev = p;
		}
		EXPECT_EQ(n, count);
		EXPECT_EQ(off_table, 0u);
		// A random order puts about one object right after its neighbour.
		EXPECT_LT(by_address, 16u);
		first[k] = start_pos;
		__free_slab(s, page);
	}
	unsigned int same_start = 0;
	for (unsigned int k = 1; k < slabs; k++)
		same_start += first[k] == first[0];
	EXPECT_LT(same_start, slabs - 1);

	kfree(pos_of);
	kmem_cache_destroy(s);
}
