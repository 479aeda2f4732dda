/*
 * Kernel virtual areas.
 *
 * PENDING: vmalloc proper (the vmap_area trees, lazy purging, vmalloc/vmap).
 * Until it exists every area, the kernel image's segments included, is one
 * vm_struct on the address-sorted list vmlist, searched from the start for
 * the lowest fit. Freeing unmaps and flushes at once, so a freed range may
 * be handed out again immediately.
 */
#include <tovek/vmalloc.h>
#include <tovek/mm.h>
#include <tovek/bug.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <asm/tlbflush.h>

extern "C" {
/* Address-sorted; it stays the list of all areas while nothing replaces it. */
struct vm_struct *vmlist;
}

/* Guards vmlist and every descriptor's place on it. */
static DEFINE_SPINLOCK(vmlist_lock);

/* Set once areas may be handed out; the early registrations must come before. */
static bool vmap_initialized;

/*
 * Set while remove_vm_area unmaps an area: it still holds its range, but
 * nobody else can find it, so no second remover gets the descriptor too.
 */
#define VM_AREA_DETACHED (1UL << 63)

static unsigned long area_start(const struct vm_struct *vm)
{
	return reinterpret_cast<unsigned long>(vm->addr);
}

static unsigned long area_end(const struct vm_struct *vm)
{
	return area_start(vm) + vm->size;
}

extern "C" void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	spin_guard g(&vmlist_lock);
	struct vm_struct **p = &vmlist;
	for (struct vm_struct *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
		if (area_start(tmp) >= area_start(vm)) {
			BUG_ON(area_start(tmp) < area_end(vm));
			break;
		}
		BUG_ON(area_end(tmp) > area_start(vm));
	}
	vm->next = *p;
	*p = vm;
}

extern "C" void vmalloc_init(void)
{
	// Nothing to build: the early areas already sit on the one list.
	vmap_initialized = true;
}

/* Device mappings are aligned by size, so that large ones can use blocks. */
static unsigned long ioremap_align(unsigned long size)
{
	unsigned int order = 64 - __builtin_clzl(size - 1);
	if (order < PAGE_SHIFT)
		order = PAGE_SHIFT;
	if (order > IOREMAP_ALIGN_MAX_ORDER)
		order = IOREMAP_ALIGN_MAX_ORDER;
	return 1UL << order;
}

/*
 * Links vm at the lowest align-aligned address in [start, end) where
 * vm->size bytes overlap no listed area. Caller holds vmlist_lock.
 */
static bool insert_lowest_fit(struct vm_struct *vm, unsigned long align, unsigned long start,
			      unsigned long end)
{
	unsigned long size = vm->size;
	unsigned long candidate = ALIGN(start, align);
	if (candidate < start)
		return false;
	struct vm_struct **p = &vmlist;
	for (struct vm_struct *tmp; (tmp = *p) != nullptr; p = &tmp->next) {
		if (area_end(tmp) <= candidate)
			continue;
		if (candidate + size < candidate || candidate + size > end)
			return false;
		if (candidate + size <= area_start(tmp))
			break;
		candidate = ALIGN(area_end(tmp), align);
		if (candidate < area_end(tmp))
			return false;
	}
	if (candidate + size < candidate || candidate + size > end)
		return false;
	vm->addr = reinterpret_cast<void *>(candidate);
	vm->next = *p;
	*p = vm;
	return true;
}

static struct vm_struct *get_vm_area_range(unsigned long size, unsigned long align,
					   unsigned long flags, unsigned long start,
					   unsigned long end, const void *caller)
{
	BUG_ON(in_interrupt());
	size = PAGE_ALIGN(size);
	if (!size)
		return nullptr;
	if (flags & VM_AREA_IOREMAP)
		align = ioremap_align(size);

	auto *area = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
	if (!area)
		return nullptr;
	if (!(flags & VM_AREA_NO_GUARD) && __builtin_add_overflow(size, PAGE_SIZE, &size)) {
		kfree(area);
		return nullptr;
	}
	area->size = size;
	area->flags = flags & ~VM_AREA_DETACHED;
	area->caller = caller;

	bool placed = false;
	{
		spin_guard g(&vmlist_lock);
		// PENDING: vmalloc proper (retrying after a purge, the purge notifiers).
		if (vmap_initialized)
			placed = insert_lowest_fit(area, align, start, end);
	}
	if (!placed) {
		if (vmap_initialized && printk_ratelimit())
			pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n",
				size);
		kfree(area);
		return nullptr;
	}
	return area;
}

extern "C" struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
						const void *caller)
{
	return get_vm_area_range(size, PAGE_SIZE, flags, VMALLOC_START, VMALLOC_END, caller);
}

/* The listed area containing addr, unless it is being removed. Caller holds vmlist_lock. */
static struct vm_struct **find_area_link(unsigned long addr)
{
	for (struct vm_struct **p = &vmlist; *p; p = &(*p)->next) {
		if (area_start(*p) > addr)
			break;
		if (addr < area_end(*p))
			return ((*p)->flags & VM_AREA_DETACHED) ? nullptr : p;
	}
	return nullptr;
}

extern "C" struct vm_struct *find_vm_area(const void *addr)
{
	spin_guard g(&vmlist_lock);
	struct vm_struct **p = find_area_link(reinterpret_cast<unsigned long>(addr));
	return p ? *p : nullptr;
}

extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
	struct vm_struct *vm;
	{
		spin_guard g(&vmlist_lock);
		struct vm_struct **p = find_area_link(reinterpret_cast<unsigned long>(addr));
		if (!p)
			return nullptr;
		vm = *p;
		vm->flags |= VM_AREA_DETACHED;
	}
	// Unmapped while still listed, so the range cannot be handed out and
	// mapped again before its old entries are gone. The guard page is
	// cleared too: nothing should map it, but nothing may outlive the area.
	unmap_kernel_range(area_start(vm), vm->size);
	spin_guard g(&vmlist_lock);
	for (struct vm_struct **p = &vmlist; *p; p = &(*p)->next) {
		if (*p == vm) {
			*p = vm->next;
			vm->next = nullptr;
			break;
		}
	}
	vm->flags &= ~VM_AREA_DETACHED;
	return vm;
}

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

extern "C" void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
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
	if (area->flags & VM_AREA_RESET_PERMS)
		vm_unmap_aliases();
	kfree(area);
}

extern "C" void vm_unmap_aliases(void)
{
	// Areas are unmapped and flushed when they are freed, and there are no
	// vmap blocks yet, so no stale alias can exist.
	// PENDING: vmalloc proper (lazily freed areas and vmap blocks to purge).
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
