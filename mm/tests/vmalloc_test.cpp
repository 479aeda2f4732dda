/*
 * Kernel virtual areas: where they are placed, that they never overlap
 * each other or the image, and that removing one takes its entries away;
 * and the kernel-range table walks behind them.
 */
#include "../../arch/arm64/kernel/tests/secondary_harness.h"
#include "vm_area_fixture.h"
#include <asm/barrier.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>
#include "../internal.h"

namespace {
unsigned long start_of(const struct vm_struct *vm)
{
	return reinterpret_cast<unsigned long>(vm->addr);
}

struct vm_struct *get_area(unsigned long size, unsigned long flags)
{
	return get_vm_area_caller(size, flags, __builtin_return_address(0));
}

/* The free space sorted, merged, and every subtree size exact. */
bool free_space_is_consistent()
{
	unsigned long largest;
	return vmap_free_space_check(&largest);
}
} // namespace

KTEST(vmalloc, image_segments_are_never_handed_out)
{
	struct vm_struct *text = find_vm_area(_stext);
	ASSERT_TRUE(text != nullptr);
	EXPECT_TRUE(find_vm_area(_sdata) != nullptr);

	struct vm_struct *a = get_area(4 * PAGE_SIZE, 0);
	struct vm_struct *b = get_area(SZ_128M, VM_AREA_IOREMAP);
	ASSERT_TRUE(a && b);
	EXPECT_TRUE(free_space_is_consistent());
	EXPECT_NE(find_vm_area(a->addr), text);
	EXPECT_NE(find_vm_area(b->addr), text);
	free_vm_area(a);
	free_vm_area(b);
}

static const struct {
	unsigned long size;
	unsigned long flags;
	unsigned long align;
	unsigned long area_size;
} placement_cases[] = {
	{ 1, 0, PAGE_SIZE, 2 * PAGE_SIZE },
	{ 3 * PAGE_SIZE, 0, PAGE_SIZE, 4 * PAGE_SIZE },
	{ 3 * PAGE_SIZE, VM_AREA_NO_GUARD, PAGE_SIZE, 3 * PAGE_SIZE },
	{ PAGE_SIZE, VM_AREA_IOREMAP, PAGE_SIZE, 2 * PAGE_SIZE },
	{ 3 * PAGE_SIZE, VM_AREA_IOREMAP, 4 * PAGE_SIZE, 4 * PAGE_SIZE },
	{ 5 * PAGE_SIZE + 1, VM_AREA_IOREMAP, 8 * PAGE_SIZE, 7 * PAGE_SIZE },
	{ SZ_1G, VM_AREA_IOREMAP, SZ_512M, SZ_1G + PAGE_SIZE },
	{ 4UL * SZ_1G, VM_AREA_IOREMAP, SZ_512M, 4UL * SZ_1G + PAGE_SIZE },
};

KTEST_TABLE(vmalloc, areas_are_aligned_and_guarded, placement_cases, c)
{
	// A neighbour first, so that the lowest free address is unlikely to be aligned already.
	struct vm_struct *pad = get_area(PAGE_SIZE, VM_AREA_NO_GUARD);
	struct vm_struct *vm = get_area(c.size, c.flags);
	ASSERT_TRUE(pad && vm);
	EXPECT_EQ(start_of(vm) % c.align, 0UL);
	EXPECT_EQ(vm->size, c.area_size);
	EXPECT_EQ(vm->flags, c.flags);
	EXPECT_GE(start_of(vm), VMALLOC_START);
	EXPECT_LE(start_of(vm) + vm->size, VMALLOC_END);
	EXPECT_TRUE(free_space_is_consistent());
	free_vm_area(vm);
	free_vm_area(pad);
}

KTEST(vmalloc, consecutive_areas_keep_their_guard_page)
{
	// Kernel stacks come from this area too: a task created on another
	// CPU between the two calls takes the gap. Such a try is taken again.
	for (int tries = 0; tries < 5; tries++) {
		struct vm_struct *a = get_area(2 * PAGE_SIZE, 0);
		struct vm_struct *b = get_area(2 * PAGE_SIZE, 0);
		ASSERT_TRUE(a && b);
		EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(start_of(a) + 2 * PAGE_SIZE)), a);
		// The lowest fit puts b straight after a's guard page.
		bool adjacent = start_of(b) == start_of(a) + 3 * PAGE_SIZE;
		if (!adjacent)
			EXPECT_GE(start_of(b), start_of(a) + 3 * PAGE_SIZE);
		free_vm_area(b);
		free_vm_area(a);
		if (adjacent)
			return;
	}
	EXPECT_TRUE(false); // b never followed a's guard page
}

