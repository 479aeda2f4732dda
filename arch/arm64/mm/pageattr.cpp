/*
 * Changing the permissions of kernel mappings after they are made: whole
 * vmalloc areas (module text, BPF images) and single pages of the linear
 * map taken out of it and put back.
 */
#include <asm/set_memory.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <tovek/bug.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>

namespace {

struct page_change_data {
	u64 set_mask;
	u64 clear_mask;
};

int change_page_range(pte_t *ptep, unsigned long, void *data)
{
	const auto *cdata = static_cast<const page_change_data *>(data);
	pte_t pte = READ_ONCE(*ptep);

	pte &= ~cdata->clear_mask;
	pte |= cdata->set_mask;
	set_pte(ptep, pte);
	return 0;
}

// The end of what the area maps: its guard page is never mapped, so a
// change must not write into that entry either.
unsigned long area_mapped_end(const struct vm_struct *area)
{
	unsigned long end = reinterpret_cast<unsigned long>(area->addr) + area->size;

	return (area->flags & VM_AREA_NO_GUARD) ? end : end - PAGE_SIZE;
}

int change_linear_page(struct page *page, u64 set, u64 clear)
{
	page_change_data data = { set, clear };

	return apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(page_address(page)),
				   PAGE_SIZE, change_page_range, &data);
}

} // namespace

extern "C" int __change_memory_common(unsigned long start, unsigned long size, u64 set, u64 clear)
{
	page_change_data data = { set, clear };
	int ret = apply_to_page_range(&init_mm, start, size, change_page_range, &data);

	tlb_flush_kernel_range(start, start + size);
	return ret;
}

extern "C" int change_memory_common(unsigned long addr, int numpages, u64 set, u64 clear)
{
	unsigned long start = addr;

	if (WARN_ON_ONCE(start & ~PAGE_MASK))
		start &= PAGE_MASK;

	// A negative count names no range; turned unsigned it would be a
	// huge one.
	if (numpages < 0)
		return -EINVAL;
	unsigned long size = PAGE_SIZE * static_cast<unsigned long>(numpages);
	unsigned long end = start + size;

	// Only whole vmalloc areas are changed: they are mapped with 64 KB
	// pages, so no block mapping ever needs splitting.
	struct vm_struct *area = find_vm_area(reinterpret_cast<const void *>(start));
	if (!area || end < start || end > area_mapped_end(area) || !(area->flags & VM_AREA_VMALLOC))
		return -EINVAL;

	if (!numpages)
		return 0;

	// With the linear map in pages, its aliases of the area's pages
	// follow a change of write permission, so the memory cannot be
	// written through the back door.
	if (rodata_full && (set == PTE_RDONLY || clear == PTE_RDONLY)) {
		for (unsigned int i = 0; i < area->nr_pages; i++)
			__change_memory_common(reinterpret_cast<unsigned long>(page_address(area->pages[i])),
					       PAGE_SIZE, set, clear);
	}

	// Lazily unmapped aliases may still map these pages with the old
	// permissions.
	vm_unmap_aliases();

	return __change_memory_common(start, size, set, clear);
}

extern "C" int set_memory_ro(unsigned long addr, int numpages)
{
	return change_memory_common(addr, numpages, PTE_RDONLY, PTE_WRITE);
}

extern "C" int set_memory_rw(unsigned long addr, int numpages)
{
	return change_memory_common(addr, numpages, PTE_WRITE, PTE_RDONLY);
}

extern "C" int set_memory_nx(unsigned long addr, int numpages)
{
	return change_memory_common(addr, numpages, PTE_PXN, 0);
}

extern "C" int set_memory_x(unsigned long addr, int numpages)
{
	return change_memory_common(addr, numpages, 0, PTE_PXN);
}

extern "C" int set_memory_valid(unsigned long addr, int numpages, int enable)
{
	if (numpages < 0)
		return -EINVAL;

	unsigned long size = PAGE_SIZE * static_cast<unsigned long>(numpages);
	if (enable)
		return __change_memory_common(addr, size, PTE_VALID, 0);
	return __change_memory_common(addr, size, 0, PTE_VALID);
}

// The linear map has single pages to take out only when it is not made
// of blocks.
extern "C" int set_direct_map_invalid_noflush(struct page *page)
{
	if (!rodata_full)
		return 0;
	return change_linear_page(page, 0, PTE_VALID);
}

extern "C" int set_direct_map_default_noflush(struct page *page)
{
	if (!rodata_full)
		return 0;
	return change_linear_page(page, PTE_VALID | PTE_WRITE, PTE_RDONLY);
}

extern "C" bool kernel_page_present(struct page *page)
{
	if (!rodata_full)
		return true;

	unsigned long addr = reinterpret_cast<unsigned long>(page_address(page));
	pgd_t *pgdp = pgd_offset_k(addr);
	if (!pgd_table(READ_ONCE(*pgdp)))
		return false;

	pmd_t *pmdp = pmd_offset(pgdp, addr);
	pmd_t pmd = READ_ONCE(*pmdp);
	if (pmd_none(pmd))
		return false;
	if (!pmd_table(pmd))
		return pte_valid(pmd);

	return pte_valid(READ_ONCE(*pte_offset_kernel(pmdp, addr)));
}
