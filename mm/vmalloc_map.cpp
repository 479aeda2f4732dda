/*
 * vmalloc and vmap: filling and clearing the kernel's page tables for an
 * area, memory built from single pages taken anywhere, mappings of pages a
 * caller owns, and their release (the addresses go to the lazy purge; the
 * pages are freed at once, because no valid entry maps them any more).
 * PENDING(vma): remap_vmalloc_range and remap_vmalloc_range_partial (user
 * address spaces: there are no VMAs to insert pages into yet).
 */
#include <tovek/vmalloc.h>
#include <tovek/workqueue.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/gfp.h>
#include <tovek/llist.h>
#include <tovek/mm.h>
#include <tovek/percpu.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <uapi/tovek/errno.h>
#include "internal.h"

static int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, u64 prot,
			  struct page **pages, int *nr)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		struct page *page = pages[*nr];
		if (WARN_ON(!pte_none(READ_ONCE(*pte))))
			return -EBUSY;
		if (WARN_ON(!page))
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(page), prot));
		(*nr)++;
	}
	return 0;
}

extern "C" int map_kernel_range_noflush(unsigned long addr, unsigned long size, u64 prot,
					struct page **pages)
{
	BUG_ON(!size);
	unsigned long end = addr + size;
	int nr = 0;
	pgd_t *pgd = pgd_offset_k(addr);
	for (unsigned long next; addr < end; addr = next, pgd++) {
		next = pgd_addr_end(addr, end);
		pmd_t *pmd = pmd_alloc_kernel(pgd, addr);
		if (!pmd)
			return -ENOMEM;
		for (unsigned long pnext; addr < next; addr = pnext, pmd++) {
			pnext = pmd_addr_end(addr, next);
			int err = vmap_pte_range(pmd, addr, pnext, prot, pages, &nr);
			if (err)
				return err == -EBUSY ? -ENOMEM : err;
		}
	}
	return 0;
}

extern "C" int map_kernel_range(unsigned long addr, unsigned long size, u64 prot,
				struct page **pages)
{
	// No cache maintenance is needed after mapping on this architecture.
	return map_kernel_range_noflush(addr, size, prot, pages);
}

static void unmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	pte_t *pte = pte_offset_kernel(pmd, addr);
	for (; addr < end; addr += PAGE_SIZE, pte++) {
		pte_t old = xchg_relaxed(pte, 0UL);
		WARN_ON(!pte_none(old) && !pte_present(old));
	}
}

static void unmap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end)
{
	pmd_t *pmd = pmd_offset(pud, addr);
	for (unsigned long next; addr < end; addr = next, pmd++) {
		next = pmd_addr_end(addr, end);
		pmd_t entry = READ_ONCE(*pmd);
		if (pmd_none(entry))
			continue;
		if (pmd_sect(entry)) {
			pmd_clear_huge(pmd);
			continue;
		}
		if (!pmd_table(entry)) {
			pmd_clear_bad(pmd);
			continue;
		}
		unmap_pte_range(pmd, addr, next);
		cond_resched();
	}
}

extern "C" void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
	BUG_ON(!size);
	unsigned long end = addr + size;
	pgd_t *pgd = pgd_offset_k(addr);
	for (unsigned long next; addr < end; addr = next, pgd++) {
		next = pgd_addr_end(addr, end);
		pgd_t entry = READ_ONCE(*pgd);
		if (pgd_none(entry))
			continue;
		if (!pgd_table(entry)) {
			// The top level never holds blocks with this granule.
			pud_clear_bad(pgd);
			continue;
		}
		unmap_pmd_range(pgd, addr, next);
	}
}

extern "C" void unmap_kernel_range(unsigned long addr, unsigned long size)
{
	unmap_kernel_range_noflush(addr, size);
	tlb_flush_kernel_range(addr, addr + size);
}

extern "C" void vmalloc_sync_mappings(void)
{
	// Every CPU shares the kernel's top-level table: nothing to copy.
}

extern "C" void vmalloc_sync_unmappings(void)
{
}

static void vmalloc_fail_report(gfp_t gfp_mask, const char *fmt, unsigned long a, unsigned long b)
{
	warn_alloc(gfp_mask, nullptr, fmt, a, b);
}

/* Frees the pages and the page array of an area vmalloc (or an owning vmap) filled. */
static void free_area_pages(struct vm_struct *area)
{
	for (unsigned int i = 0; i < area->nr_pages; i++) {
		BUG_ON(!area->pages[i]);
		__free_pages(area->pages[i], 0);
		cond_resched();
	}
	if (area->flags & VM_AREA_VMALLOC)
		vmalloc_nr_pages_add(-static_cast<long>(area->nr_pages));
	kvfree(area->pages);
}

