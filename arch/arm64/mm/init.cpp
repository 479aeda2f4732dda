/*
 * Boot memory set-up: which RAM the kernel uses and what in it is taken.
 *
 * PENDING: the linear map (paging_init). Until it exists the kernel can
 * write no RAM outside its own image, so boot allocations come from a
 * pool inside the image and all other RAM is marked no-map, which every
 * allocation skips and memblock_is_map_memory reports truthfully.
 * paging_init clears these marks when it maps the RAM.
 */
#include <asm/memory.h>
#include <asm/sections.h>
#include <tovek/init.h>
#include <tovek/memblock.h>
#include <tovek/of_fdt.h>

extern "C" {
phys_addr_t memstart_addr;

/*
 * Large enough for the unflattened tree, a resized kernel log and the
 * early copies of the command line.
 */
unsigned char boot_pool[BOOT_POOL_SIZE] __page_aligned_bss;
}

extern "C" void __init arm64_memblock_init(void)
{
	phys_addr_t pool_start = __pa_symbol(boot_pool);
	phys_addr_t pool_end = pool_start + sizeof(boot_pool);

	// PENDING: linear region sizing and memstart_addr, the memory limit
	// ("mem="), the initrd's linear-map checks and rounding, the DMA32
	// limit, the crash kernel and high_memory come with the page tables.
	// Until then initrd_start and initrd_end stay physical addresses.

	// The image, apart from the pool inside it.
	memblock_reserve(__pa_symbol(_text), pool_start - __pa_symbol(_text));
	memblock_reserve(pool_end, __pa_symbol(_end) - pool_end);

	if (initrd_start && initrd_end > initrd_start)
		memblock_reserve(initrd_start, initrd_end - initrd_start);

	// Before the no-map marks: regions placed here need no kernel address
	// and belong in RAM at large, not in the pool, and memory given back
	// by a refused region must end up marked as well.
	early_init_fdt_scan_reserved_mem();

	memblock_mark_nomap(0, pool_start);
	memblock_mark_nomap(pool_end, PHYS_ADDR_MAX - pool_end);
}
