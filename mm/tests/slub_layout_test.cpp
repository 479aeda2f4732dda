/*
 * Slab cache geometry: the byte layout of a slot and the page order for
 * each kind of cache, and new slabs whose free lists reach every object
 * exactly once.
 */
#include <tovek/gfp.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/page-flags.h>
#include <tovek/slub_def.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/vmstat.h>

namespace {

void no_ctor_marker(void *) {}

struct kmem_cache make_cache(unsigned int object_size, unsigned int align, slab_flags_t flags, bool ctor = false)
{
	struct kmem_cache s;
	memset(&s, 0, sizeof(s));
	s.name = "layout";
	s.object_size = s.size = object_size;
	s.align = align;
	s.flags = flags;
	s.ctor = ctor ? no_ctor_marker : nullptr;
	return s;
}

const struct layout_case {
	const char *what;
	unsigned int object_size, align;
	slab_flags_t flags;
	bool ctor;
	unsigned int inuse, offset, red_left_pad, size;
} layouts[] = {
	{ "8 bytes, no flags", 8, 8, 0, false, 8, 0, 0, 8 },
	{ "100 bytes red-zoned", 100, 8, SLAB_RED_ZONE, false, 104, 48, 8, 120 },
	{ "64 bytes red-zoned keeps an 8-byte right zone", 64, 8, SLAB_RED_ZONE, false, 72, 32, 8, 88 },
	{ "constructor puts the pointer outside", 64, 8, 0, true, 64, 64, 0, 72 },
	{ "4 bytes red-zoned puts it outside", 4, 8, SLAB_RED_ZONE, false, 8, 8, 8, 32 },
	{ "poison puts it outside", 100, 8, SLAB_POISON, false, 104, 104, 0, 112 },
	{ "rcu puts it outside", 100, 8, SLAB_DESTROY_BY_RCU, false, 104, 104, 0, 112 },
	{ "tracking, red zones, 64-byte alignment", 100, 64, SLAB_STORE_USER | SLAB_RED_ZONE, false, 104, 48, 64, 512 },
	{ "tracking after an outside pointer", 24, 8, SLAB_STORE_USER | SLAB_POISON, false, 24, 24, 0, 336 },
};

} // namespace

KTEST_TABLE(slub_layout, slot_layout, layouts, c)
{
	struct kmem_cache s = make_cache(c.object_size, c.align, c.flags, c.ctor);
	ASSERT_TRUE(calculate_sizes(&s) != 0);
	EXPECT_EQ(s.inuse, c.inuse);
	EXPECT_EQ(s.offset, c.offset);
	EXPECT_EQ(s.red_left_pad, c.red_left_pad);
	EXPECT_EQ(s.size, c.size);
	/* The free pointer never overlaps the left red zone of the next slot. */
	EXPECT_LE(s.red_left_pad + s.offset + 8, s.size);
}

KTEST(slub_layout, object_poison_only_without_rcu_or_ctor)
{
	struct kmem_cache s = make_cache(100, 8, SLAB_POISON);
	calculate_sizes(&s);
	EXPECT_TRUE(s.flags & SLAB_OBJECT_POISON);
	s = make_cache(100, 8, SLAB_POISON | SLAB_OBJECT_POISON, true);
	calculate_sizes(&s);
	EXPECT_FALSE(s.flags & SLAB_OBJECT_POISON);
	s = make_cache(100, 8, SLAB_POISON | SLAB_DESTROY_BY_RCU);
	calculate_sizes(&s);
	EXPECT_FALSE(s.flags & SLAB_OBJECT_POISON);
}

namespace {
const struct order_case {
	const char *what;
	unsigned int object_size;
	slab_flags_t flags;
	unsigned int order, objects, min_order, min_objects;
	gfp_t allocflags;
} orders[] = {
	{ "8 bytes fill one page", 8, 0, 0, 8192, 0, 8192, 0 },
	{ "200 KB accepts a quarter of waste", 204800, 0, 3, 2, 2, 1, __GFP_COMP },
	{ "1 MB takes the smallest order holding it", 1 << 20, 0, 4, 1, 4, 1, __GFP_COMP },
	{ "zone and reclaim bits", 204800, SLAB_DMA32_PAGES | SLAB_RECLAIM_ACCOUNT, 3, 2, 2, 1,
	  __GFP_COMP | GFP_DMA32 | __GFP_RECLAIMABLE },
};
} // namespace

KTEST_TABLE(slub_layout, slab_order, orders, c)
{
	struct kmem_cache s = make_cache(c.object_size, 8, c.flags);
	ASSERT_TRUE(calculate_sizes(&s) != 0);
	EXPECT_EQ(oo_order(s.oo), c.order);
	EXPECT_EQ(oo_objects(s.oo), c.objects);
	EXPECT_EQ(oo_order(s.min), c.min_order);
	EXPECT_EQ(oo_objects(s.min), c.min_objects);
	EXPECT_EQ(s.max.x, s.oo.x);
	EXPECT_EQ(s.allocflags, c.allocflags);
}

