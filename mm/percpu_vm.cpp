/*
 * Per-CPU chunks in vmalloc space: areas at the first chunk's relative
 * offsets for every group at once, with pages allocated and mapped into
 * every CPU's unit only when an allocation needs them.
 */
#include "percpu_internal.h"
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/topology.h>
#include <tovek/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/tovek/errno.h>

/* Metadata before the slab allocator exists cannot be had: callers must wait for it. */
extern "C" void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
	if (size <= PAGE_SIZE)
		return __kmalloc(size, gfp | __GFP_ZERO);
	return __vmalloc(size, gfp | __GFP_ZERO, KERNEL_RW_PROT);
}

extern "C" void pcpu_mem_free(void *ptr)
{
	kvfree(ptr);
}

/* The summaries and free count of a new, empty chunk. */
static void pcpu_init_new_chunk(struct pcpu_chunk *chunk)
	__no_lock_check("the new chunk is on no slot list: nobody else can reach it")
{
	pcpu_init_md_blocks(chunk);
	chunk->free_bytes = chunk->nr_pages * static_cast<int>(PAGE_SIZE);
}

extern "C" struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	auto *chunk = static_cast<struct pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp));
	if (!chunk)
		return nullptr;
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = pcpu_unit_pages;
	int region_bits = pcpu_chunk_map_bits(chunk);
	chunk->alloc_map = static_cast<unsigned long *>(
		pcpu_mem_zalloc(BITS_TO_LONGS(region_bits) * sizeof(long), gfp));
	chunk->bound_map = static_cast<unsigned long *>(
		pcpu_mem_zalloc(BITS_TO_LONGS(region_bits + 1) * sizeof(long), gfp));
	chunk->md_blocks = static_cast<struct pcpu_block_md *>(
		pcpu_mem_zalloc(chunk->nr_pages * sizeof(struct pcpu_block_md), gfp));
	// PENDING(memcg): memory cgroups (the per-granule obj_cgroups array).
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks)
		goto fail;
	pcpu_init_new_chunk(chunk);

	{
		struct vm_struct **vms = pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes,
							   pcpu_nr_groups, pcpu_atom_size);
		if (!vms)
			goto fail;
		chunk->data = vms;
		chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
	}
	// PENDING(trace): tracing (percpu_create_chunk).
	return chunk;

fail:
	pcpu_mem_free(chunk->md_blocks);
	pcpu_mem_free(chunk->bound_map);
	pcpu_mem_free(chunk->alloc_map);
	pcpu_mem_free(chunk);
	return nullptr;
}

extern "C" void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	if (chunk->data)
		pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), pcpu_nr_groups);
	pcpu_mem_free(chunk->md_blocks);
	pcpu_mem_free(chunk->bound_map);
	pcpu_mem_free(chunk->alloc_map);
	pcpu_mem_free(chunk);
}

/* One slot per unit and page, kept from its first use. */
static struct page **pcpu_get_pages(void) __must_hold(pcpu_alloc_mutex)
{
	static struct page **pages;
	if (!pages)
		pages = static_cast<struct page **>(pcpu_mem_zalloc(
			sizeof(pages[0]) * pcpu_nr_units * pcpu_unit_pages, GFP_KERNEL));
	return pages;
}

static int pcpu_page_idx(unsigned int cpu, int page_idx)
{
	return pcpu_unit_map[cpu] * pcpu_unit_pages + page_idx;
}

static void pcpu_free_pages(struct page **pages, int page_start, int page_end)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		for (int i = page_start; i < page_end; i++) {
			struct page *page = pages[pcpu_page_idx(cpu, i)];
			if (page)
				__free_pages(page, 0);
			pages[pcpu_page_idx(cpu, i)] = nullptr;
		}
	}
}

extern "C" void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	tlb_flush_kernel_range(pcpu_chunk_addr(chunk, pcpu_low_unit_cpu, page_start),
			       pcpu_chunk_addr(chunk, pcpu_high_unit_cpu, page_end));
}

extern "C" int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	struct page **pages = pcpu_get_pages();
	if (!pages)
		return -ENOMEM;
	unsigned int nr = static_cast<unsigned int>(page_end - page_start);

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		for (int i = page_start; i < page_end; i++) {
			struct page *page = alloc_pages_node(cpu_to_node(static_cast<int>(cpu)),
							     gfp | __GFP_HIGHMEM, 0);
			if (!page) {
				pcpu_free_pages(pages, page_start, page_end);
				return -ENOMEM;
			}
			pages[pcpu_page_idx(cpu, i)] = page;
		}
	}

	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		int err = map_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
						   static_cast<unsigned long>(nr) << PAGE_SHIFT,
						   KERNEL_RW_PROT, &pages[pcpu_page_idx(cpu, page_start)]);
		if (err < 0) {
			for (unsigned int tcpu = 0; tcpu < cpu; tcpu++)
				if (cpu_possible(tcpu))
					unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, tcpu, page_start),
								   static_cast<unsigned long>(nr) << PAGE_SHIFT);
			// The failing CPU's range may be partly mapped too.
			unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
						   static_cast<unsigned long>(nr) << PAGE_SHIFT);
			pcpu_post_unmap_tlb_flush(chunk, page_start, page_end);
			pcpu_free_pages(pages, page_start, page_end);
			return -ENOMEM;
		}
		// A per-CPU address leads back to its chunk through the page.
		for (int i = page_start; i < page_end; i++)
			pages[pcpu_page_idx(cpu, i)]->index = reinterpret_cast<unsigned long>(chunk);
	}
	return 0;
}

extern "C" void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	struct page **pages = pcpu_get_pages();
	BUG_ON(!pages);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		for (int i = page_start; i < page_end; i++) {
			struct page *page = vmalloc_to_page(
				reinterpret_cast<void *>(pcpu_chunk_addr(chunk, cpu, i)));
			WARN_ON(!page);
			pages[pcpu_page_idx(cpu, i)] = page;
		}
		unmap_kernel_range_noflush(pcpu_chunk_addr(chunk, cpu, page_start),
					   static_cast<unsigned long>(page_end - page_start) << PAGE_SHIFT);
	}
	// No flush here: the reclaim flushes once per chunk, a destroyed
	// chunk's areas through the lazy purge.
	pcpu_free_pages(pages, page_start, page_end);
}

extern "C" phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long first_low = reinterpret_cast<unsigned long>(pcpu_base_addr) +
				  pcpu_unit_offsets[pcpu_low_unit_cpu];
	unsigned long first_high = reinterpret_cast<unsigned long>(pcpu_base_addr) +
				   pcpu_unit_offsets[pcpu_high_unit_cpu] + pcpu_unit_size;
	bool in_first_chunk = false;
	if (a >= first_low && a < first_high) {
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
			if (!cpu_possible(cpu))
				continue;
			unsigned long start = reinterpret_cast<unsigned long>(pcpu_base_addr) +
					      pcpu_unit_offsets[cpu];
			if (a >= start && a < start + pcpu_unit_size) {
				in_first_chunk = true;
				break;
			}
		}
	}
	if (in_first_chunk && !is_vmalloc_addr(addr))
		return __pa(addr);
	return page_to_phys(vmalloc_to_page(addr)) + (a & ~PAGE_MASK);
}
