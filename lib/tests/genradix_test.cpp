/* Generic radix trees: growth, sparse offsets, typed objects and iteration. */
#include <tovek/generic-radix-tree.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <asm/barrier.h>

#include "../../arch/arm64/kernel/tests/secondary_harness.h"

namespace {

/* The depth kept in the root pointer's low bits. */
unsigned int depth_of(const struct __genradix *radix)
{
	return static_cast<unsigned int>(reinterpret_cast<unsigned long>(radix->root) & 7);
}

bool all_zero_page(const u8 *p)
{
	for (size_t i = 0; i < 65536; i++)
		if (p[i])
			return false;
	return true;
}

struct tree_fixture {
	struct __genradix radix = { nullptr };
	~tree_fixture() { __genradix_free(&radix); }
};

} // namespace

KTEST(genradix, grows_at_the_top_keeping_addresses)
{
	tree_fixture f;
	EXPECT_TRUE(__genradix_ptr(&f.radix, 0) == nullptr);
	u8 *first = static_cast<u8 *>(__genradix_ptr_alloc(&f.radix, 0, GFP_KERNEL));
	ASSERT_TRUE(first != nullptr);
	EXPECT_EQ(depth_of(&f.radix), 0u);
	EXPECT_TRUE(all_zero_page(first));
	first[0] = 0x5a;
	EXPECT_TRUE(__genradix_ptr(&f.radix, 65535) == first + 65535);
	EXPECT_TRUE(__genradix_ptr(&f.radix, 70000) == nullptr);

	u8 *far = static_cast<u8 *>(__genradix_ptr_alloc(&f.radix, 70000, GFP_KERNEL));
	ASSERT_TRUE(far != nullptr);
	EXPECT_EQ(depth_of(&f.radix), 1u);
	EXPECT_TRUE(__genradix_ptr(&f.radix, 0) == first);
	EXPECT_EQ(first[0], 0x5a);
	EXPECT_TRUE(__genradix_ptr(&f.radix, 70000) == far);
	EXPECT_TRUE(__genradix_ptr(&f.radix, 65536) == far - (70000 - 65536));
	EXPECT_TRUE(__genradix_ptr(&f.radix, 3 * 65536) == nullptr);
	// Allocating what exists returns it and allocates nothing more.
	EXPECT_TRUE(__genradix_ptr_alloc(&f.radix, 70001, GFP_KERNEL) == far + 1);
}

/* Offsets at the edges of each depth's reach, up to the last byte. */
static const struct { size_t offset; unsigned int depth; } sparse_offsets[] = {
	{ 0, 0 },
	{ 65535, 0 },
	{ 65536, 1 },
	{ (1UL << 29) - 1, 1 },
	{ 1UL << 29, 2 },
	{ (1UL << 42) + 12345, 3 },
	{ 1UL << 55, 4 },
	{ ~0UL, 4 },
};

KTEST(genradix, sparse_offsets_across_every_depth)
{
	tree_fixture f;
	u8 *at[ARRAY_SIZE(sparse_offsets)];
	for (size_t i = 0; i < ARRAY_SIZE(sparse_offsets); i++) {
		at[i] = static_cast<u8 *>(__genradix_ptr_alloc(&f.radix, sparse_offsets[i].offset, GFP_KERNEL));
		ASSERT_TRUE(at[i] != nullptr);
		*at[i] = static_cast<u8>(i + 1);
		EXPECT_EQ(depth_of(&f.radix), sparse_offsets[i].depth);
	}
	for (size_t i = 0; i < ARRAY_SIZE(sparse_offsets); i++) {
		EXPECT_TRUE(__genradix_ptr(&f.radix, sparse_offsets[i].offset) == at[i]);
		EXPECT_EQ(*at[i], i + 1);
	}
	static const size_t holes[] = { 2UL << 16, 1UL << 30, 1UL << 43, (1UL << 55) + (1UL << 16), ~0UL - 65536 };
	for (size_t hole : holes)
		EXPECT_TRUE(__genradix_ptr(&f.radix, hole) == nullptr);
}

KTEST(genradix, prealloc_allocates_the_leading_leaves)
{
	tree_fixture f;
	ASSERT_EQ(__genradix_prealloc(&f.radix, 3 * 65536 + 1, GFP_KERNEL), 0);
	for (size_t page = 0; page < 4; page++)
		EXPECT_TRUE(__genradix_ptr(&f.radix, page * 65536 + 100) != nullptr);
	EXPECT_TRUE(__genradix_ptr(&f.radix, 4 * 65536) == nullptr);
	EXPECT_EQ(__genradix_prealloc(&f.radix, 0, GFP_KERNEL), 0);

	genradix<u32> g;
	genradix_init(&g);
	ASSERT_EQ(genradix_prealloc(&g, 16385, GFP_KERNEL), 0);	// one object into page 1
	EXPECT_TRUE(genradix_ptr(&g, 16384) != nullptr);
	EXPECT_TRUE(genradix_ptr(&g, 2 * 16384) == nullptr);
	genradix_free(&g);
}

