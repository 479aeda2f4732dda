/*
 * Top-level tables of user address spaces: 64 entries, 512 bytes, which
 * TTBR0 needs aligned to their size.
 */
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/init.h>
#include <tovek/memblock.h>

extern "C" void __init pgd_cache_init(void)
{
	// PENDING: the slab cache "pgd_cache" (512-byte objects aligned to 512
	// bytes, created with the panic-on-failure flag); pgd_alloc takes boot
	// memory until slab exists.
}

extern "C" pgd_t *pgd_alloc(struct mm_struct *mm)
{
	// PENDING: the "pgd_cache" slab cache. The interim kmalloc pool aligns
	// objects to 128 bytes only; boot memory can align a table to its size,
	// and comes zeroed.
	return static_cast<pgd_t *>(memblock_alloc(PGD_SIZE, PGD_SIZE));
}

extern "C" void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	memblock_free(__pa(pgd), PGD_SIZE);
}