static void __vunmap(const void *addr, bool deallocate_pages)
{
	if (!addr)
		return;
	if (WARN(!IS_ALIGNED(reinterpret_cast<unsigned long>(addr), PAGE_SIZE),
		 "Trying to vfree() bad address (%p)\n", addr))
		return;
	struct vm_struct *area = remove_vm_area(addr);
	if (!area) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (area->flags & VM_AREA_RESET_PERMS) {
		// PENDING(module): direct-map permission changes (set_direct_map_*); until
		// they exist no page of an area has an altered direct-map entry, so
		// flushing the lazily freed areas is all there is to do.
		vm_unmap_aliases();
	}
	if (deallocate_pages && area->pages)
		free_area_pages(area);
	kfree(area);
}

/*
 * Frees waiting in interrupt context, one list per CPU; the link lives in
 * the first bytes of the memory being freed.
 */
struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

extern "C" void free_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	// Each entry's link is read before the memory holding it is freed.
	struct llist_node *t = llist_del_all(&p->list);
	for (struct llist_node *next; t; t = next) {
		next = t->next;
		__vunmap(t, true);
	}
}

void vmalloc_init_deferred_free(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, free_work);
	}
}

static void __vfree_deferred(const void *addr)
{
	struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
	// Only the push that found the list empty queues the work.
	if (llist_add(static_cast<struct llist_node *>(const_cast<void *>(addr)), &p->list))
		schedule_work(&p->wq);
}

extern "C" void vfree_atomic(const void *addr)
{
	BUG_ON(in_nmi());
	if (!addr)
		return;
	__vfree_deferred(addr);
}

extern "C" void vfree(const void *addr)
{
	BUG_ON(in_nmi());
	if (in_interrupt()) {
		if (addr)
			__vfree_deferred(addr);
		return;
	}
	if (!addr)
		return;
	__vunmap(addr, true);
}

extern "C" void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	cond_resched();
	if (addr)
		__vunmap(addr, false);
}

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags, u64 prot)
{
	cond_resched();
	if (WARN_ON_ONCE(flags & VM_AREA_NO_GUARD))
		flags &= ~VM_AREA_NO_GUARD;
	if (count > totalram_pages())
		return nullptr;
	struct vm_struct *area = get_vm_area_caller(static_cast<unsigned long>(count) << PAGE_SHIFT,
						    flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long addr = reinterpret_cast<unsigned long>(area->addr);
	if (map_kernel_range(addr, static_cast<unsigned long>(count) << PAGE_SHIFT, prot | PTE_PXN,
			     pages) < 0) {
		vunmap(area->addr);
		return nullptr;
	}
	if (flags & VM_AREA_OWN_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

static int alloc_vm_area_pte(pte_t *pte, unsigned long addr, void *data)
{
	auto **cursor = static_cast<u64 ***>(data);
	if (*cursor) {
		**cursor = pte;
		(*cursor)++;
	}
	return 0;
}

extern "C" struct vm_struct *alloc_vm_area(size_t size, u64 **ptes)
{
	struct vm_struct *area = get_vm_area_caller(size, VM_AREA_IOREMAP, __builtin_return_address(0));
	if (!area)
		return nullptr;
	u64 **cursor = ptes;
	if (apply_to_page_range(&init_mm, reinterpret_cast<unsigned long>(area->addr), size,
				alloc_vm_area_pte, &cursor)) {
		free_vm_area(area);
		return nullptr;
	}
	return area;
}

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, u64 prot, int node)
{
	unsigned int nr_pages = static_cast<unsigned int>(get_vm_area_size(area) >> PAGE_SHIFT);
	gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_SUBSET) | __GFP_ZERO;
	gfp_t page_gfp = gfp_mask | __GFP_NOWARN;
	if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
		page_gfp |= __GFP_HIGHMEM;
	unsigned long array_size = static_cast<unsigned long>(nr_pages) * sizeof(struct page *);

	struct page **pages;
	// A large array comes from vmalloc itself, so no large contiguous block is ever needed.
	if (array_size > PAGE_SIZE)
		pages = static_cast<struct page **>(__vmalloc_node_range(
			array_size, 1, VMALLOC_START, VMALLOC_END, nested_gfp, KERNEL_RW_PROT, 0, node,
			area->caller));
	else
		pages = static_cast<struct page **>(__kmalloc_node(array_size, nested_gfp, node));
	if (!pages) {
		remove_vm_area(area->addr);
		kfree(area);
		return nullptr;
	}
	area->pages = pages;
	area->nr_pages = nr_pages;

	for (unsigned int i = 0; i < area->nr_pages; i++) {
		struct page *page = node == NUMA_NO_NODE ? alloc_pages(page_gfp, 0)
							  : __alloc_pages_nodemask(page_gfp, 0, node, nullptr);
		if (!page) {
			area->nr_pages = i;
			vmalloc_nr_pages_add(i);
			goto fail;
		}
		area->pages[i] = page;
		if (gfp_mask & __GFP_DIRECT_RECLAIM)
			cond_resched();
	}
	vmalloc_nr_pages_add(area->nr_pages);
	if (map_kernel_range(reinterpret_cast<unsigned long>(area->addr), get_vm_area_size(area), prot,
			     pages) < 0)
		goto fail;
	return area->addr;

fail:
	vmalloc_fail_report(gfp_mask, "vmalloc: allocation failure, allocated %ld of %ld bytes",
			    static_cast<unsigned long>(area->nr_pages) << PAGE_SHIFT, area->size);
	__vunmap(area->addr, true);
	return nullptr;
}

extern "C" void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
				      unsigned long end, gfp_t gfp_mask, u64 prot,
				      unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	struct vm_struct *area = nullptr;
	size = size > ~0UL - PAGE_SIZE ? 0 : PAGE_ALIGN(size);
	if (size && (size >> PAGE_SHIFT) <= totalram_pages())
		area = __get_vm_area_node(real_size, align, VM_AREA_VMALLOC | VM_AREA_UNINIT | vm_flags,
					  start, end, node, gfp_mask, caller);
	if (!area) {
		warn_alloc(gfp_mask, nullptr, "vmalloc: allocation failure: %lu bytes", real_size);
		return nullptr;
	}
	void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
	if (!addr)
		return nullptr;
	// The report counts the pages per node only once the area is complete.
	smp_wmb();
	area->flags &= ~VM_AREA_UNINIT;
	return addr;
}

