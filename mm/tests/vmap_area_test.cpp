/*
 * The free space of kernel virtual areas and the lazy purge: how a fit is
 * carved out of a free block, that freed neighbours merge back into one
 * block, that a lazily freed range is never handed out again before the
 * TLB flush that covers it; and vmalloc, vmap and their report lines.
 */
#include <asm/extable.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <tovek/err.h>
#include <tovek/gfp.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/seq_buf.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include "../../arch/arm64/mm/tests/fault_probe.h"
#include <uapi/tovek/errno.h>
#include <tovek/bottom_half.h>
#include <tovek/workqueue.h>
#include "../internal.h"

namespace {
bool consistent()
{
	unsigned long largest;
	return vmap_free_space_check(&largest);
}

/*
 * A range of pages that is wholly free: reserved, then handed back at
 * once (it was never mapped, so it needs no purge).
 */
unsigned long free_range(unsigned long pages)
{
	struct vmap_area *va = alloc_vmap_area(pages * PAGE_SIZE, PAGE_SIZE, VMALLOC_START,
					       VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL);
	if (IS_ERR(va))
		return 0;
	unsigned long start = va->va_start;
	free_vmap_area(va);
	return start;
}

struct vmap_area *area_at(unsigned long start, unsigned long pages, unsigned long vend)
{
	struct vmap_area *va = alloc_vmap_area(pages * PAGE_SIZE, PAGE_SIZE, start, vend,
					       NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN);
	return IS_ERR(va) ? nullptr : va;
}
} // namespace

/* Where a request sits in a 4-page block decides what is left of the block on each side. */
static const struct {
	const char *name;
	unsigned long off, pages;
} fit_cases[] = {
	{ "whole block", 0, 4 },
	{ "left edge", 0, 1 },
	{ "right edge", 3, 1 },
	{ "no edge (split)", 1, 2 },
};

KTEST_TABLE(vmap_area, carving_leaves_the_remainders_free, fit_cases, c)
{
	unsigned long s = free_range(4);
	ASSERT_NE(s, 0UL);
	// Only [s + off, s + 4 pages) may be used, so the lowest fit is at s + off.
	struct vmap_area *va = area_at(s + c.off * PAGE_SIZE, c.pages, s + 4 * PAGE_SIZE);
	ASSERT_TRUE(va != nullptr);
	EXPECT_EQ(va->va_start, s + c.off * PAGE_SIZE);
	EXPECT_TRUE(consistent());
	EXPECT_FALSE(vmap_range_is_free(va->va_start, va->va_end));
	if (c.off)
		EXPECT_TRUE(vmap_range_is_free(s, s + c.off * PAGE_SIZE));
	if (c.off + c.pages < 4)
		EXPECT_TRUE(vmap_range_is_free(va->va_end, s + 4 * PAGE_SIZE));
	free_vmap_area(va);
	EXPECT_TRUE(vmap_range_is_free(s, s + 4 * PAGE_SIZE));
	EXPECT_TRUE(consistent());
}

KTEST(vmap_area, vstart_inside_a_block_is_rounded_up_to_the_alignment)
{
	unsigned long s = free_range(8);
	ASSERT_NE(s, 0UL);
	struct vmap_area *va = alloc_vmap_area(PAGE_SIZE, 4 * PAGE_SIZE, s + PAGE_SIZE, s + 8 * PAGE_SIZE,
					       NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN);
	ASSERT_TRUE(!IS_ERR(va));
	EXPECT_EQ(va->va_start, ALIGN(s + PAGE_SIZE, 4 * PAGE_SIZE));
	free_vmap_area(va);

	// An aligned fit that would end past vend fails, whatever lies above.
	va = alloc_vmap_area(2 * PAGE_SIZE, PAGE_SIZE, s + 7 * PAGE_SIZE, s + 8 * PAGE_SIZE,
			     NUMA_NO_NODE, GFP_KERNEL | __GFP_NOWARN);
	EXPECT_EQ(PTR_ERR(va), -EBUSY);
	EXPECT_TRUE(consistent());
}

