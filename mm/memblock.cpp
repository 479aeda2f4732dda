/*
 * Boot-time allocation.
 * PENDING: memblock regions (memory and reserved lists from the firmware's
 * memory map). Until then boot allocations come from a fixed pool inside
 * the image, and running out stops the kernel as the real allocator would.
 */
#include <tovek/memblock.h>
#include <tovek/kernel.h>
#include <tovek/string.h>

namespace {
alignas(64) unsigned char boot_pool[256 * 1024];
size_t boot_pool_used;
}

extern "C" void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	// Align the address, not the offset: the pool itself is only 64-byte aligned.
	uintptr_t base = reinterpret_cast<uintptr_t>(boot_pool);
	size_t start = ALIGN(base + boot_pool_used, static_cast<uintptr_t>(align ? align : 8)) - base;
	if (start + size > sizeof(boot_pool) || start + size < start)
		panic("%s: Failed to allocate %llu bytes align=0x%llx\n", __func__,
		      static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
	boot_pool_used = start + size;
	void *p = boot_pool + start;
	memset(p, 0, size);
	return p;
}
