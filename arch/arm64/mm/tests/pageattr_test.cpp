/*
 * Permission changes of kernel mappings: on a vmalloc area of our own,
 * backed by boot memory, and on the linear-map aliases of its pages.
 */
#include "../../../../mm/tests/vm_area_fixture.h"
#include <asm/set_memory.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/sysreg.h>
#include <asm/tlbflush.h>
#include <tovek/ktest.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/mm_types.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>

namespace {

constexpr unsigned int NPAGES = 4;

// What the table walker makes of a kernel write to addr right now.
bool kernel_can_write(unsigned long addr)
{
	unsigned long flags = arch_local_irq_save();
	asm volatile("at s1e1w, %0" : : "r"(addr));
	isb();
	bool ok = !(read_sysreg(par_el1) & 1);
	arch_local_irq_restore(flags);
	return ok;
}

// A vmalloc-style area of NPAGES pages from the page allocator, with its
// page array filled as vmalloc fills it.
class test_area {
public:
	explicit test_area(unsigned long flags = VM_AREA_VMALLOC)
	{
		block_ = alloc_pages(GFP_KERNEL, get_order(NPAGES * PAGE_SIZE));
		if (!block_)
			return;
		phys_ = page_to_phys(block_);
		area_ = get_vm_area_caller(NPAGES * PAGE_SIZE, flags, __builtin_return_address(0));
		if (!area_)
			return;
		start = reinterpret_cast<unsigned long>(area_->addr);
		if (ioremap_page_range(start, start + NPAGES * PAGE_SIZE, phys_, PROT_NORMAL))
			return;
		for (unsigned int i = 0; i < NPAGES; i++) {
			pages_[i] = pfn_to_page((phys_ >> PAGE_SHIFT) + i);
			ptes[i] = kernel_pte_slot(start + i * PAGE_SIZE);
			if (!ptes[i])
				return;
		}
		area_->pages = pages_;
		area_->nr_pages = NPAGES;
		ok_ = true;
	}

	~test_area()
	{
		if (area_) {
			area_->pages = nullptr;
			area_->nr_pages = 0;
			free_vm_area(area_);
		}
		if (block_)
			__free_pages(block_, get_order(NPAGES * PAGE_SIZE));
	}

	bool ok() const { return ok_; }

	// Rewrites every page's entry with prot.
	void set_prot(u64 prot)
	{
		for (unsigned int i = 0; i < NPAGES; i++)
			set_pte(ptes[i], pfn_pte((phys_ >> PAGE_SHIFT) + i, prot));
		tlb_flush_kernel_range(start, start + NPAGES * PAGE_SIZE);
	}

	unsigned long linear(unsigned int i) const { return __phys_to_lm(phys_ + i * PAGE_SIZE); }
	struct page *page(unsigned int i) const { return pages_[i]; }

	unsigned long start = 0;
	pte_t *ptes[NPAGES] = {};

private:
	struct page *block_ = nullptr;
	phys_addr_t phys_ = 0;
	struct vm_struct *area_ = nullptr;
	struct page *pages_[NPAGES] = {};
	bool ok_ = false;
};

// The linear aliases of the area's pages, when the linear map has them as pages.
bool linear_aliases(const test_area &a, pte_t *ptes[NPAGES])
{
	for (unsigned int i = 0; i < NPAGES; i++) {
		ptes[i] = kernel_pte_slot(a.linear(i));
		if (!ptes[i] || !pte_valid(*ptes[i]))
			return false;
	}
	return true;
}

// As linear_aliases, but skips the test where the linear map is not made
// of pages (there is nothing there to follow the area).
bool page_aliases_or_skip(struct ktest *t, const test_area &a, pte_t *ptes[NPAGES])
{
	if (rodata_full && linear_aliases(a, ptes))
		return true;
	ktest_skip(t, "the linear map is not made of pages");
	return false;
}

int (*const setters[])(unsigned long, int) = { set_memory_ro, set_memory_rw, set_memory_nx, set_memory_x };

} // namespace