KTEST(vmap_area, freeing_left_right_then_middle_and_purging_leaves_one_block)
{
	unsigned long s = free_range(3);
	ASSERT_NE(s, 0UL);
	unsigned long end = s + 3 * PAGE_SIZE;
	struct vmap_area *left = area_at(s, 1, end);
	struct vmap_area *mid = area_at(s, 1, end);
	struct vmap_area *right = area_at(s, 1, end);
	ASSERT_TRUE(left && mid && right);
	ASSERT_EQ(mid->va_start, s + PAGE_SIZE);
	ASSERT_EQ(right->va_start, s + 2 * PAGE_SIZE);

	free_vmap_area_noflush(left);
	free_vmap_area_noflush(right);
	purge_vmap_area_lazy();
	EXPECT_TRUE(consistent());
	EXPECT_TRUE(vmap_range_is_free(s, s + PAGE_SIZE));
	EXPECT_TRUE(vmap_range_is_free(s + 2 * PAGE_SIZE, end));
	EXPECT_FALSE(vmap_range_is_free(s, end));

	free_vmap_area_noflush(mid);
	// Lazily freed: not free space until the purge.
	EXPECT_FALSE(vmap_range_is_free(s + PAGE_SIZE, s + 2 * PAGE_SIZE));
	purge_vmap_area_lazy();
	EXPECT_TRUE(consistent());
	EXPECT_TRUE(vmap_range_is_free(s, end));
}

namespace {
/* A load whose fault is repaired: false when addr does not translate. */
bool load_translates(unsigned long addr, unsigned long *value)
{
	u64 v;
	bool faulted = ktest_load_faults(addr, &v);
	*value = v;
	return !faulted;
}

/* Keeps the task on its CPU for the scope: a TLB is per CPU. */
struct pinned_to_cpu {
	pinned_to_cpu() { migrate_disable(); }
	~pinned_to_cpu() { migrate_enable(); }
	pinned_to_cpu(const pinned_to_cpu &) = delete;
	pinned_to_cpu &operator=(const pinned_to_cpu &) = delete;
};
} // namespace

/*
 * A mapped area freed lazily: the only range that fits the next request
 * is its own, so the allocation must purge, and the purge must flush that
 * range, before handing it out again. Its pages were just read through
 * the mapping, so this CPU's TLB holds them; nothing maps the range once
 * it is handed out again, and a load there must fault, not reach the old
 * pages through a translation the purge left behind.
 */
KTEST(vmap_area, a_lazily_freed_range_is_flushed_before_it_is_reused)
{
	struct page *pages[2] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	ASSERT_TRUE(pages[0] && pages[1]);
	pinned_to_cpu pin;
	auto *p = static_cast<unsigned long *>(vmap(pages, 2, VM_AREA_VMAP, KERNEL_RW_PROT));
	ASSERT_TRUE(p != nullptr);
	const unsigned long words = PAGE_SIZE / sizeof(*p);
	p[0] = 0x1234;
	p[words] = 0x5678;
	EXPECT_EQ(*static_cast<unsigned long *>(page_address(pages[0])), 0x1234UL);
	EXPECT_EQ(*static_cast<unsigned long *>(page_address(pages[1])), 0x5678UL);
	struct vmap_area *old = find_vmap_area(reinterpret_cast<unsigned long>(p));
	ASSERT_TRUE(old != nullptr);
	unsigned long start = old->va_start, end = old->va_end;
	unsigned long v0 = 0, v1 = 0;
	EXPECT_TRUE(load_translates(start, &v0));
	EXPECT_TRUE(load_translates(start + PAGE_SIZE, &v1));
	EXPECT_EQ(v0, 0x1234UL);
	EXPECT_EQ(v1, 0x5678UL);

	unsigned long flushes = vmap_purge_stats.flushes;
	vunmap(p);
	EXPECT_TRUE(find_vmap_area(start) == nullptr);
	bool purged_at_free = vmap_purge_stats.flushes != flushes;
	if (!purged_at_free)
		EXPECT_FALSE(vmap_range_is_free(start, end));

	struct vmap_area *va = alloc_vmap_area(end - start, PAGE_SIZE, start, end, NUMA_NO_NODE,
					       GFP_KERNEL | __GFP_NOWARN);
	ASSERT_TRUE(!IS_ERR(va));
	EXPECT_EQ(va->va_start, start);
	EXPECT_FALSE(load_translates(start, &v0));
	EXPECT_FALSE(load_translates(start + PAGE_SIZE, &v1));
	free_vmap_area(va);
	__free_pages(pages[0], 0);
	__free_pages(pages[1], 0);
}

/*
 * Thread stacks are vmalloc areas too, and an ended task's stack goes back
 * asynchronously (a grace period, then a deferred free): let those finish
 * before a case counts pages or lazily freed areas, so that only the
 * case's own areas move the counts.
 */
