/* Flexible arrays: geometry, parts allocated on demand, poisoning and shrinking. */
#include <tovek/errno.h>
#include <tovek/flex_array.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

/* An array freed with the case. */
struct fa_fixture {
	struct flex_array *fa;
	fa_fixture(int size, unsigned int total, gfp_t flags = GFP_KERNEL) : fa(flex_array_alloc(size, total, flags)) {}
	~fa_fixture()
	{
		if (fa)
			flex_array_free(fa);
	}
};

bool all_bytes(const void *p, int c, size_t n)
{
	const u8 *b = static_cast<const u8 *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i] != c)
			return false;
	return true;
}

size_t parts_allocated(const struct flex_array *fa)
{
	size_t n = 0;
	for (size_t i = 0; i < FLEX_ARRAY_NR_BASE_PTRS; i++)
		n += fa->parts[i] != nullptr;
	return n;
}

} // namespace

static const struct { int size; unsigned int total; bool ok; } alloc_cases[] = {
	{ 4, 16378, true },	// 65,512 bytes: fits in the base block
	{ 4, 16379, true },
	{ 4, 8189 * 16384, true },	// the capacity
	{ 4, 8189 * 16384 + 1, false },
	{ 65536, 8189, true },
	{ 65536, 8190, false },
	{ 0, 0, true },
	{ 0, 1, false },
	{ 65537, 0, false },	// no element fits a part
	{ -1, 0, false },
	{ 12, 1, true },
};

KTEST_TABLE(flex_array, alloc_checks_the_geometry, alloc_cases, c)
{
	fa_fixture f(c.size, c.total);
	EXPECT_EQ(f.fa != nullptr, c.ok);
	if (f.fa && c.size) {
		EXPECT_EQ(f.fa->elems_per_part, 65536 / c.size);
		// Parts come only with their elements (a small array's base is its data).
		if (static_cast<size_t>(c.size) * c.total > FLEX_ARRAY_BASE_BYTES_LEFT)
			EXPECT_EQ(parts_allocated(f.fa), 0u);
	}
}

KTEST(flex_array, small_array_lives_in_the_base_block)
{
	fa_fixture f(4, 16378);
	ASSERT_TRUE(f.fa != nullptr);
	// Every element is there at once, poisoned until written.
	u32 *last = static_cast<u32 *>(flex_array_get(f.fa, 16377));
	ASSERT_TRUE(last != nullptr);
	EXPECT_EQ(*last, 0x6c6c6c6cu);
	EXPECT_TRUE(reinterpret_cast<char *>(last) + 4 == reinterpret_cast<char *>(f.fa) + FLEX_ARRAY_BASE_SIZE);
	u32 v = 0x12345678;
	EXPECT_EQ(flex_array_put(f.fa, 16377, &v, GFP_KERNEL), 0);
	EXPECT_EQ(*last, v);
	EXPECT_EQ(flex_array_put(f.fa, 16378, &v, GFP_KERNEL), -ENOSPC);
	EXPECT_TRUE(flex_array_get(f.fa, 16378) == nullptr);
	EXPECT_EQ(flex_array_clear(f.fa, 16377), 0);
	EXPECT_EQ(*last, 0x6c6c6c6cu);
	EXPECT_EQ(flex_array_shrink(f.fa), 0);	// nothing to free in the base

	fa_fixture z(4, 100, GFP_KERNEL | __GFP_ZERO);
	ASSERT_TRUE(z.fa != nullptr);
	EXPECT_EQ(*static_cast<u32 *>(flex_array_get(z.fa, 99)), 0u);
}

