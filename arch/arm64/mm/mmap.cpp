/*
 * What user space may map of physical memory, with which attributes, and
 * where the mmap area of a new program lies.
 *
 * PENDING(vma): arch_mmap_rnd and arch_pick_mmap_layout themselves. They
 * need the mmap_rnd_bits and legacy_va_layout sysctls, stack_guard_gap,
 * the task's flags and personality, its stack rlimit and mm_struct's
 * get_unmapped_area hook; mmap_choose_layout is everything they compute
 * from those.
 * PENDING(random): the random offset of arch_mmap_rnd (get_random_u64).
 * PENDING(vfs): phys_mem_access_prot(file, ...) itself: struct file (its open
 * flags) does not exist yet; phys_mem_access_prot_flags is the rule.
 */
#include <asm/io.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>

#define O_SYNC 0x101000
#define ADDR_COMPAT_LAYOUT 0x0200000
#define RLIM_INFINITY (~0UL)
#define TASK_SIZE (_AC(1, UL) << VA_BITS)
/* The bottom-up layout starts a quarter of the way up. */
#define LEGACY_MMAP_BASE (TASK_SIZE / 4)
/* The stack moves down by up to this much when randomised. */
#define STACK_RND_RANGE _AC(0x3fff0000, UL)
#define MIN_GAP SZ_128M
#define MAX_GAP (TASK_SIZE / 6 * 5)
static_assert(MAX_GAP == 0xd55555555552UL);

u64 phys_mem_access_prot_flags(unsigned int f_flags, unsigned long pfn, unsigned long size, u64 prot)
{
	// Device memory must never be speculated into or executed from.
	if (!pfn_valid(pfn))
		return (prot & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_DEVICE_nGnRnE) | PTE_PXN | PTE_UXN;
	if (f_flags & O_SYNC)
		return (prot & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(MT_NORMAL_NC) | PTE_PXN | PTE_UXN;
	return prot;
}

extern "C" int valid_phys_addr_range(phys_addr_t addr, size_t size)
{
	// RAM the kernel does not map must not be reached through another alias.
	return memblock_is_region_memory(addr, size) && memblock_is_map_memory(addr);
}

extern "C" int valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	// A frame number or size so large that the end wraps is out of range
	// too, not a small address.
	phys_addr_t end;
	if (pfn >> (52 - PAGE_SHIFT) || __builtin_add_overflow(pfn << PAGE_SHIFT, size, &end))
		return 0;
	return !(end >> PHYS_MASK_SHIFT);
}

unsigned long mmap_rnd_from(u64 random, unsigned int rnd_bits)
{
	if (rnd_bits < 64)
		random &= (1UL << rnd_bits) - 1;
	return random << PAGE_SHIFT;
}

struct mmap_layout mmap_choose_layout(const struct mmap_layout_inputs *in)
{
	unsigned long rnd = in->randomise ? in->rnd : 0;
	if ((in->personality & ADDR_COMPAT_LAYOUT) || in->stack_limit == RLIM_INFINITY ||
	    in->legacy_va_layout)
		return { LEGACY_MMAP_BASE + rnd, true };

	unsigned long gap = in->stack_limit;
	unsigned long pad = in->stack_guard_gap + (in->randomise ? STACK_RND_RANGE : 0);
	if (gap + pad > gap)
		gap += pad;
	if (gap < MIN_GAP)
		gap = MIN_GAP;
	else if (gap > MAX_GAP)
		gap = MAX_GAP;
	return { PAGE_ALIGN(TASK_SIZE - gap - rnd), false };
}