static void settle_stack_frees(void)
{
	rcu_barrier();
	flush_workqueue(system_wq);
}

static unsigned long settled_nr_pages(void)
{
	settle_stack_frees();
	return vmalloc_nr_pages();
}

/* Lazily freed pages purge themselves once they pass the limit, not before. */
KTEST(vmap_area, the_free_that_passes_the_lazy_limit_purges)
{
	settle_stack_frees();
	purge_vmap_area_lazy();
	unsigned long limit = vmap_lazy_limit();
	unsigned long s = free_range(limit + 1);
	ASSERT_NE(s, 0UL);
	struct vmap_area *big = area_at(s, limit, s + (limit + 1) * PAGE_SIZE);
	struct vmap_area *one = area_at(s, 1, s + (limit + 1) * PAGE_SIZE);
	ASSERT_TRUE(big && one);
	unsigned long flushes = vmap_purge_stats.flushes;
	free_vmap_area_noflush(big);
	EXPECT_EQ(vmap_purge_stats.flushes, flushes);
	free_vmap_area_noflush(one);
	EXPECT_EQ(vmap_purge_stats.flushes, flushes + 1);
	EXPECT_TRUE(vmap_range_is_free(s, s + (limit + 1) * PAGE_SIZE));
}

KTEST(vmap_area, find_vmap_area_covers_the_last_byte_but_not_the_end)
{
	unsigned long s = free_range(2);
	struct vmap_area *va = area_at(s, 2, s + 2 * PAGE_SIZE);
	ASSERT_TRUE(va != nullptr);
	EXPECT_EQ(find_vmap_area(va->va_end - 1), va);
	// An area made meanwhile (a task's stack) may begin right there; never this one.
	EXPECT_TRUE(find_vmap_area(va->va_end) != va);
	free_vmap_area(va);
}

KTEST(vmalloc_alloc, pages_are_mapped_counted_and_released)
{
	unsigned long before = settled_nr_pages();
	auto *p = static_cast<unsigned char *>(vzalloc(3 * PAGE_SIZE + 1));
	ASSERT_TRUE(p != nullptr);
	struct vm_struct *vm = find_vm_area(p);
	ASSERT_TRUE(vm != nullptr);
	EXPECT_EQ(vm->nr_pages, 4U);
	EXPECT_EQ(vm->size, 5 * PAGE_SIZE);
	EXPECT_EQ(vm->flags, VM_AREA_VMALLOC);
	EXPECT_EQ(vmalloc_nr_pages(), before + 4);
	bool zeroed = true;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		zeroed &= p[i] == 0;
	EXPECT_TRUE(zeroed);
	for (unsigned int i = 0; i < 4; i++) {
		p[i * PAGE_SIZE] = static_cast<unsigned char>(i + 1);
		struct page *page = vmalloc_to_page(p + i * PAGE_SIZE + 8);
		ASSERT_EQ(page, vm->pages[i]);
		EXPECT_EQ(*static_cast<unsigned char *>(page_address(page)), i + 1);
	}
	vfree(p);
	EXPECT_EQ(vmalloc_nr_pages(), before);
	EXPECT_TRUE(find_vm_area(p) == nullptr);
}

KTEST(vmalloc_alloc, impossible_sizes_fail_with_the_report)
{
	char expected[64];
	unsigned long huge = (totalram_pages() + 1) * PAGE_SIZE;
	snprintf(expected, sizeof(expected), "vmalloc: allocation failure: %lu bytes", huge);
	unsigned long before = settled_nr_pages();
	ktest_capture_start();
	EXPECT_TRUE(vmalloc(huge) == nullptr);
	EXPECT_TRUE(vmalloc(0) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(expected), 1);
	EXPECT_EQ(vmalloc_nr_pages(), before);
}

/*
 * kvmalloc: kmalloc first, quietly; then vmalloc, which says it failed,
 * for GFP_KERNEL callers only. A small block is kmalloc memory.
 */
