/*
 * TLB maintenance: operand encodings, when a range becomes a whole-ASID
 * or whole-TLB flush, how a range is cut into operations, and that the
 * user flushes really drop a translation the CPU has cached.
 */
#include "asid_sandbox.h"
#include <tovek/ktest.h>

/* ----------------------------------------------------------- operands */

static const struct {
	unsigned long addr;
	u64 asid, operand;
} vaddr_operands[] = {
	{ 0x400000, 5, 0x0005000000000400 },
	// Kernel addresses lose the bits that would read as a level hint.
	{ 0xffff800008000000, 5, 0x00050ff800008000 },
	// Only 16 bits of a context id are an ASID.
	{ 0x10000, 0x10002, 0x0002000000000010 },
};

KTEST_TABLE(tlbflush, vaddr_operand, vaddr_operands, c)
{
	EXPECT_EQ(__tlbi_vaddr_asid(c.addr, c.asid), c.operand);
}

static const struct {
	unsigned long start;
	u64 asid;
	unsigned int scale, num;
	u64 operand;
	unsigned long pages;
} range_operands[] = {
	{ 0x10000, 0x1234, 0, 0, 0x1234c00000000001, 2 },
	{ 0xffff00000000, 0xffff, 3, 31, 0xffffff80ffff0000, 2097152 },
	{ 0x400000, 0x10002, 1, 3, 0x0002d18000000040, 256 },
	{ 0x20000000, 1, 2, 0, 0x0001e00000002000, 2048 },
};

KTEST_TABLE(tlbflush, range_operand, range_operands, c)
{
	EXPECT_EQ(__tlbi_range_operand(c.start, c.asid, c.scale, c.num), c.operand);
	EXPECT_EQ(__tlbi_range_pages(c.scale, c.num), c.pages);
}

static const struct {
	bool ttl;
	unsigned int level;
	u64 in, out;
} level_hints[] = {
	{ true, 0, 0x0005000000000400, 0x0005000000000400 },
	{ true, 3, 0x0005000000000400, 0x0005f00000000400 },
	{ true, 2, 0x0005000000000400, 0x0005e00000000400 },
	{ false, 3, 0x0005000000000400, 0x0005000000000400 },
};

KTEST_TABLE(tlbflush, level_hint, level_hints, c)
{
	// Computation only: no TLBI is issued while the capability is borrowed.
	u64 out;
	{
		ktest_borrowed_cap ttl(ARM64_FEAT_TTL, c.ttl);
		out = __tlbi_level(c.in, c.level);
	}
	EXPECT_EQ(out, c.out);
}

/* ----------------------------------------------------- range decisions */

static const struct {
	const char *what;
	unsigned long pages, stride;
	bool range_ops, whole;
} user_ranges[] = {
	{ "8,191 pages one by one", 8191, PAGE_SIZE, false, false },
	{ "8,192 pages: too many single operations", 8192, PAGE_SIZE, false, true },
	{ "255 level-2 strides", 255UL * 8192, PMD_SIZE, false, false },
	{ "256 level-2 strides reach the page limit", 256UL * 8192, PMD_SIZE, false, true },
	{ "8,192 pages with range operations", 8192, PAGE_SIZE, true, false },
	{ "largest range operations reach", 2097151, PAGE_SIZE, true, false },
	{ "beyond the range operations", 2097152, PAGE_SIZE, true, true },
	{ "beyond the range operations, level-2 strides", 2097152, PMD_SIZE, true, true },
};

KTEST_TABLE(tlbflush, user_range_whole_asid, user_ranges, c)
{
	unsigned long start = 0x100000000UL;
	EXPECT_EQ(tlb_user_range_is_whole_asid(start, start + c.pages * PAGE_SIZE, c.stride,
					       c.range_ops),
		  c.whole);
}

static const struct {
	unsigned long len;
	bool everything;
} kernel_ranges[] = {
	{ PAGE_SIZE, false },
	{ 0x20000000, false },
	{ 0x20000001, true },
	{ 0x40000000, true },
};