// Every row must be refused by all four calls, with nothing changed.
static const struct {
	const char *name;
	unsigned long flags;
	bool linear;
	unsigned int first_page;
	int numpages;
} refused_ranges[] = {
	{ "a linear-map address", VM_AREA_VMALLOC, true, 0, 1 },
	{ "past the end of the area", VM_AREA_VMALLOC, false, 0, NPAGES + 2 },
	{ "into the guard page", VM_AREA_VMALLOC, false, 0, NPAGES + 1 },
	{ "from inside past the end", VM_AREA_VMALLOC, false, 1, NPAGES },
	{ "a negative count", VM_AREA_VMALLOC, false, 0, -1 },
	{ "an area not from vmalloc", VM_AREA_IOREMAP, false, 0, 1 },
};

KTEST_TABLE(pageattr, ranges_outside_one_vmalloc_area_are_refused, refused_ranges, c)
{
	test_area a(c.flags);
	ASSERT_TRUE(a.ok());
	pte_t *alias[NPAGES];
	bool have_alias = linear_aliases(a, alias);
	pte_t before[NPAGES], alias_before[NPAGES] = {};
	for (unsigned int i = 0; i < NPAGES; i++) {
		before[i] = *a.ptes[i];
		if (have_alias)
			alias_before[i] = *alias[i];
	}

	unsigned long addr = c.linear ? a.linear(0) : a.start + c.first_page * PAGE_SIZE;
	for (auto setter : setters)
		EXPECT_EQ(setter(addr, c.numpages), -EINVAL);

	for (unsigned int i = 0; i < NPAGES; i++) {
		EXPECT_EQ(*a.ptes[i], before[i]);
		if (have_alias)
			EXPECT_EQ(*alias[i], alias_before[i]);
	}
}

KTEST(pageattr, no_pages_of_a_valid_area_is_success)
{
	test_area a;
	ASSERT_TRUE(a.ok());
	pte_t before = *a.ptes[0];

	for (auto setter : setters)
		EXPECT_EQ(setter(a.start, 0), 0);
	EXPECT_EQ(*a.ptes[0], before);
}

static int disable(unsigned long addr, int n)
{
	return set_memory_valid(addr, n, 0);
}

static int enable(unsigned long addr, int n)
{
	return set_memory_valid(addr, n, 1);
}

// Each call on the first NPAGES - 1 pages, from two starting permissions.
static const struct {
	const char *name;
	int (*fn)(unsigned long, int);
	u64 set, clear;
} changes[] = {
	{ "ro", set_memory_ro, PTE_RDONLY, PTE_WRITE },
	{ "rw", set_memory_rw, PTE_WRITE, PTE_RDONLY },
	{ "nx", set_memory_nx, PTE_PXN, 0 },
	{ "x", set_memory_x, 0, PTE_PXN },
	{ "invalid", disable, 0, PTE_VALID },
	{ "valid", enable, PTE_VALID, 0 },
};

KTEST_TABLE(pageattr, changes_exactly_its_bits_of_exactly_the_range, changes, c)
{
	test_area a;
	ASSERT_TRUE(a.ok());

	static const u64 bases[] = { PROT_NORMAL, PROT_NORMAL_ROX };
	for (u64 base : bases) {
		a.set_prot(base);
		pte_t before[NPAGES];
		for (unsigned int i = 0; i < NPAGES; i++)
			before[i] = *a.ptes[i];

		EXPECT_EQ(c.fn(a.start, NPAGES - 1), 0);
		for (unsigned int i = 0; i < NPAGES - 1; i++) {
			pte_t want = (before[i] & ~c.clear) | c.set;
			EXPECT_EQ(*a.ptes[i], want);
			EXPECT_EQ(kernel_can_write(a.start + i * PAGE_SIZE),
				  pte_valid(want) && !(want & PTE_RDONLY));
		}
		EXPECT_EQ(*a.ptes[NPAGES - 1], before[NPAGES - 1]);
	}
	a.set_prot(PROT_NORMAL);
}

KTEST(pageattr, misaligned_start_changes_its_page)
{
	test_area a;
	ASSERT_TRUE(a.ok());

	EXPECT_EQ(set_memory_x(a.start + 0x100, 1), 0);
	EXPECT_FALSE(*a.ptes[0] & PTE_PXN);
	EXPECT_TRUE(*a.ptes[1] & PTE_PXN);
}