KTEST(vmalloc, find_vm_area_covers_exactly_the_area)
{
	struct vm_struct *vm = get_area(2 * PAGE_SIZE, VM_AREA_NO_GUARD);
	ASSERT_TRUE(vm != nullptr);
	unsigned long start = start_of(vm);
	EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(start)), vm);
	EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(start + PAGE_SIZE + 8)), vm);
	EXPECT_EQ(find_vm_area(reinterpret_cast<void *>(start + 2 * PAGE_SIZE - 1)), vm);
	EXPECT_NE(find_vm_area(reinterpret_cast<void *>(start + 2 * PAGE_SIZE)), vm);
	free_vm_area(vm);
	EXPECT_TRUE(find_vm_area(reinterpret_cast<void *>(start)) == nullptr);
	EXPECT_TRUE(remove_vm_area(reinterpret_cast<void *>(start)) == nullptr);
}

static const struct {
	unsigned long size;
	unsigned long flags;
} refused_cases[] = {
	{ 0, 0 },
	// Rounds up past the top of the address space.
	{ ~0UL, 0 },
	{ ~0UL - PAGE_SIZE + 2, VM_AREA_NO_GUARD },
	// Larger than the whole vmalloc area.
	{ VMALLOC_END - VMALLOC_START, 0 },
	{ VMALLOC_END - VMALLOC_START + PAGE_SIZE, VM_AREA_NO_GUARD },
};

KTEST_TABLE(vmalloc, impossible_sizes_are_refused, refused_cases, c)
{
	EXPECT_TRUE(get_area(c.size, c.flags) == nullptr);
	EXPECT_TRUE(free_space_is_consistent());
}

/* Only a request that reaches placement and fails is reported, with the guard page counted. */
KTEST(vmalloc, failed_placement_is_reported_with_its_size)
{
	char expected[96];
	unsigned long size = VMALLOC_END - VMALLOC_START + PAGE_SIZE;
	snprintf(expected, sizeof(expected),
		 "vmap allocation for size %lu failed: use vmalloc=<size> to increase size", size);

	ktest_capture_start();
	EXPECT_TRUE(get_area(0, 0) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("vmap allocation"), 0);

	ktest_capture_start();
	EXPECT_TRUE(get_area(VMALLOC_END - VMALLOC_START, 0) == nullptr);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(expected), 1);
}

KTEST(vmalloc, remove_vm_area_clears_the_entries)
{
	struct vm_struct *vm = get_area(3 * PAGE_SIZE, VM_AREA_IOREMAP);
	ASSERT_TRUE(vm != nullptr);
	unsigned long start = start_of(vm);
	// QEMU virt's flash: device memory that nothing else maps.
	ASSERT_EQ(ioremap_page_range(start, start + 3 * PAGE_SIZE, 0x04000000, PROT_DEVICE_nGnRE), 0);
	for (int i = 0; i < 3; i++) {
		pte_t *pte = kernel_pte_slot(start + i * PAGE_SIZE);
		ASSERT_TRUE(pte != nullptr);
		EXPECT_EQ(pte_to_phys(*pte), 0x04000000UL + i * PAGE_SIZE);
		EXPECT_TRUE(pte_valid(*pte));
	}
	EXPECT_EQ(remove_vm_area(reinterpret_cast<void *>(start + PAGE_SIZE)), vm);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(*kernel_pte_slot(start + i * PAGE_SIZE), 0UL);
	EXPECT_TRUE(find_vm_area(reinterpret_cast<void *>(start)) == nullptr);
	kfree(vm);
}

namespace {
struct removal_race {
	void *addr;
	int ready, go;
	struct vm_struct *got;
};

void remove_when_told(void *arg)
{
	auto *r = static_cast<removal_race *>(arg);
	smp_store_release(&r->ready, 1);
	while (!smp_load_acquire(&r->go))
		cpu_relax();
	r->got = remove_vm_area(r->addr);
}
} // namespace