KTEST_TABLE(tlbflush, kernel_range_over_512mb_is_everything, kernel_ranges, c)
{
	unsigned long start = 0xffff000040000000UL;
	EXPECT_EQ(tlb_kernel_range_is_everything(start, start + c.len), c.everything);
}

/* ----------------------------------------------------------- range walk */

static const struct {
	unsigned long pages, stride;
	bool range_ops;
	unsigned int singles, ranges;
} range_walks[] = {
	{ 1, PAGE_SIZE, true, 1, 0 },
	{ 2, PAGE_SIZE, true, 0, 1 },
	{ 3, PAGE_SIZE, true, 1, 1 },
	{ 64, PAGE_SIZE, true, 0, 1 },
	{ 66, PAGE_SIZE, true, 0, 2 },
	{ 2097151, PAGE_SIZE, true, 1, 4 },
	{ 5, PAGE_SIZE, false, 5, 0 },
	{ 8191, PAGE_SIZE, false, 8191, 0 },
	{ 16384, PMD_SIZE, true, 0, 1 },
	{ 16384, PMD_SIZE, false, 2, 0 },
};

KTEST_TABLE(tlbflush, range_walk_covers_exactly, range_walks, c)
{
	const unsigned long start = 0x100000000UL;
	unsigned long next = start, covered = 0;
	unsigned int singles = 0, ranges = 0;
	bool gap = false, bad_operand = false;

	__tlb_range_walk(
		start, c.pages, c.stride, c.range_ops,
		[&](unsigned long addr) {
			gap |= addr != next;
			next = addr + c.stride;
			covered += c.stride >> PAGE_SHIFT;
			singles++;
		},
		[&](unsigned long addr, unsigned int scale, unsigned int num) {
			gap |= addr != next;
			bad_operand |= scale > 3 || num > 31 || !c.range_ops;
			unsigned long pages = __tlbi_range_pages(scale, num);
			next = addr + pages * PAGE_SIZE;
			covered += pages;
			ranges++;
		});

	EXPECT_FALSE(gap);
	EXPECT_FALSE(bad_operand);
	EXPECT_EQ(covered, c.pages);
	EXPECT_EQ(singles, c.singles);
	EXPECT_EQ(ranges, c.ranges);
}

/* ------------------------------------------------------- real flushes */

namespace {

bool cpu_has_tlb_range(void)
{
	return cpuid_field(read_sysreg(id_aa64isar0_el1), 56) == 2;
}

/* The user page table installed on CPU 0 of a sandbox, as an address space. */
struct installed_mm {
	struct mm_struct_storage mm_storage = {};
	struct mm_struct &mm = mm_storage.mm;
	struct vm_area_struct vma;

	installed_mm()
	{
		empty_mm(&mm);
		mm.pgd = test_pgd;
		vma = { .vm_start = TEST_VA, .vm_end = TEST_VA + PAGE_SIZE, .vm_mm = &mm, .vm_flags = VM_READ | VM_WRITE };
		build_test_tables();
		current->active_mm = &mm;
		switch_user_mm(&init_mm, &mm, current);
	}
};

} // namespace

enum flush_kind { FLUSH_PAGE, FLUSH_RANGE, FLUSH_RANGE_OPS, FLUSH_RANGE_OVER, FLUSH_ASID };

static const struct {
	const char *what;
	enum flush_kind kind;
	int other_cpus;		// also running the address space
	bool kpti;
} real_flushes[] = {
	{ "page, this CPU only", FLUSH_PAGE, 0, false },
	{ "page, broadcast", FLUSH_PAGE, 1, false },
	{ "page, broadcast, isolation pair", FLUSH_PAGE, 1, true },
	{ "range, this CPU only", FLUSH_RANGE, 0, false },
	{ "range, broadcast", FLUSH_RANGE, 1, false },
	{ "range by range operations, broadcast", FLUSH_RANGE_OPS, 1, false },
	{ "range by range operations, isolation pair", FLUSH_RANGE_OPS, 1, true },
	// The range lies after the test page: only a whole-ASID flush reaches it.
	{ "range over the limit, this CPU only", FLUSH_RANGE_OVER, 0, false },
	{ "range over the limit, broadcast, isolation pair", FLUSH_RANGE_OVER, 1, true },
	{ "whole ASID, this CPU only", FLUSH_ASID, 0, false },
	{ "whole ASID, broadcast", FLUSH_ASID, 1, true },
};