KTEST(pageattr, write_permission_follows_to_linear_aliases)
{
	test_area a;
	ASSERT_TRUE(a.ok());
	pte_t *alias[NPAGES];
	if (!page_aliases_or_skip(t, a, alias))
		return;
	pte_t before[NPAGES];
	for (unsigned int i = 0; i < NPAGES; i++)
		before[i] = *alias[i];

	// One page of the area: the aliases of all its pages follow.
	EXPECT_EQ(set_memory_ro(a.start, 1), 0);
	for (unsigned int i = 0; i < NPAGES; i++) {
		EXPECT_TRUE(*alias[i] & PTE_RDONLY);
		EXPECT_FALSE(*alias[i] & PTE_WRITE);
		EXPECT_FALSE(kernel_can_write(a.linear(i)));
	}
	EXPECT_EQ(set_memory_rw(a.start, 1), 0);
	for (unsigned int i = 0; i < NPAGES; i++) {
		EXPECT_EQ(*alias[i], before[i]);
		EXPECT_TRUE(kernel_can_write(a.linear(i)));
	}

	// Execute permission does not concern the aliases.
	EXPECT_EQ(set_memory_x(a.start, NPAGES), 0);
	EXPECT_EQ(*alias[0], before[0]);

	// Nor does anything while the linear map may use blocks.
	rodata_full = false;
	EXPECT_EQ(set_memory_ro(a.start, NPAGES), 0);
	rodata_full = true;
	EXPECT_EQ(*alias[0], before[0]);
	EXPECT_TRUE(*a.ptes[0] & PTE_RDONLY);
}

KTEST(pageattr, direct_map_pages_go_and_come_back)
{
	test_area a;
	ASSERT_TRUE(a.ok());
	pte_t *alias[NPAGES];
	if (!page_aliases_or_skip(t, a, alias))
		return;
	struct page *page = a.page(0);
	pte_t before = *alias[0];

	EXPECT_TRUE(kernel_page_present(page));
	EXPECT_EQ(set_direct_map_invalid_noflush(page), 0);
	EXPECT_FALSE(pte_valid(*alias[0]));
	EXPECT_FALSE(kernel_page_present(page));
	EXPECT_EQ(*alias[1], before + PAGE_SIZE);

	// Coming back it is writable even if it was read-only before.
	*alias[0] = (before & ~(PTE_VALID | PTE_WRITE)) | PTE_RDONLY;
	EXPECT_EQ(set_direct_map_default_noflush(page), 0);
	EXPECT_EQ(*alias[0], before);
	EXPECT_TRUE(kernel_page_present(page));
	tlb_flush_kernel_range(a.linear(0), a.linear(1));

	// Without a linear map in pages, nothing is taken out and every page
	// counts as present; set_memory_valid has no area check.
	rodata_full = false;
	EXPECT_EQ(set_direct_map_invalid_noflush(page), 0);
	EXPECT_EQ(*alias[0], before);
	EXPECT_EQ(set_memory_valid(a.linear(0), 1, 0), 0);
	EXPECT_TRUE(kernel_page_present(page));
	rodata_full = true;
	EXPECT_FALSE(kernel_page_present(page));
	EXPECT_EQ(set_memory_valid(a.linear(0), 1, 1), 0);
	EXPECT_EQ(*alias[0], before);
}

KTEST(pageattr, range_inside_the_area_changes_only_itself)
{
	test_area a;
	ASSERT_TRUE(a.ok());
	a.set_prot(PROT_NORMAL);
	pte_t first = *a.ptes[0];

	// The area is found from any address inside it, not only its start.
	EXPECT_EQ(set_memory_ro(a.start + PAGE_SIZE, NPAGES - 1), 0);
	EXPECT_EQ(*a.ptes[0], first);
	for (unsigned int i = 1; i < NPAGES; i++) {
		EXPECT_TRUE(*a.ptes[i] & PTE_RDONLY);
		EXPECT_FALSE(kernel_can_write(a.start + i * PAGE_SIZE));
	}
	EXPECT_TRUE(kernel_can_write(a.start));
	EXPECT_EQ(set_memory_rw(a.start + PAGE_SIZE, NPAGES - 1), 0);
}