/* Many required objects of a small size must not overflow a slab's object count. */
KTEST(slub_layout, min_objects_option_keeps_count_in_range)
{
	unsigned int saved = slub_min_objects;
	slub_min_objects = 20000;
	struct kmem_cache s = make_cache(8, 8, 0);
	int ok = calculate_sizes(&s);
	slub_min_objects = saved;
	ASSERT_TRUE(ok != 0);
	EXPECT_LE(oo_objects(s.oo), static_cast<unsigned int>(MAX_OBJS_PER_PAGE));
	EXPECT_EQ(oo_order(s.oo), 1u);
	EXPECT_EQ(oo_objects(s.oo), 16384u);
}

KTEST(slub_layout, too_large_for_any_order)
{
	struct kmem_cache s = make_cache(600u << 20, 8, 0);
	EXPECT_EQ(calculate_sizes(&s), 0);
}

KTEST(slub_layout, index_by_multiplication)
{
	static const unsigned int sizes[] = { 8, 72, 120, 336, 204800 };
	static const unsigned int indexes[] = { 0, 1, 7, 8191 };
	for (unsigned int size : sizes) {
		struct kmem_cache s = make_cache(size, 8, 0);
		calculate_sizes(&s);
		for (unsigned int i : indexes) {
			u32 off = i * s.size;
			EXPECT_EQ(reciprocal_divide(off, s.reciprocal_size), i);
			EXPECT_EQ(reciprocal_divide(off + s.size - 1, s.reciprocal_size), i);
		}
	}
}

KTEST(slub_layout, max_order_option_caps)
{
	unsigned int saved_max = slub_max_order, saved_min = slub_min_order;
	static const struct { const char *in; unsigned int stored; } opts[] = {
		{ "20", 13 }, { "-1", 13 }, { "2", 2 },
	};
	for (auto &o : opts) {
		char buf[8];
		strscpy(buf, o.in, sizeof(buf));
		slub_min_order = 0;
		EXPECT_EQ(setup_slub_max_order(buf), 1);
		EXPECT_EQ(slub_max_order, o.stored);
	}
	slub_max_order = saved_max;
	slub_min_order = saved_min;
}

/*
 * No block is larger than order 13: a higher minimum would leave no order
 * for any cache. A value that is not a whole number is no order either
 * (not its leading digits, not its low 32 bits). Each refusal is one
 * message naming the value, and the minimum stays as it was.
 */
static const struct {
	const char *in;
	unsigned int stored; // 0: refused
	const char *message;
} min_order_cases[] = {
	{ "14", 0, "SLUB: slub_min_order=14 refused: the largest order is 13\n" },
	{ "-1", 0, "SLUB: slub_min_order=-1 refused: the largest order is 13\n" },
	{ "20", 0, "SLUB: slub_min_order=20 refused: the largest order is 13\n" },
	{ "4294967297", 0, "SLUB: slub_min_order=4294967297 refused: the largest order is 13\n" },
	{ "99999999999999999999", 0, "SLUB: slub_min_order=99999999999999999999 refused: the largest order is 13\n" },
	{ "7junk", 0, "SLUB: slub_min_order=7junk refused: not a number\n" },
	{ "", 0, "SLUB: slub_min_order= refused: not a number\n" },
	{ "0x", 0, "SLUB: slub_min_order=0x refused: not a number\n" },
	{ "13", 13, "SLUB: slub_min_order=13 raises slub_max_order to 13\n" },
	{ "2", 2, "" },
	{ "0x3", 3, "" },
};

KTEST_TABLE(slub_layout, min_order_option_refuses_what_is_no_order, min_order_cases, c)
{
	unsigned int saved_max = slub_max_order, saved_min = slub_min_order;
	char buf[32];
	strscpy(buf, c.in, sizeof(buf));
	slub_min_order = 0;
	slub_max_order = 3;
	ktest_capture_start();
	EXPECT_EQ(setup_slub_min_order(buf), 1);
	EXPECT_STREQ(ktest_capture_stop(), c.message);
	EXPECT_EQ(slub_min_order, c.stored);
	EXPECT_EQ(slub_max_order, max(3U, c.stored));
	slub_max_order = saved_max;
	slub_min_order = saved_min;
}

/* The minimum never ends above the maximum, whichever option comes first. */
static const struct {
	const char *first, *second;
	unsigned int min, max;
} min_max_cases[] = {
	{ "slub_min_order=5", "slub_max_order=2", 2, 2 },
	{ "slub_max_order=2", "slub_min_order=5", 5, 5 },
	{ "slub_min_order=1", "slub_max_order=2", 1, 2 },
	{ "slub_max_order=6", "slub_min_order=4", 4, 6 },
	{ "slub_min_order=7junk", "slub_max_order=2", 0, 2 },
};

