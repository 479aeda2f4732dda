/*
 * Kernel mappings of device memory.
 * PENDING: the kernel's page tables for I/O mappings (the vmalloc area and
 * ioremap_page_range). Until they exist no device can be mapped: ioremap
 * fails, and callers take their error paths instead of using an address
 * that reaches nothing.
 */
#include <asm/io.h>

void *ioremap(phys_addr_t phys_addr, size_t size)
{
	(void)phys_addr;
	(void)size;
	return nullptr;
}

void iounmap(volatile void *addr)
{
	// Nothing was ever mapped, so there is nothing to take down.
	(void)addr;
}
