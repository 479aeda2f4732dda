/*
 * Boot memory set-up: which RAM the kernel uses and what in it is taken.
 */
#include <asm/memory.h>
#include <asm/sections.h>
#include <tovek/init.h>
#include <tovek/memblock.h>
#include <tovek/of_fdt.h>

extern "C" {
phys_addr_t memstart_addr;
}

// BEGIN interim boot pool
/*
 * PENDING: the linear map (paging_init). Until it exists the kernel can
 * write no RAM outside its own image, so boot allocations come from a
 * pool inside the image and all other RAM is marked no-map, which every
 * allocation skips and memblock_is_map_memory reports truthfully.
 */
extern "C" {
/*
 * Large enough for the unflattened tree, a resized kernel log and the
 * early copies of the command line.
 */
unsigned char boot_pool[BOOT_POOL_SIZE] __page_aligned_bss;
}

/* Last: regions placed before this need no kernel address. */
static void __init interim_boot_pool_setup(void)
{
	phys_addr_t pool_start = __pa_symbol(boot_pool);
	phys_addr_t pool_end = pool_start + sizeof(boot_pool);

	memblock_free(pool_start, sizeof(boot_pool));
	memblock_mark_nomap(0, pool_start);
	memblock_mark_nomap(pool_end, PHYS_ADDR_MAX - pool_end);
}
// END interim boot pool

extern "C" void __init arm64_memblock_init(void)
{
	// PENDING: linear region sizing and memstart_addr, the memory limit
	// ("mem="), the initrd's linear-map checks and rounding, the DMA32
	// limit, the crash kernel and high_memory come with the page tables.
	// Until then initrd_start and initrd_end stay physical addresses.

	memblock_reserve(__pa_symbol(_text), __pa_symbol(_end) - __pa_symbol(_text));

	if (initrd_start && initrd_end > initrd_start)
		memblock_reserve(initrd_start, initrd_end - initrd_start);

	early_init_fdt_scan_reserved_mem();

	interim_boot_pool_setup();
}