KTEST(genradix, iteration_skips_to_the_next_allocated_page)
{
	genradix<u64> g;
	genradix_init(&g);
	constexpr size_t per_page = 65536 / sizeof(u64);
	*genradix_ptr_alloc(&g, 3, GFP_KERNEL) = 33;
	*genradix_ptr_alloc(&g, 5 * per_page + 7, GFP_KERNEL) = 57;

	struct genradix_iter iter;
	u64 *p;
	size_t seen = 0, expect_pos = 0;
	genradix_for_each(&g, iter, p) {
		if (seen == per_page)
			expect_pos = 5 * per_page;	// pages 1 to 4 never existed
		if (!EXPECT_EQ(iter.pos, expect_pos))
			break;
		EXPECT_TRUE(p == genradix_ptr(&g, iter.pos));
		u64 want = iter.pos == 3 ? 33 : iter.pos == 5 * per_page + 7 ? 57 : 0;
		EXPECT_EQ(*p, want);
		seen++;
		expect_pos++;
	}
	EXPECT_EQ(seen, 2 * per_page);
	genradix_free(&g);
	EXPECT_TRUE(g.tree.root == nullptr);
}

namespace {

struct obj24 {
	u64 a, b, c;
};
static_assert(sizeof(obj24) == 24);

} // namespace

KTEST(genradix, odd_sized_objects_never_cross_a_page)
{
	genradix<obj24> g;
	genradix_init(&g);
	constexpr size_t per_page = 65536 / 24;	// 2,730, with a 16-byte tail
	obj24 *last = genradix_ptr_alloc(&g, per_page - 1, GFP_KERNEL);
	obj24 *next = genradix_ptr_alloc(&g, per_page, GFP_KERNEL);
	ASSERT_TRUE(last != nullptr && next != nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(last) % 65536, (per_page - 1) * 24);
	EXPECT_EQ(reinterpret_cast<unsigned long>(next) % 65536, 0u);

	struct genradix_iter iter;
	obj24 *p;
	size_t n = 0;
	genradix_for_each(&g, iter, p) {
		if (!EXPECT_TRUE(p == genradix_ptr(&g, iter.pos)))
			break;
		EXPECT_LE(reinterpret_cast<unsigned long>(p) % 65536 + 24, 65536u);
		n++;
	}
	EXPECT_EQ(n, 2 * per_page);
	genradix_free(&g);
}

KTEST(genradix, end_of_the_address_space)
{
	genradix<u64> g;
	genradix_init(&g);
	constexpr size_t per_page = 65536 / sizeof(u64);
	// The last u64 lies at offset 2^64 - 8; one more would wrap to 0.
	constexpr size_t last = (1UL << 61) - 1;
	u64 *p = genradix_ptr_alloc(&g, last, GFP_KERNEL);
	ASSERT_TRUE(p != nullptr);
	*p = 99;
	EXPECT_EQ(depth_of(&g.tree), 4u);
	EXPECT_TRUE(genradix_ptr_alloc(&g, last + 1, GFP_KERNEL) == nullptr);
	EXPECT_TRUE(genradix_ptr(&g, last - per_page) == nullptr);

	// Growing from empty started with page 0, which stays as child 0 of
	// every new root. Iteration finds it and the last page, then stops
	// instead of wrapping round to page 0.
	struct genradix_iter iter;
	u64 *q;
	size_t n = 0;
	genradix_for_each(&g, iter, q) {
		size_t want = n < per_page ? n : last - (2 * per_page - 1 - n);
		if (!EXPECT_EQ(iter.pos, want) || ++n > 2 * per_page)
			break;
	}
	EXPECT_EQ(n, 2 * per_page);
	EXPECT_EQ(iter.offset, ~0UL);
	EXPECT_EQ(*genradix_ptr(&g, last), 99u);
	genradix_free(&g);
}

namespace {

constexpr int race_slots = 64;

struct race {
	struct __genradix radix;
	size_t offset[race_slots];
	u64 *addr[race_slots];
	int published;	// slots whose address and value are final
	int stop;
	int failures;
};

/* Re-reads every published slot while the other CPU keeps growing the tree. */
void reader(void *arg)
{
	race *r = static_cast<race *>(arg);
	bool last_pass = false;
	while (!last_pass) {
		last_pass = smp_load_acquire(&r->stop);
		int n = smp_load_acquire(&r->published);
		for (int j = 0; j < n; j++) {
			u64 *p = static_cast<u64 *>(__genradix_ptr(&r->radix, r->offset[j]));
			if (!p || p != r->addr[j] || *p != static_cast<u64>(j + 1))
				__atomic_fetch_add(&r->failures, 1, __ATOMIC_RELAXED);
		}
	}
}

} // namespace

KTEST(genradix, readers_see_published_slots_while_the_tree_grows)
{
	if (!ktest_secondary_cpus()) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	static race r;
	memset(&r, 0, sizeof(r));
	// Offsets that climb through every depth, several to a leaf at first.
	for (int j = 0; j < race_slots; j++)
		r.offset[j] = (1UL << (16 + (j * 47) / race_slots)) + 8 * static_cast<size_t>(j);
	ASSERT_EQ(ktest_start_secondary(1, reader, &r), 0);
	for (int j = 0; j < race_slots; j++) {
		u64 *p = static_cast<u64 *>(__genradix_ptr_alloc(&r.radix, r.offset[j], GFP_KERNEL));
		if (!p)
			break;
		*p = static_cast<u64>(j + 1);
		r.addr[j] = p;
		smp_store_release(&r.published, j + 1);
	}
	smp_store_release(&r.stop, 1);
	EXPECT_TRUE(ktest_wait_secondary(1, 10000));
	EXPECT_EQ(r.published, race_slots);
	EXPECT_EQ(r.failures, 0);
	EXPECT_EQ(depth_of(&r.radix), 4u);
	__genradix_free(&r.radix);
}