KTEST(vmalloc_alloc, kvmalloc_falls_back_to_vmalloc_only_for_gfp_kernel)
{
	char expected[64];
	unsigned long huge = (totalram_pages() + 1) * PAGE_SIZE;
	snprintf(expected, sizeof(expected), "vmalloc: allocation failure: %lu bytes", huge);
	ktest_capture_start();
	EXPECT_TRUE(kvmalloc_node(huge, GFP_KERNEL, NUMA_NO_NODE) == nullptr);
	EXPECT_TRUE(kvmalloc_node(huge, GFP_NOWAIT | __GFP_NOWARN, NUMA_NO_NODE) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(expected), 1);
	EXPECT_EQ(ktest_capture_count("WARNING"), 0);

	auto *p = static_cast<unsigned char *>(kvzalloc(100, GFP_KERNEL));
	ASSERT_TRUE(p != nullptr);
	EXPECT_FALSE(is_vmalloc_addr(p));
	EXPECT_TRUE(memchr_inv(p, 0, 100) == nullptr);
	kvfree(p);
	EXPECT_TRUE(kvmalloc_array(~0UL / 2, 3, GFP_KERNEL) == nullptr);
}

KTEST(vmalloc_alloc, vmap_with_own_pages_is_released_by_vfree)
{
	auto **pages = static_cast<struct page **>(kmalloc(2 * sizeof(struct page *), GFP_KERNEL));
	ASSERT_TRUE(pages != nullptr);
	pages[0] = alloc_page(GFP_KERNEL);
	pages[1] = alloc_page(GFP_KERNEL);
	ASSERT_TRUE(pages[0] && pages[1]);
	void *p = vmap(pages, 2, VM_AREA_VMAP | VM_AREA_OWN_PAGES, KERNEL_RW_PROT);
	ASSERT_TRUE(p != nullptr);
	struct vm_struct *vm = find_vm_area(p);
	EXPECT_EQ(vm->pages, pages);
	EXPECT_EQ(vm->nr_pages, 2U);
	EXPECT_EQ(vmalloc_to_page(static_cast<char *>(p) + PAGE_SIZE), pages[1]);
	// The mapping never executes.
	pte_t *pte = pte_offset_kernel(pmd_offset(pgd_offset_k(reinterpret_cast<unsigned long>(p)),
					  reinterpret_cast<unsigned long>(p)),
				       reinterpret_cast<unsigned long>(p));
	EXPECT_TRUE((*pte & PTE_PXN) != 0);
	vfree(p);
	EXPECT_TRUE(find_vm_area(p) == nullptr);
}

namespace {
void report_marker_caller() {}

/* The report's line that ends with suffix, or NULL. */
const char *find_line_ending(const char *text, const char *suffix)
{
	size_t n = strlen(suffix);
	for (const char *line = text; *line;) {
		const char *eol = strchr(line, '\n');
		if (!eol)
			break;
		if (static_cast<size_t>(eol + 1 - line) >= n && !memcmp(eol + 1 - n, suffix, n))
			return line;
		line = eol + 1;
	}
	return nullptr;
}

struct report {
	char *buf;
	struct seq_buf s;
	explicit report() : buf(static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL)))
	{
		seq_buf_init(&s, buf, PAGE_SIZE - 1);
		if (!buf)
			return;
		vmallocinfo_show(&s);
		buf[s.len < s.size ? s.len : s.size] = '\0';
	}
	~report() { kfree(buf); }
};
} // namespace

/* Each kind of area prints its size (guard page included), caller, pages and flags. */
static const struct {
	const char *name;
	unsigned long size;
	unsigned long flags;
	phys_addr_t phys;
	const char *tail;
} report_cases[] = {
	{ "vmalloc", PAGE_SIZE, 0, 0, " pages=1 vmalloc N0=1\n" },
	{ "ioremap", 3 * PAGE_SIZE, VM_AREA_IOREMAP, 0x04000000, " phys=0x0000000004000000 ioremap\n" },
	{ "user vmap", 2 * PAGE_SIZE, VM_AREA_VMAP | VM_AREA_USER, 0, " vmap user\n" },
};

