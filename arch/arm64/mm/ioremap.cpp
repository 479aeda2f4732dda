/*
 * Kernel mappings of device memory in the vmalloc area. RAM is never
 * mapped this way: a second mapping with other attributes would break
 * the coherence of the linear map's.
 */
#include <asm/io.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/bug.h>
#include <tovek/vmalloc.h>

/*
 * A kernel return address without its pointer-authentication code: the
 * bits above the virtual-address size are all ones in a kernel address.
 */
static const void *strip_pac(const void *caller)
{
	unsigned long addr = reinterpret_cast<unsigned long>(caller);
	return reinterpret_cast<const void *>(addr | ~((1UL << VA_BITS) - 1));
}

static void *__ioremap_caller(phys_addr_t phys_addr, size_t size, u64 prot, const void *caller)
{
	phys_addr_t last_addr = phys_addr + size - 1;
	unsigned long offset = phys_addr & ~PAGE_MASK;

	if (!size || last_addr < phys_addr || (last_addr >> PHYS_MASK_SHIFT))
		return nullptr;
	phys_addr &= PAGE_MASK;
	size = PAGE_ALIGN(size + offset);

	if (WARN_ON(pfn_valid(phys_addr >> PAGE_SHIFT)))
		return nullptr;

	struct vm_struct *area = get_vm_area_caller(size, VM_AREA_IOREMAP, caller);
	if (!area)
		return nullptr;
	unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	area->phys_addr = phys_addr;

	if (ioremap_page_range(addr, addr + size, phys_addr, prot)) {
		vunmap(area->addr);
		return nullptr;
	}
	return reinterpret_cast<void *>(addr + offset);
}

extern "C" void *__ioremap(phys_addr_t phys_addr, size_t size, u64 prot)
{
	return __ioremap_caller(phys_addr, size, prot, strip_pac(__builtin_return_address(0)));
}

extern "C" void *ioremap_cache(phys_addr_t phys_addr, size_t size)
{
	// RAM is already mapped cacheable, in the linear map.
	if (pfn_valid(phys_addr >> PAGE_SHIFT))
		return __va(phys_addr);
	return __ioremap_caller(phys_addr, size, prot_kernel(PROT_NORMAL),
				strip_pac(__builtin_return_address(0)));
}

extern "C" void __iounmap(volatile void *io_addr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(io_addr) & PAGE_MASK;
	// Linear-map addresses from ioremap_cache were never mapped here.
	if (addr >= VMALLOC_START && addr < VMALLOC_END)
		vunmap(reinterpret_cast<void *>(addr));
}
