/*
 * TLB maintenance: the whole TLB, kernel ranges, and the translations of
 * one user address space (by ASID, by page, by range), each on this CPU
 * only or broadcast to the inner-shareable domain.
 */
#pragma once

#include <asm/cpufeature.h>
#include <asm/memory.h>
#include <asm/pgtable-hwdef.h>
#include <asm/sysreg.h>

struct mm_struct;
struct vm_area_struct;

/* How far an invalidation of a user address space has to reach. */
enum tlb_flush_types {
	TLB_FLUSH_NO = 0,
	TLB_FLUSH_LOCAL = 1,
	TLB_FLUSH_BROADCAST = 2,
};

/* The ASID field of TLBI operands and TTBRs. */
#define TLBI_ASID_SHIFT 48
/* Under page-table isolation the odd partner of an ASID tags the user view. */
#define USER_ASID_FLAG (_AC(1, UL) << TLBI_ASID_SHIFT)

/* TTL hint: granule code (64 KB = 3) in bits 47:46, level in bits 45:44. */
#define TLBI_TTL_MASK (_AC(0xf, UL) << 44)
#define TLBI_TTL_TG_64K _AC(3, UL)

/* Above this many pages (or strides) one whole-ASID or whole-TLB flush is cheaper. */
#define MAX_TLBI_OPS PTRS_PER_PTE
/* The most one range operation of scale 3 and num 31 covers. */
#define MAX_TLBI_RANGE_PAGES (_AC(32, UL) << (5 * 3 + 1))

/*
 * One TLBI instruction. CPUs with the broken broadcast completion need
 * the instruction repeated after a barrier before it is known done.
 */
#define __tlbi(op) do {                                                         \
	asm volatile("tlbi " #op : : : "memory");                               \
	if (cpus_have_const_cap(ARM64_WORKAROUND_REPEAT_TLBI))                  \
		asm volatile("dsb ish\n\ttlbi " #op : : : "memory");            \
} while (0)

#define __tlbi_arg(op, arg) do {                                                \
	u64 __ta = (u64)(arg);                                                  \
	asm volatile("tlbi " #op ", %0" : : "r"(__ta) : "memory");              \
	if (cpus_have_const_cap(ARM64_WORKAROUND_REPEAT_TLBI))                  \
		asm volatile("dsb ish\n\ttlbi " #op ", %0" : : "r"(__ta) : "memory"); \
} while (0)

/* The same for the user ASID of a pair, when the kernel is unmapped at EL0. */
#define __tlbi_user(op, arg) do {                                               \
	if (arm64_kernel_unmapped_at_el0())                                     \
		__tlbi_arg(op, (u64)(arg) | USER_ASID_FLAG);                    \
} while (0)

/* Both ASIDs of a pair: the kernel one, and the user one when unmapped at EL0. */
#define __tlbi_pair(op, arg) do {                                               \
	__tlbi_arg(op, arg);                                                    \
	__tlbi_user(op, arg);                                                   \
} while (0)

/*
 * The range forms (FEAT_TLBIRANGE) by encoding, so the assembler needs no
 * newer architecture level; they are only issued when the capability says
 * the CPU has them. RVAE1IS is sys #0, c8, c2, #1; RVALE1IS op2 5.
 */
#define __tlbi_range(last_level, arg) do {                                      \
	u64 __tr = (u64)(arg);                                                  \
	if (last_level)                                                         \
		asm volatile("sys #0, c8, c2, #5, %0" : : "r"(__tr) : "memory"); \
	else                                                                    \
		asm volatile("sys #0, c8, c2, #1, %0" : : "r"(__tr) : "memory"); \
	if (cpus_have_const_cap(ARM64_WORKAROUND_REPEAT_TLBI)) {                \
		dsb(ish);                                                       \
		if (last_level)                                                 \
			asm volatile("sys #0, c8, c2, #5, %0" : : "r"(__tr) : "memory"); \
		else                                                            \
			asm volatile("sys #0, c8, c2, #1, %0" : : "r"(__tr) : "memory"); \
	}                                                                       \
} while (0)

/*
 * The TLBI operand for a virtual address: VA[55:12] in bits 43:0. The bits
 * above must be cleared: a kernel address would otherwise fill the
 * level hint, and a CPU that honours it would skip block mappings.
 */
static inline unsigned long __tlbi_vaddr(unsigned long addr)
{
	return (addr >> 12) & ((1UL << 44) - 1);
}

/* A by-address operand of one address space. */
static inline u64 __tlbi_vaddr_asid(unsigned long addr, u64 asid)
{
	return __tlbi_vaddr(addr) | ((asid & 0xffff) << TLBI_ASID_SHIFT);
}

