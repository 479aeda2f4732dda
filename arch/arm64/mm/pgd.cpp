/*
 * Top-level tables of user address spaces: 64 entries, 512 bytes, which
 * TTBR0 needs aligned to their size.
 */
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/gfp.h>
#include <tovek/init.h>
#include <tovek/slab.h>

static struct kmem_cache *pgd_cache;

static constexpr unsigned int pgd_table_size = 512;
static_assert(PTRS_PER_PGD * sizeof(pgd_t) == pgd_table_size, "a table is 64 entries of 8 bytes");

extern "C" void __init pgd_cache_init(void)
{
	pgd_cache = kmem_cache_create("pgd_cache", pgd_table_size, pgd_table_size, SLAB_PANIC_ON_ERROR, nullptr);
}

extern "C" pgd_t *pgd_alloc(struct mm_struct *mm)
{
	return static_cast<pgd_t *>(kmem_cache_zalloc(pgd_cache, GFP_KERNEL));
}

extern "C" void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	kmem_cache_free(pgd_cache, pgd);
}
