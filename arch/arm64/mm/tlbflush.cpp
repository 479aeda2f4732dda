/*
 * Invalidation of one user address space's translations: the whole ASID,
 * one page, or a range, each as far as tlb_flush_check says it must reach.
 */
#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/mmu.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>

extern "C" void tlb_flush_asid(struct mm_struct *mm)
{
	u64 arg = __tlbi_vaddr_asid(0, ASID(mm));

	switch (tlb_flush_check(mm, smp_processor_id())) {
	case TLB_FLUSH_NO:
		return;
	case TLB_FLUSH_LOCAL:
		tlb_flush_asid_local(ASID(mm));
		return;
	case TLB_FLUSH_BROADCAST:
		dsb(ishst);
		__tlbi_pair(aside1is, arg);
		dsb(ish);
		return;
	}
}

/* One stride at addr, by-address (last level only when asked), on this CPU or on all. */
static void flush_one(unsigned long addr, u64 asid, bool last_level, unsigned int level,
		      bool broadcast)
{
	u64 arg = __tlbi_level(__tlbi_vaddr_asid(addr, asid), level);
	if (broadcast && last_level)
		__tlbi_pair(vale1is, arg);
	else if (broadcast)
		__tlbi_pair(vae1is, arg);
	else if (last_level)
		__tlbi_pair(vale1, arg);
	else
		__tlbi_pair(vae1, arg);
}

extern "C" void tlb_flush_user_page(struct vm_area_struct *vma, unsigned long addr)
{
	struct mm_struct *mm = vma->vm_mm;

	switch (tlb_flush_check(mm, smp_processor_id())) {
	case TLB_FLUSH_NO:
		return;
	case TLB_FLUSH_LOCAL:
		dsb(nshst);
		flush_one(addr, ASID(mm), true, 0, false);
		dsb(nsh);
		return;
	case TLB_FLUSH_BROADCAST:
		dsb(ishst);
		flush_one(addr, ASID(mm), true, 0, true);
		dsb(ish);
		return;
	}
}

extern "C" void tlb_flush_user_range(struct vm_area_struct *vma, unsigned long start,
				     unsigned long end, unsigned long stride, bool last_level,
				     unsigned int tlb_level)
{
	struct mm_struct *mm = vma->vm_mm;
	bool range_ops = cpus_have_const_cap(ARM64_FEAT_TLB_RANGE);
	u64 asid = ASID(mm);

	start &= ~(stride - 1);
	end = (end + stride - 1) & ~(stride - 1);
	if (tlb_user_range_is_whole_asid(start, end, stride, range_ops)) {
		tlb_flush_asid(mm);
		return;
	}
	unsigned long pages = (end - start) >> PAGE_SHIFT;

	switch (tlb_flush_check(mm, smp_processor_id())) {
	case TLB_FLUSH_NO:
		return;
	case TLB_FLUSH_LOCAL:
		dsb(nshst);
		for (unsigned long addr = start; addr < end; addr += stride)
			flush_one(addr, asid, last_level, tlb_level, false);
		dsb(nsh);
		return;
	case TLB_FLUSH_BROADCAST:
		break;
	}

	dsb(ishst);
	__tlb_range_walk(
		start, pages, stride, range_ops,
		[&](unsigned long addr) { flush_one(addr, asid, last_level, tlb_level, true); },
		[&](unsigned long addr, unsigned int scale, unsigned int num) {
			u64 arg = __tlbi_range_operand(addr, asid, scale, num);
			__tlbi_range(last_level, arg);
			if (arm64_kernel_unmapped_at_el0())
				__tlbi_range(last_level, arg | USER_ASID_FLAG);
		});
	dsb(ish);
}
