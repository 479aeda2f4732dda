/*
 * Backing the virtual memory map: the page descriptors of a range of
 * frames are mapped with 64 KB pages in the kernel's own tables, from the
 * boot buffer and memblock at boot and from the page allocator later.
 */
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/memblock.h>
#include <tovek/pfn.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <asm/fixmap.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <uapi/tovek/errno.h>

extern "C" void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align, unsigned long goal)
{
	return memblock_alloc_try_nid_raw(size, align, goal, MEMBLOCK_ALLOC_ACCESSIBLE, node);
}

extern "C" void *vmemmap_alloc_block(unsigned long size, int node)
{
	if (page_allocator_has_memory()) {
		static bool warned;
		constexpr gfp_t gfp_mask = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;
		unsigned int order = get_order(size);
		struct page *page = alloc_pages_node(node == NUMA_NO_NODE ? numa_node_id() : node, gfp_mask, order);

		if (page)
			return page_address(page);
		if (!warned) {
			warn_alloc(gfp_mask & ~__GFP_NOWARN, nullptr, "vmemmap alloc failure: order:%u", order);
			warned = true;
		}
		return nullptr;
	}
	return __earlyonly_bootmem_alloc(node, size, size, linear_map_phys_base());
}

extern "C" void *vmemmap_alloc_block_zero(unsigned long size, int node)
{
	void *p = vmemmap_alloc_block(size, node);

	if (p)
		memset(p, 0, size);
	return p;
}

extern "C" void *vmemmap_alloc_block_buf(unsigned long size, int node)
{
	void *ptr = sparse_buffer_alloc(size);

	if (!ptr)
		ptr = vmemmap_alloc_block(size, node);
	return ptr;
}

extern "C" void vmemmap_verify(pte_t *pte, int node, unsigned long start, unsigned long end)
{
	unsigned long pfn = pte_pfn(READ_ONCE(*pte));
	int actual_node = early_pfn_to_nid(pfn);

	if (node_distance(actual_node, node) > LOCAL_DISTANCE)
		pr_warn("[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}

/* A zeroed table page for the level below, or 0. */
static phys_addr_t vmemmap_table(int node)
{
	void *p = vmemmap_alloc_block_zero(PAGE_SIZE, node);

	if (!p)
		return 0;
	// The walker must see the zeroes before the entry that links the table.
	dsb(ishst);
	return __pa(p);
}

extern "C" int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node)
{
	// Descriptors of a subsection need not start a page: step from the page holding them.
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE) {
		pgd_t *pgdp = pgd_offset_k(addr);
		if (pgd_none(READ_ONCE(*pgdp))) {
			phys_addr_t table = vmemmap_table(node);
			if (!table)
				return -ENOMEM;
			set_pgd(pgdp, phys_to_pte(table) | PMD_TYPE_TABLE);
		}
		BUG_ON(!pgd_table(READ_ONCE(*pgdp)));

		pmd_t *pmdp = pmd_offset(pgdp, addr);
		if (pmd_none(READ_ONCE(*pmdp))) {
			phys_addr_t table = vmemmap_table(node);
			if (!table)
				return -ENOMEM;
			WRITE_ONCE(*pmdp, phys_to_pte(table) | PMD_TYPE_TABLE);
			dsb(ishst);
			isb();
		}
		BUG_ON(!pmd_table(READ_ONCE(*pmdp)));

		pte_t *ptep = pte_offset_kernel(pmdp, addr);
		if (pte_none(READ_ONCE(*ptep))) {
			void *p = vmemmap_alloc_block_buf(PAGE_SIZE, node);
			if (!p)
				return -ENOMEM;
			// set_pte gives a valid kernel entry the barriers the walker needs.
			set_pte(ptep, pfn_pte(PFN_DOWN(__pa(p)), prot_kernel(PROT_NORMAL)));
		}
		vmemmap_verify(ptep, node, addr, addr + PAGE_SIZE);
	}
	return 0;
}

extern "C" struct page *__populate_section_memmap(unsigned long pfn, unsigned long nr_pages, int nid,
						  struct vmem_altmap *altmap)
{
	unsigned long start_pfn = ALIGN_DOWN(pfn, PAGES_PER_SUBSECTION);
	unsigned long end_pfn = ALIGN(pfn + nr_pages, PAGES_PER_SUBSECTION);
	unsigned long start = reinterpret_cast<unsigned long>(pfn_to_page(start_pfn));
	unsigned long end = reinterpret_cast<unsigned long>(pfn_to_page(end_pfn));

	if (vmemmap_populate(start, end, nid, altmap))
		return nullptr;
	return pfn_to_page(start_pfn);
}
