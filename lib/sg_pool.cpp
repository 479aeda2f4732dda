/*
 * Chained scatterlist tables for I/O paths that must not fail: chunks of up
 * to 128 entries come from per-size pools that keep two chunks in reserve,
 * after an optional first chunk the caller provides (often inside its own
 * request structure, so that short lists need no allocation at all).
 */
#include "sg_pool_internal.h"
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/printk.h>
#include <tovek/scatterlist.h>
#include <tovek/slab.h>
#include <uapi/tovek/errno.h>

struct sg_pool sg_pools[SG_MEMPOOL_NR] = {
	{ 8, "sgpool-8", nullptr, nullptr },
	{ 16, "sgpool-16", nullptr, nullptr },
	{ 32, "sgpool-32", nullptr, nullptr },
	{ 64, "sgpool-64", nullptr, nullptr },
	{ SG_CHUNK_SIZE, "sgpool-128", nullptr, nullptr },
};

unsigned int sg_pool_index(unsigned int nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	if (nents <= 8)
		return 0;
	// ceil(log2(nents)) - 3: 9 to 16 entries use the 16-entry pool, and so on.
	return fls(nents - 1) - 3;
}

static struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	return static_cast<struct scatterlist *>(mempool_alloc(sg_pools[sg_pool_index(nents)].pool, gfp_mask));
}

static void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

extern "C" {

void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk)
{
	// Only the caller's chunk was used.
	if (table->orig_nents <= nents_first_chunk)
		return;
	// A one-entry chunk cannot hold data and a link: it was not used.
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	__sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->orig_nents);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk)
{
	BUG_ON(nents <= 0);
	unsigned int n = static_cast<unsigned int>(nents);

	if (first_chunk && nents_first_chunk && n <= nents_first_chunk) {
		table->nents = table->orig_nents = n;
		sg_init_table(table->sgl, n);
		return 0;
	}
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}
	// The pools' reserve, not sleep, is what lets the request go on.
	int ret = __sg_alloc_table(table, n, SG_CHUNK_SIZE, first_chunk, nents_first_chunk, GFP_ATOMIC,
				   sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, nents_first_chunk);
	return ret;
}

} // extern "C"

/* Destroys every pool and cache there is (also those of a half-done start). */
static void sg_pool_exit(void)
{
	for (auto &sgp : sg_pools) {
		mempool_destroy(sgp.pool);
		kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
}

static int __init sg_pool_init(void)
{
	for (auto &sgp : sg_pools) {
		sgp.slab = kmem_cache_create(sgp.name, sgp.size * static_cast<unsigned int>(sizeof(struct scatterlist)),
					     0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp.slab) {
			pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
			goto cleanup;
		}
		sgp.pool = mempool_create(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab, sgp.slab);
		if (!sgp.pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
			goto cleanup;
		}
	}
	return 0;

cleanup:
	sg_pool_exit();
	return -ENOMEM;
}
device_initcall(sg_pool_init);
