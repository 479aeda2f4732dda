/*
 * Chained tables: a caller's first chunk that is large enough needs no
 * pool, larger tables continue in chunks of the smallest pool that holds
 * them, and freeing gives back exactly the pool chunks.
 */
#include "../sg_pool_internal.h"
#include <tovek/ktest.h>
#include <tovek/mm.h>
#include <tovek/page-flags.h>
#include <tovek/scatterlist.h>
#include <tovek/string.h>

KTEST(sg_pool, five_pools_with_their_names)
{
	static const struct { unsigned int size; const char *name; } want[] = {
		{ 8, "sgpool-8" }, { 16, "sgpool-16" }, { 32, "sgpool-32" }, { 64, "sgpool-64" }, { 128, "sgpool-128" },
	};
	static_assert(ARRAY_SIZE(want) == SG_MEMPOOL_NR);
	for (unsigned int i = 0; i < SG_MEMPOOL_NR; i++) {
		EXPECT_EQ(sg_pools[i].size, want[i].size);
		EXPECT_STREQ(sg_pools[i].name, want[i].name);
		EXPECT_TRUE(sg_pools[i].slab != nullptr);
		EXPECT_TRUE(sg_pools[i].pool != nullptr);
	}
}

static const struct {
	unsigned int nents, index;
} pool_index_cases[] = {
	{ 1, 0 }, { 8, 0 }, { 9, 1 }, { 16, 1 }, { 17, 2 }, { 32, 2 }, { 33, 3 }, { 64, 3 }, { 65, 4 }, { 128, 4 },
};

KTEST_TABLE(sg_pool, smallest_pool_that_holds_the_chunk, pool_index_cases, c)
{
	EXPECT_EQ(sg_pool_index(c.nents), c.index);
}

/*
 * Data entries per chunk, in order; the first chunk is the caller's when
 * it holds a link or everything (more than one entry).
 */
static const struct {
	const char *what;
	unsigned int nents, first_chunk;
	unsigned int data[4];
} chained_cases[] = {
	{ "200 after an 8-entry chunk", 200, 8, { 7, 127, 66 } },
	{ "100 in a 128-entry chunk", 100, 128, { 100 } },
	{ "8 in an 8-entry chunk", 8, 8, { 8 } },
	{ "no caller chunk", 129, 0, { 127, 2 } },
	{ "one entry in a one-entry chunk", 1, 1, { 1 } },
	{ "a one-entry chunk holds no link", 2, 1, { 2 } },
};

KTEST_TABLE(sg_pool, chained_tables_fill_the_caller_chunk_then_pools, chained_cases, c)
{
	static struct scatterlist first[128];
	struct sg_table table = {};
	table.sgl = c.first_chunk ? first : nullptr;

	ASSERT_EQ(sg_alloc_table_chained(&table, static_cast<int>(c.nents), c.first_chunk ? first : nullptr,
					 c.first_chunk), 0);
	EXPECT_EQ(table.nents, c.nents);
	EXPECT_EQ(table.orig_nents, c.nents);
	EXPECT_EQ(sg_nents(table.sgl), static_cast<int>(c.nents));

	bool caller_chunk = c.first_chunk > 1 || (c.first_chunk == 1 && c.nents == 1);
	struct scatterlist *chunk = table.sgl;
	unsigned int left = c.nents;
	for (unsigned int i = 0; i < ARRAY_SIZE(c.data) && c.data[i]; i++) {
		unsigned int data = c.data[i];
		ASSERT_TRUE(chunk != nullptr);
		if (i == 0 && caller_chunk) {
			EXPECT_TRUE(chunk == first);
		} else {
			// A pool chunk, from the cache of the smallest pool that holds it.
			unsigned int allocated = left > data ? data + 1 : data;
			struct page *page = compound_head(virt_to_page(chunk));
			EXPECT_TRUE(PageSlab(page) && page->slab_cache == sg_pools[sg_pool_index(allocated)].slab);
		}
		left -= data;
		if (left) {
			EXPECT_TRUE(sg_is_chain(&chunk[data]));
			chunk = sg_chain_ptr(&chunk[data]);
		} else {
			EXPECT_TRUE(sg_is_last(&chunk[data - 1]));
		}
	}
	EXPECT_EQ(left, 0u);

	// A pool chunk given to the wrong pool would be freed into the wrong cache.
	sg_free_table_chained(&table, c.first_chunk);
	EXPECT_TRUE(table.sgl == (c.nents <= c.first_chunk ? first : nullptr));
}
