/*
 * Top-level tables of user address spaces: 64 entries, 512 bytes, which
 * TTBR0 needs aligned to their size.
 */
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/gfp.h>
#include <tovek/init.h>

extern "C" void __init pgd_cache_init(void)
{
	// PENDING: the slab cache "pgd_cache" (512-byte objects aligned to 512
	// bytes, created with the panic-on-failure flag); pgd_alloc takes a
	// whole page until slab exists.
}

extern "C" pgd_t *pgd_alloc(struct mm_struct *mm)
{
	// PENDING: the "pgd_cache" slab cache. The interim kmalloc pool aligns
	// objects to 128 bytes only; a zeroed page is aligned far enough.
	return reinterpret_cast<pgd_t *>(get_zeroed_page(GFP_KERNEL));
}

extern "C" void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	free_page(reinterpret_cast<unsigned long>(pgd));
}