KTEST(flex_array, elements_land_in_their_parts)
{
	// 12-byte elements: 5,461 per part, not a power of two.
	constexpr unsigned int per_part = 65536 / 12;
	constexpr unsigned int total = 3 * per_part + 10;
	fa_fixture f(12, total);
	ASSERT_TRUE(f.fa != nullptr);
	EXPECT_TRUE(flex_array_get(f.fa, 0) == nullptr);	// no part yet

	static const unsigned int where[] = { 0, per_part - 1, per_part, per_part + 1, 2 * per_part - 1, total - 1 };
	for (unsigned int nr : where) {
		u32 v[3] = { nr, ~nr, nr * 3 };
		ASSERT_EQ(flex_array_put(f.fa, nr, v, GFP_KERNEL), 0);
	}
	for (unsigned int nr : where) {
		const u32 *v = static_cast<const u32 *>(flex_array_get(f.fa, nr));
		ASSERT_TRUE(v != nullptr);
		EXPECT_EQ(v[0], nr);
		EXPECT_EQ(v[1], ~nr);
		EXPECT_EQ(v[2], nr * 3);
	}
	EXPECT_EQ(parts_allocated(f.fa), 3u);	// part 2 holds none of them
	EXPECT_TRUE(flex_array_get(f.fa, 2 * per_part) == nullptr);
	// A neighbour in an allocated part reads as poison.
	EXPECT_TRUE(all_bytes(flex_array_get(f.fa, per_part + 2), 0x6c, 12));

	// Every element's address follows from its number, through the reciprocal.
	ASSERT_EQ(flex_array_prealloc(f.fa, 0, total, GFP_KERNEL), 0);
	EXPECT_EQ(parts_allocated(f.fa), 4u);
	for (unsigned int nr = 0; nr < total; nr++) {
		char *expect = f.fa->parts[nr / per_part]->elements + (nr % per_part) * 12;
		if (!EXPECT_TRUE(flex_array_get(f.fa, nr) == expect))
			return;
	}
	EXPECT_EQ(flex_array_put(f.fa, total, where, GFP_KERNEL), -ENOSPC);
}

KTEST(flex_array, shrink_frees_only_poisoned_parts)
{
	fa_fixture f(4, 16379 * 2);
	ASSERT_TRUE(f.fa != nullptr);
	u32 v = 1;
	ASSERT_EQ(flex_array_put(f.fa, 20000, &v, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_shrink(f.fa), 0);
	EXPECT_TRUE(flex_array_get(f.fa, 20000) != nullptr);
	EXPECT_EQ(flex_array_clear(f.fa, 20000), 0);
	EXPECT_EQ(flex_array_shrink(f.fa), 1);
	EXPECT_TRUE(flex_array_get(f.fa, 20000) == nullptr);
	EXPECT_EQ(flex_array_clear(f.fa, 20000), -EINVAL);	// its part is gone
	EXPECT_EQ(flex_array_clear(f.fa, 16379 * 2), -ENOSPC);
	EXPECT_EQ(parts_allocated(f.fa), 0u);
}

KTEST(flex_array, get_ptr_reads_stored_pointers)
{
	fa_fixture f(sizeof(void *), 20000, GFP_KERNEL | __GFP_ZERO);
	ASSERT_TRUE(f.fa != nullptr);
	int target;
	void *p = &target;
	EXPECT_TRUE(flex_array_get_ptr(f.fa, 19000) == nullptr);	// part missing
	ASSERT_EQ(flex_array_put(f.fa, 19000, &p, GFP_KERNEL | __GFP_ZERO), 0);
	EXPECT_TRUE(flex_array_get_ptr(f.fa, 19000) == &target);
	EXPECT_TRUE(flex_array_get_ptr(f.fa, 19001) == nullptr);	// zeroed, not poisoned
	EXPECT_TRUE(flex_array_get_ptr(f.fa, 20000) == nullptr);
}

KTEST(flex_array, zero_sized_elements_store_nothing)
{
	fa_fixture f(0, 0);
	ASSERT_TRUE(f.fa != nullptr);
	u32 v = 5;
	EXPECT_EQ(flex_array_put(f.fa, 0, &v, GFP_KERNEL), 0);
	EXPECT_TRUE(flex_array_get(f.fa, 0) == nullptr);
	EXPECT_EQ(flex_array_prealloc(f.fa, 0, 0, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_shrink(f.fa), 0);
}

static const struct { unsigned int start, nr; int err; size_t parts; } prealloc_cases[] = {
	{ 0, 0, 0, 0 },
	{ 100, 0, 0, 0 },
	{ 40000, 0, -ENOSPC, 0 },	// start past the end
	{ 0, 40001, -ENOSPC, 0 },	// last element past the end
	{ 5, 0xffffffff, -ENOSPC, 0 },	// start + nr - 1 wraps to 3
	{ 16383, 2, 0, 2 },	// across a part boundary
	{ 0, 40000, 0, 3 },
	{ 39999, 1, 0, 1 },
};

KTEST_TABLE(flex_array, prealloc_covers_exactly_the_range, prealloc_cases, c)
{
	fa_fixture f(4, 40000);
	ASSERT_TRUE(f.fa != nullptr);
	EXPECT_EQ(flex_array_prealloc(f.fa, c.start, c.nr, GFP_KERNEL), c.err);
	EXPECT_EQ(parts_allocated(f.fa), c.parts);
	if (!c.err && c.nr) {
		EXPECT_TRUE(flex_array_get(f.fa, c.start) != nullptr);
		EXPECT_TRUE(flex_array_get(f.fa, c.start + c.nr - 1) != nullptr);
	}
}
