/*
 * User access to physical memory (attributes and the ranges allowed) and
 * the mmap layout a new program gets.
 */
#include <asm/io.h>
#include <asm/pgtable-hwdef.h>
#include "../../../../mm/tests/memblock_fixture.h"
#include <tovek/ktest.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>


namespace {
constexpr u64 user_rw = PTE_VALID | PTE_USER | PTE_AF | PTE_SHARED | PTE_NG | PTE_WRITE |
			PTE_ATTRINDX(MT_NORMAL);
constexpr u64 xn = PTE_PXN | PTE_UXN;
constexpr u64 with_attr(u64 prot, u64 attr)
{
	return (prot & ~PTE_ATTRINDX_MASK) | PTE_ATTRINDX(attr);
}
constexpr unsigned int o_sync = 0x101000;
constexpr unsigned long uart_pfn = 0x09000000 >> PAGE_SHIFT;
} // namespace

static const struct {
	bool ram;
	unsigned int f_flags;
	u64 prot;
	u64 expected;
} access_prot_cases[] = {
	{ false, 0, user_rw, with_attr(user_rw, MT_DEVICE_nGnRnE) | xn },
	{ false, o_sync, user_rw, with_attr(user_rw, MT_DEVICE_nGnRnE) | xn },
	{ true, o_sync, user_rw, with_attr(user_rw, MT_NORMAL_NC) | xn },
	{ true, 0, user_rw, user_rw },
	{ true, 02, user_rw | PTE_UXN, user_rw | PTE_UXN },
};

KTEST_TABLE(mmap, phys_mem_access_prot, access_prot_cases, c)
{
	unsigned long pfn = c.ram ? memblock_start_of_DRAM() >> PAGE_SHIFT : uart_pfn;
	EXPECT_EQ(phys_mem_access_prot_flags(c.f_flags, pfn, PAGE_SIZE, c.prot), c.expected);
}

static const struct {
	unsigned long pfn;
	size_t size;
	bool valid;
} mmap_range_cases[] = {
	{ 0, 0, true },
	{ ((1UL << 52) >> PAGE_SHIFT) - 1, PAGE_SIZE - 1, true },
	{ ((1UL << 52) >> PAGE_SHIFT) - 1, PAGE_SIZE, false },
	{ (1UL << 52) >> PAGE_SHIFT, 0, false },
	{ 0x40000, SZ_1G, true },
	// Ends that wrap past 2^64 are not small addresses.
	{ 1UL << 48, 0, false },
	{ ((1UL << 52) >> PAGE_SHIFT) - 1, ~0UL - (1UL << 52) + PAGE_SIZE + 1, false },
};

KTEST_TABLE(mmap, valid_mmap_phys_addr_range_stops_at_bit_52, mmap_range_cases, c)
{
	EXPECT_EQ(valid_mmap_phys_addr_range(c.pfn, c.size) != 0, c.valid);
}

static const struct {
	phys_addr_t base;
	size_t size;
	bool valid;
} phys_range_cases[] = {
	{ 0x80000000, PAGE_SIZE, true },
	{ 0x80000000 + SZ_2M - PAGE_SIZE, PAGE_SIZE, true },
	// Runs past the end of memory.
	{ 0x80000000 + SZ_2M - PAGE_SIZE, 2 * PAGE_SIZE, false },
	{ 0x09000000, PAGE_SIZE, false },
	// Memory the kernel does not map, even if the range goes on into mapped memory.
	{ 0x80000000 + SZ_4M, PAGE_SIZE, false },
	{ 0x80000000 + SZ_4M, 2 * PAGE_SIZE, false },
	{ 0x80000000 + SZ_4M - PAGE_SIZE, 2 * PAGE_SIZE, false },
};

KTEST_TABLE(mmap, valid_phys_addr_range_needs_mapped_memory, phys_range_cases, c)
{
	scoped_memblock m;
	memblock_add(0x80000000, SZ_2M);
	memblock_add(0x80000000 + SZ_4M - PAGE_SIZE, 3 * PAGE_SIZE);
	memblock_mark_nomap(0x80000000 + SZ_4M, PAGE_SIZE);
	EXPECT_EQ(valid_phys_addr_range(c.base, c.size) != 0, c.valid);
}

namespace {
constexpr unsigned long task_size = 1UL << 48;
constexpr unsigned long guard = SZ_16M;
constexpr unsigned long rnd = 0x1234UL << PAGE_SHIFT;
constexpr unsigned long unlimited = ~0UL;
/* Below the largest gap, five sixths of the user space, rounded up to a page. */
constexpr unsigned long max_gap_base = 0x2aaaaaab0000;
} // namespace

static const struct {
	const char *what;
	struct mmap_layout_inputs in;
	unsigned long base;
	bool bottom_up;
} layout_cases[] = {
	{ "8 MB stack, randomised", { 0, SZ_8M, false, guard, true, rnd },
	  task_size - (SZ_8M + guard + 0x3fff0000) - rnd, false },
	// The small gap is raised to 128 MB.
	{ "8 MB stack", { 0, SZ_8M, false, guard, false, rnd }, task_size - SZ_128M, false },
	{ "stack of half the space", { 0, 1UL << 47, false, guard, false, 0 },
	  task_size - (1UL << 47) - guard, false },
	// Above five sixths of the space the gap stops growing.
	{ "huge stack", { 0, 0xe00000000000UL, false, guard, false, 0 }, max_gap_base, false },
	// The pad would overflow: it is left out, and the gap is clamped.
	{ "near-unlimited stack", { 0, unlimited - 1, false, guard, true, 0 },
	  max_gap_base, false },
	{ "unaligned random offset", { 0, SZ_8M, false, guard, true, rnd + 0x100 },
	  task_size - (SZ_8M + guard + 0x3fff0000) - rnd, false },
	{ "unlimited stack", { 0, unlimited, false, guard, true, rnd }, (task_size / 4) + rnd, true },
	{ "unlimited, not randomised", { 0, unlimited, false, guard, false, rnd }, task_size / 4, true },
	{ "compat personality", { 0x0200000, SZ_8M, false, guard, false, 0 }, task_size / 4, true },
	{ "legacy sysctl", { 0, SZ_8M, true, guard, false, 0 }, task_size / 4, true },
};

KTEST_TABLE(mmap, layout_of_a_new_program, layout_cases, c)
{
	struct mmap_layout l = mmap_choose_layout(&c.in);
	EXPECT_EQ(l.mmap_base, c.base);
	EXPECT_EQ(l.bottom_up, c.bottom_up);
}

static const struct {
	u64 random;
	unsigned int bits;
	unsigned long rnd;
} rnd_cases[] = {
	{ ~0ULL, 14, 0x3fffUL << PAGE_SHIFT },
	{ ~0ULL, 29, ((1UL << 29) - 1) << PAGE_SHIFT },
	{ 0x12345ULL, 14, 0x2345UL << PAGE_SHIFT },
};

KTEST_TABLE(mmap, random_offset_keeps_only_its_bits, rnd_cases, c)
{
	EXPECT_EQ(mmap_rnd_from(c.random, c.bits), c.rnd);
}