/* Adds the level hint (0: none) where the CPU understands one. */
static inline u64 __tlbi_level(u64 arg, unsigned int level)
{
	if (cpus_have_const_cap(ARM64_FEAT_TTL) && level) {
		arg &= ~TLBI_TTL_MASK;
		arg |= (TLBI_TTL_TG_64K << 46) | (static_cast<u64>(level & 3) << 44);
	}
	return arg;
}

/*
 * A range operand: start in 64 KB units in bits 36:0, level hint 0 in
 * bits 38:37, num in 43:39, scale in 45:44, granule 64 KB in 47:46, ASID
 * in 63:48. It covers (num + 1) << (5 * scale + 1) pages.
 */
static inline u64 __tlbi_range_operand(unsigned long start, u64 asid, unsigned int scale,
				       unsigned int num)
{
	return ((start >> PAGE_SHIFT) & ((1UL << 37) - 1)) |
	       (static_cast<u64>(num & 31) << 39) | (static_cast<u64>(scale & 3) << 44) |
	       (TLBI_TTL_TG_64K << 46) | ((asid & 0xffff) << TLBI_ASID_SHIFT);
}

/* Pages one range operation covers. */
static inline unsigned long __tlbi_range_pages(unsigned int scale, unsigned int num)
{
	return static_cast<unsigned long>(num + 1) << (5 * scale + 1);
}

/*
 * Whether a user range flush is done as one whole-ASID flush: too many
 * strides for single operations, or more pages than range operations reach.
 */
static inline bool tlb_user_range_is_whole_asid(unsigned long start, unsigned long end,
						unsigned long stride, bool range_ops)
{
	unsigned long pages = (end - start) >> PAGE_SHIFT;
	return (!range_ops && end - start >= MAX_TLBI_OPS * stride) || pages >= MAX_TLBI_RANGE_PAGES;
}

/* Whether a kernel range is flushed as the whole TLB instead of page by page. */
static inline bool tlb_kernel_range_is_everything(unsigned long start, unsigned long end)
{
	return end - start > MAX_TLBI_OPS * PAGE_SIZE;
}

/*
 * The operations that cover pages pages from start: an odd count (or a
 * CPU without range operations) takes one stride, the rest is covered by
 * range operations of growing scale, each taking the five bits of the
 * count its scale can express. The count is below MAX_TLBI_RANGE_PAGES,
 * so scale 3 clears the last of them. single(addr) and
 * range(addr, scale, num) issue one operation each.
 */
template <typename Single, typename Range>
static inline void __tlb_range_walk(unsigned long start, unsigned long pages, unsigned long stride,
				    bool range_ops, Single single, Range range)
{
	unsigned int scale = 0;

	while (pages > 0) {
		if (!range_ops || (pages & 1)) {
			single(start);
			start += stride;
			pages -= stride >> PAGE_SHIFT;
			continue;
		}
		long num = static_cast<long>((pages >> (5 * scale + 1)) & 31) - 1;
		if (num >= 0) {
			range(start, scale, static_cast<unsigned int>(num));
			unsigned long covered = __tlbi_range_pages(scale, static_cast<unsigned int>(num));
			start += covered << PAGE_SHIFT;
			pages -= covered;
		}
		scale++;
	}
}

/* Drop every EL1 translation of this CPU, after earlier table writes. */
static inline void tlb_flush_local_everything(void)
{
	dsb(nshst);
	__tlbi(vmalle1);
	dsb(nsh);
	isb();
}

/* Drop every EL1 translation on every CPU. */
static inline void tlb_flush_everything(void)
{
	dsb(ishst);
	__tlbi(vmalle1is);
	dsb(ish);
	isb();
}

/* Drop the translations of [start, end) for all ASIDs on every CPU of the system. */
static inline void tlb_flush_kernel_range(unsigned long start, unsigned long end)
{
	if (tlb_kernel_range_is_everything(start, end)) {
		tlb_flush_everything();
		return;
	}
	dsb(ishst);
	for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
		__tlbi_arg(vaale1is, __tlbi_vaddr(addr));
	dsb(ish);
	isb();
}

/* Drop every translation of one ASID (and its user partner) on this CPU. */
static inline void tlb_flush_asid_local(u64 asid)
{
	u64 arg = __tlbi_vaddr_asid(0, asid);
	dsb(nshst);
	__tlbi_pair(aside1, arg);
	dsb(nsh);
}

extern "C" {
enum tlb_flush_types tlb_flush_check(struct mm_struct *mm, unsigned int cpu);
void tlb_flush_asid(struct mm_struct *mm);
void tlb_flush_user_page(struct vm_area_struct *vma, unsigned long addr);
/* tlb_level: the table level of every entry in the range, 0 when unknown. */
void tlb_flush_user_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  unsigned long stride, bool last_level, unsigned int tlb_level = 0);
}