KTEST_TABLE(slub_layout, min_order_stays_at_most_max_order, min_max_cases, c)
{
	unsigned int saved_max = slub_max_order, saved_min = slub_min_order;
	slub_min_order = 0;
	slub_max_order = 3;
	const char *const opts[] = { c.first, c.second };
	for (const char *opt : opts) {
		char buf[32];
		const char *eq = strchr(opt, '=');
		strscpy(buf, eq + 1, sizeof(buf));
		if (!strncmp(opt, "slub_min_order", 14))
			setup_slub_min_order(buf);
		else
			setup_slub_max_order(buf);
	}
	EXPECT_EQ(slub_min_order, c.min);
	EXPECT_EQ(slub_max_order, c.max);
	slub_max_order = saved_max;
	slub_min_order = saved_min;
}

KTEST(slub_layout, free_link_is_encoded)
{
	struct kmem_cache s = make_cache(64, 8, 0);
	calculate_sizes(&s);
	s.random = 0x1234567890abcdefUL;
	alignas(8) char objs[2][64];
	write_free_link(&s, objs[0], objs[1]);
	unsigned long raw;
	memcpy(&raw, objs[0] + s.offset, sizeof(raw));
	EXPECT_NE(raw, reinterpret_cast<unsigned long>(objs[1]));
	EXPECT_EQ(read_free_link(&s, objs[0]), static_cast<void *>(objs[1]));
	write_free_link(&s, objs[0], nullptr);
	memcpy(&raw, objs[0] + s.offset, sizeof(raw));
	EXPECT_NE(raw, 0UL);
	EXPECT_EQ(read_free_link(&s, objs[0]), nullptr);
}

namespace {
/* Walks a fresh slab's free list: every object once, in the slab, then NULL. */
unsigned int count_free_objects(struct kmem_cache *s, struct page *page, void **order, unsigned int max)
{
	char *start = static_cast<char *>(page_address(page)) + s->red_left_pad;
	unsigned int n = 0;
	for (void *p = page->freelist; p && n <= page->objects; p = read_free_link(s, p)) {
		unsigned long off = static_cast<unsigned long>(static_cast<char *>(p) - start);
		if (off % s->size || off / s->size >= page->objects)
			return ~0u;
		if (n < max)
			order[n] = p;
		n++;
	}
	return n;
}

unsigned int ctor_runs;
void count_ctor(void *) { ctor_runs++; }
} // namespace

KTEST(slub_layout, new_slab_links_every_object)
{
	struct kmem_cache s = make_cache(100, 8, SLAB_RED_ZONE);
	s.random = 0x5555aaaa5555aaaaUL;
	s.ctor = count_ctor;
	ASSERT_TRUE(calculate_sizes(&s) != 0);
	ctor_runs = 0;
	/* Slab counters are kept in pages. */
	unsigned long slab_pages = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
	struct page *page = new_slab(&s, GFP_KERNEL, NUMA_NO_NODE);
	ASSERT_TRUE(page != nullptr);
	EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), slab_pages + (1UL << oo_order(s.oo)));
	EXPECT_TRUE(PageSlab(page));
	EXPECT_EQ(page->slab_cache, &s);
	EXPECT_EQ(page->objects, oo_objects(s.oo));
	EXPECT_EQ(page->inuse, 0u);
	EXPECT_EQ(page->frozen, 0u);
	EXPECT_EQ(ctor_runs, page->objects);
	void *first[2];
	EXPECT_EQ(count_free_objects(&s, page, first, 2), page->objects);
	EXPECT_EQ(first[0], static_cast<void *>(static_cast<char *>(page_address(page)) + s.red_left_pad));
	EXPECT_EQ(first[1], static_cast<void *>(static_cast<char *>(first[0]) + s.size));
	discard_slab(&s, page);
	EXPECT_FALSE(PageSlab(page));
	EXPECT_EQ(page->slab_cache, nullptr);
	EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), slab_pages);
}

KTEST(slub_layout, shuffled_slab_at_min_order_skips_outside_entries)
{
	struct kmem_cache s = make_cache(16384, 8, 0);
	ASSERT_TRUE(calculate_sizes(&s) != 0);
	ASSERT_EQ(oo_objects(s.min), 4u);
	/* A preferred order no block has: the slab comes at the minimum order. */
	s.oo = oo_make(MAX_ORDER, 8);
	unsigned int seq[8];
	static const unsigned int perm[8] = { 7, 3, 0, 5, 1, 6, 2, 4 };
	for (unsigned int i = 0; i < 8; i++)
		seq[i] = perm[i] * s.size;
	s.random_seq = seq;
	struct page *page = new_slab(&s, GFP_KERNEL, NUMA_NO_NODE);
	ASSERT_TRUE(page != nullptr);
	ASSERT_EQ(page->objects, 4u);
	void *got[4];
	ASSERT_EQ(count_free_objects(&s, page, got, 4), 4u);
	char *base = static_cast<char *>(page_address(page));
	/* The table's entries inside the slab, in its order, from wherever the walk started. */
	static const unsigned int expect[4] = { 3, 0, 1, 2 };
	unsigned int from = 0;
	while (from < 4 && got[0] != static_cast<void *>(base + expect[from] * s.size))
		from++;
	ASSERT_TRUE(from < 4);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(got[i], static_cast<void *>(base + expect[(from + i) % 4] * s.size));
	discard_slab(&s, page);
}