/* Two CPUs removing one area: only one may get the descriptor, or it is freed twice. */
KTEST(vmalloc, concurrent_removal_hands_the_descriptor_out_once)
{
	if (ktest_secondary_cpus() == 0) {
		ktest_skip(t, "needs secondary CPUs");
		return;
	}
	static removal_race r;
	for (int i = 0; i < 100; i++) {
		struct vm_struct *vm = get_area(16 * PAGE_SIZE, VM_AREA_IOREMAP);
		ASSERT_TRUE(vm != nullptr);
		unsigned long start = start_of(vm);
		// Mapped, so that unmapping takes a while.
		ASSERT_EQ(ioremap_page_range(start, start + 16 * PAGE_SIZE, 0x04000000, PROT_DEVICE_nGnRE), 0);
		r = { vm->addr, 0, 0, nullptr };
		ASSERT_EQ(ktest_start_secondary(1, remove_when_told, &r), 0);
		while (!smp_load_acquire(&r.ready))
			cpu_relax();
		smp_store_release(&r.go, 1);
		struct vm_struct *mine = remove_vm_area(r.addr);
		ASSERT_TRUE(ktest_wait_secondary(1, 1000));
		bool once = (mine == vm) != (r.got == vm) && (!mine || !r.got);
		kfree(vm);
		if (!EXPECT_TRUE(once))
			break;
	}
}

KTEST(vmalloc, vunmap_refuses_bad_addresses)
{
	struct vm_struct *vm = get_area(PAGE_SIZE, 0);
	ASSERT_TRUE(vm != nullptr);
	unsigned long start = start_of(vm);

	ktest_capture_start();
	vunmap(reinterpret_cast<void *>(start + 8));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Trying to vfree() bad address"), 1);
	EXPECT_EQ(find_vm_area(vm->addr), vm);

	vunmap(vm->addr);
	EXPECT_TRUE(find_vm_area(reinterpret_cast<void *>(start)) == nullptr);

	ktest_capture_start();
	vunmap(reinterpret_cast<void *>(start));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Trying to vfree() nonexistent vm area"), 1);
	vunmap(nullptr);
}

namespace {
struct walk_record {
	unsigned long first, last;
	int calls;
	int stop_after;
};

int record_entry(pte_t *pte, unsigned long addr, void *data)
{
	auto *r = static_cast<walk_record *>(data);
	if (r->calls > 0 && addr != r->last + PAGE_SIZE)
		return -EFAULT;
	if (r->calls == 0)
		r->first = addr;
	r->last = addr;
	if (pte != pte_offset_kernel(pmd_offset(pgd_offset_k(addr), addr), addr))
		return -EFAULT;
	if (++r->calls == r->stop_after)
		return -EBUSY;
	return 0;
}
} // namespace

KTEST(vmalloc, apply_to_page_range_creates_tables_across_a_block_boundary)
{
	// A 1 GB area is 512 MB aligned: its middle is a level-2 boundary.
	struct vm_struct *vm = get_area(SZ_1G, VM_AREA_IOREMAP);
	ASSERT_TRUE(vm != nullptr);
	unsigned long start = start_of(vm) + SZ_512M - 2 * PAGE_SIZE;

	walk_record r = {};
	EXPECT_EQ(apply_to_page_range(&init_mm, start, 4 * PAGE_SIZE, record_entry, &r), 0);
	EXPECT_EQ(r.calls, 4);
	EXPECT_EQ(r.first, start);
	EXPECT_EQ(r.last, start + 3 * PAGE_SIZE);
	EXPECT_TRUE(kernel_pte_slot(start) && kernel_pte_slot(start + 3 * PAGE_SIZE));

	// The first error ends the walk and is what the caller gets.
	walk_record stop = { 0, 0, 0, 2 };
	EXPECT_EQ(apply_to_page_range(&init_mm, start, 4 * PAGE_SIZE, record_entry, &stop), -EBUSY);
	EXPECT_EQ(stop.calls, 2);

	ktest_capture_start();
	EXPECT_EQ(apply_to_page_range(&init_mm, start, 0, record_entry, &r), -EINVAL);
	EXPECT_EQ(apply_to_page_range(&init_mm, ~0UL & PAGE_MASK, 2 * PAGE_SIZE, record_entry, &r),
		  -EINVAL);
	ktest_capture_stop();
	free_vm_area(vm);
}
