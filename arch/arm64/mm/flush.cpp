/*
 * Instruction-cache coherency for pages that become executable, and
 * cache write-back for persistent memory.
 */
#include "flush.h"

#include <asm/bitops.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <tovek/page-flags.h>
#include <tovek/string.h>

// Each CPU adds the bits of its cache type as it starts (cpuinfo), the
// boot CPU before any page is mapped executable.
unsigned long __icache_flags;

void sync_icache_aliases(void *kaddr, unsigned long len)
{
	unsigned long addr = reinterpret_cast<unsigned long>(kaddr);

	if (icache_is_aliasing()) {
		// An aliasing I-cache may hold the lines under any virtual
		// address, so invalidating by this one is not enough.
		__clean_dcache_area_pou(kaddr, len);
		__flush_icache_all();
	} else {
		__flush_icache_range(addr, addr + len);
	}
}

void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr,
		       void *dst, const void *src, unsigned long len)
{
	memcpy(dst, src, len);
	if (vma->vm_flags & VM_EXEC)
		sync_icache_aliases(dst, len);
}

bool sync_icache_page(struct page *page, void *kaddr)
{
	if (test_and_set_bit(PG_arch_1, &page->flags))
		return false;
	// A compound head stands for the whole huge page.
	sync_icache_aliases(kaddr, PAGE_SIZE << compound_order(page));
	return true;
}

void __sync_icache_dcache(u64 pte)
{
	struct page *page = pfn_to_page(pte_pfn(pte));

	sync_icache_page(page, page_address(page));
}

void flush_dcache_page(struct page *page)
{
	// The plain read keeps the common case (already clear) off the line.
	if (test_bit(PG_arch_1, &page->flags))
		clear_bit(PG_arch_1, &page->flags);
}

void arch_wb_cache_pmem(void *addr, size_t size)
{
	// The writes being made persistent must be ordered before the clean.
	dmb(osh);
	__clean_dcache_area_pop(addr, size);
}

void arch_invalidate_pmem(void *addr, size_t size)
{
	__inval_dcache_area(addr, size);
}