KTEST_TABLE(tlbflush, user_flush_drops_cached_translation, real_flushes, c)
{
	if (c.kind == FLUSH_RANGE_OPS && !cpu_has_tlb_range()) {
		ktest_skip(t, "no TLB range instructions");
		return;
	}
	asid_sandbox s(16, c.kpti);
	installed_mm m;
	ASSERT_EQ(read_test_va(), page_a[0]); // now cached under the ASID
	atomic_add(c.other_cpus, &m.mm.context.nr_active_mm);

	point_test_va_at(page_b);
	{
		// Range operations where the case wants them; over the limit without them.
		bool range_ops = c.kind == FLUSH_RANGE_OPS ||
				 (c.kind != FLUSH_RANGE_OVER && cpus_have_cap(ARM64_FEAT_TLB_RANGE));
		ktest_borrowed_cap range(ARM64_FEAT_TLB_RANGE, range_ops);
		switch (c.kind) {
		case FLUSH_PAGE:
			tlb_flush_user_page(&m.vma, TEST_VA);
			break;
		case FLUSH_RANGE:
		case FLUSH_RANGE_OPS:
			// 64 pages before the test page and 3 after: odd counts and ranges.
			tlb_flush_user_range(&m.vma, TEST_VA - 64 * PAGE_SIZE, TEST_VA + 4 * PAGE_SIZE,
					     PAGE_SIZE, true);
			break;
		case FLUSH_RANGE_OVER:
			tlb_flush_user_range(&m.vma, TEST_VA + PAGE_SIZE,
					     TEST_VA + (1 + MAX_TLBI_OPS) * PAGE_SIZE, PAGE_SIZE, true);
			break;
		case FLUSH_ASID:
			tlb_flush_asid(&m.mm);
			break;
		}
	}

	EXPECT_EQ(read_test_va(), page_b[0]);
	atomic_sub(c.other_cpus, &m.mm.context.nr_active_mm);
	switch_user_mm(&m.mm, &init_mm, current);
}

/* An address space no CPU runs needs no invalidation now: it is marked stale instead. */
KTEST(tlbflush, user_flush_of_idle_mm_marks_every_cpu)
{
	asid_sandbox s(16, false);
	static struct mm_struct_storage mm_storage = {};
	static struct mm_struct &mm = mm_storage.mm;
	empty_mm(&mm);
	struct vm_area_struct vma = { .vm_start = TEST_VA, .vm_end = TEST_VA + PAGE_SIZE, .vm_mm = &mm, .vm_flags = VM_READ };

	tlb_flush_user_page(&vma, TEST_VA);
	EXPECT_EQ(bitmap_weight(mm_cpumask_bits(&mm), nr_cpu_ids), nr_cpu_ids);
}

/* A kernel-range flush drops the address for every ASID, page by page or as everything. */
static const struct {
	unsigned long len;
} kernel_flushes[] = { { PAGE_SIZE }, { 0x20000001UL } };

KTEST_TABLE(tlbflush, kernel_range_drops_cached_translation, kernel_flushes, c)
{
	asid_sandbox s(16, false);
	installed_mm m;
	ASSERT_EQ(read_test_va(), page_a[0]);
	point_test_va_at(page_b);
	tlb_flush_kernel_range(TEST_VA, TEST_VA + c.len);
	EXPECT_EQ(read_test_va(), page_b[0]);
	switch_user_mm(&m.mm, &init_mm, current);
}
