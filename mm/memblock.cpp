/*
 * Boot-time allocation.
 * PENDING: memblock regions (memory and reserved lists from the firmware's
 * memory map). Until then boot allocations come from a fixed pool inside
 * the image (large enough for a resized kernel log), and an allocation
 * that does not fit returns NULL as the real allocator does.
 */
#include <tovek/memblock.h>
#include <tovek/kernel.h>
#include <tovek/string.h>
#include <asm/memory.h>

namespace {
alignas(64) unsigned char boot_pool[32 * 1024 * 1024];
size_t boot_pool_used;
}

extern "C" void *memblock_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t, phys_addr_t, int)
{
	// Align the address, not the offset: the pool itself is only 64-byte aligned.
	uintptr_t base = reinterpret_cast<uintptr_t>(boot_pool);
	size_t start = ALIGN(base + boot_pool_used, static_cast<uintptr_t>(align ? align : 8)) - base;
	if (start + size > sizeof(boot_pool) || start + size < start)
		return nullptr;
	boot_pool_used = start + size;
	void *p = boot_pool + start;
	memset(p, 0, size);
	return p;
}

/*
 * PENDING: giving boot memory back to the regions. Until then only the
 * newest allocations can be taken back, newest first (a caller undoing
 * what it just allocated); anything else stays allocated, never reused.
 */
extern "C" int memblock_free(phys_addr_t base, phys_addr_t size)
{
	unsigned char *p = static_cast<unsigned char *>(__va_symbol(base));

	if (p >= boot_pool && p + size == boot_pool + boot_pool_used)
		boot_pool_used = static_cast<size_t>(p - boot_pool);
	return 0;
}