KTEST_TABLE(vmallocinfo, lines_show_caller_pages_and_flags, report_cases, c)
{
	const void *caller = reinterpret_cast<const void *>(&report_marker_caller);
	void *addr;
	struct vm_struct *vm = nullptr;
	if (c.flags == 0) {
		addr = __vmalloc_node_flags_caller(c.size, NUMA_NO_NODE, GFP_KERNEL, caller);
	} else {
		vm = __get_vm_area_caller(c.size, c.flags, VMALLOC_START, VMALLOC_END, caller);
		addr = vm ? vm->addr : nullptr;
		if (vm)
			vm->phys_addr = c.phys;
	}
	ASSERT_TRUE(addr != nullptr);
	unsigned long size = find_vm_area(addr)->size;

	char expected[128];
	snprintf(expected, sizeof(expected), " %7ld 0x%lx%s", static_cast<long>(size),
		 reinterpret_cast<unsigned long>(caller), c.tail);
	{
		report r;
		ASSERT_TRUE(r.buf != nullptr);
		EXPECT_FALSE(seq_buf_has_overflowed(&r.s));
		const char *line = find_line_ending(r.buf, expected);
		EXPECT_TRUE(line != nullptr);
		if (line)
			EXPECT_EQ(strncmp(line, "0x", 2), 0);
	}
	if (vm)
		free_vm_area(vm);
	else
		vfree(addr);
}

KTEST(vmallocinfo, lazily_freed_areas_are_listed_until_the_purge)
{
	purge_vmap_area_lazy();
	struct vm_struct *vm = get_vm_area(5 * PAGE_SIZE, VM_AREA_IOREMAP | VM_AREA_NO_GUARD);
	ASSERT_TRUE(vm != nullptr);
	free_vm_area(vm);
	char expected[48];
	snprintf(expected, sizeof(expected), " %7ld unpurged vm_area\n", static_cast<long>(5 * PAGE_SIZE));
	{
		report r;
		ASSERT_TRUE(r.buf != nullptr);
		EXPECT_TRUE(find_line_ending(r.buf, expected) != nullptr);
	}
	purge_vmap_area_lazy();
	report r;
	ASSERT_TRUE(r.buf != nullptr);
	EXPECT_TRUE(find_line_ending(r.buf, expected) == nullptr);
}


/* A vfree with bottom halves disabled only queues the area; the system workqueue frees it. */
KTEST(vmalloc_alloc, vfree_in_interrupt_context_is_deferred)
{
	void *a = vmalloc(PAGE_SIZE);
	void *b = vmalloc(PAGE_SIZE);
	ASSERT_TRUE(a && b);
	unsigned long before = settled_nr_pages();
	local_bh_disable();
	vfree(a);
	vfree_atomic(b);
	local_bh_enable();
	EXPECT_EQ(find_vm_area(a) != nullptr, true);
	EXPECT_EQ(vmalloc_nr_pages(), before);

	// Flushed from here: a task made for it would bring a stack of its own into the count.
	flush_workqueue(system_wq);
	EXPECT_TRUE(find_vm_area(a) == nullptr);
	EXPECT_TRUE(find_vm_area(b) == nullptr);
	// A dead task's stack may go back meanwhile too.
	EXPECT_LE(vmalloc_nr_pages(), before - 2);
}

/* Reading by address copies mapped pages, gives zeros for the rest, and 0 past every area. */
KTEST(vmalloc_alloc, vread_and_vwrite_by_address)
{
	auto *p = static_cast<unsigned char *>(vmalloc(2 * PAGE_SIZE));
	auto *buf = static_cast<unsigned char *>(kmalloc(3 * PAGE_SIZE, GFP_KERNEL));
	ASSERT_TRUE(p && buf);
	for (unsigned long i = 0; i < 2 * PAGE_SIZE; i++)
		p[i] = static_cast<unsigned char>(i * 7);

	// From the middle of the area into its guard page: the guard reads as zeros.
	memset(buf, 0xff, 3 * PAGE_SIZE);
	char *from = reinterpret_cast<char *>(p + PAGE_SIZE);
	EXPECT_EQ(vread(reinterpret_cast<char *>(buf), from, 2 * PAGE_SIZE), static_cast<long>(2 * PAGE_SIZE));
	EXPECT_EQ(memcmp(buf, p + PAGE_SIZE, PAGE_SIZE), 0);
	bool zeros = true;
	for (unsigned long i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
		zeros &= buf[i] == 0;
	EXPECT_TRUE(zeros);

	memset(buf, 0x5a, 16);
	EXPECT_EQ(vwrite(reinterpret_cast<char *>(buf), reinterpret_cast<char *>(p + 100), 16), 16L);
	EXPECT_EQ(p[100], 0x5a);
	EXPECT_EQ(p[115], 0x5a);
	EXPECT_EQ(p[116], static_cast<unsigned char>(116 * 7));

	EXPECT_EQ(vread(reinterpret_cast<char *>(buf), reinterpret_cast<char *>(~0UL - PAGE_SIZE), 16), 0L);
	kfree(buf);
	vfree(p);
}