static void *vmalloc_with(unsigned long size, unsigned long align, gfp_t gfp, int node,
			  unsigned long vm_flags, const void *caller)
{
	return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp, KERNEL_RW_PROT,
				    vm_flags, node, caller);
}

/* Marks a finished area as one user space may map. */
static void *mark_user(void *ret)
{
	if (ret) {
		struct vmap_area *va = find_vmap_area(reinterpret_cast<unsigned long>(ret));
		va->vm->flags |= VM_AREA_USER;
	}
	return ret;
}

#define CALLER __builtin_return_address(0)

extern "C" void *vmalloc(unsigned long size)
{
	return vmalloc_with(size, 1, GFP_KERNEL, NUMA_NO_NODE, 0, CALLER);
}

extern "C" void *vzalloc(unsigned long size)
{
	return vmalloc_with(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, 0, CALLER);
}

extern "C" void *vmalloc_node(unsigned long size, int node)
{
	return vmalloc_with(size, 1, GFP_KERNEL, node, 0, CALLER);
}

extern "C" void *vzalloc_node(unsigned long size, int node)
{
	return vmalloc_with(size, 1, GFP_KERNEL | __GFP_ZERO, node, 0, CALLER);
}

extern "C" void *vmalloc_32(unsigned long size)
{
	return vmalloc_with(size, 1, GFP_KERNEL | GFP_DMA32, NUMA_NO_NODE, 0, CALLER);
}

extern "C" void *vmalloc_32_user(unsigned long size)
{
	return mark_user(vmalloc_with(size, 1, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, NUMA_NO_NODE, 0,
				      CALLER));
}

extern "C" void *vmalloc_user(unsigned long size)
{
	return mark_user(vmalloc_with(size, PAGE_SIZE, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, 0, CALLER));
}

extern "C" void *vmalloc_user_node_flags(unsigned long size, int node, gfp_t flags)
{
	return vmalloc_with(size, PAGE_SIZE, flags | __GFP_ZERO, node, VM_AREA_USER, CALLER);
}

extern "C" void *__vmalloc(unsigned long size, gfp_t gfp_mask, u64 prot)
{
	return __vmalloc_node_range(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0,
				    NUMA_NO_NODE, CALLER);
}

extern "C" void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags,
					     const void *caller)
{
	return vmalloc_with(size, 1, flags, node, 0, caller);
}

extern "C" struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = reinterpret_cast<unsigned long>(vmalloc_addr);
	pgd_t pgd = READ_ONCE(*pgd_offset_k(addr));
	if (WARN_ON_ONCE(!pgd_table(pgd)))
		return nullptr;
	pmd_t *pmdp = pmd_offset(pgd_offset_k(addr), addr);
	pmd_t pmd = READ_ONCE(*pmdp);
	if (WARN_ON_ONCE(!pmd_table(pmd)))
		return nullptr;
	pte_t pte = READ_ONCE(*pte_offset_kernel(pmdp, addr));
	return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
}

extern "C" unsigned long vmalloc_to_pfn(const void *addr)
{
	return page_to_pfn(vmalloc_to_page(addr));
}
