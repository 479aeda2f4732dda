/*
 * Corrupted copies of QEMU's tree through the early scans and the
 * unflattening. Each copy ends exactly where its mapping ends, with an
 * unmapped page after it: a read past the blob faults and stops the run.
 */
#include "fdt_fixture.h"
#include "../../../mm/tests/memblock_fixture.h"
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/gfp.h>
#include <tovek/memblock.h>
#include <tovek/mm.h>
#include <tovek/of.h>
#include <asm/fixmap.h>
#include <asm/memory.h>

static constexpr int FUZZ_ROUNDS = 200;
// The spare slot at the top (FIX_BTMAP_END) stays unmapped: it is the guard page.
static constexpr unsigned int MAX_WINDOW_SLOTS = FIX_BTMAP_BEGIN - FIX_BTMAP_END;

/* Slot k (1 = just below the guard) of a window of n slots. */
static enum fixed_addresses window_slot(unsigned int k)
{
	return static_cast<enum fixed_addresses>(FIX_BTMAP_END + k);
}

static u64 prng_state;

static u64 prng_next(void)
{
	// xorshift64*: fixed seed, the same corruptions on every run.
	prng_state ^= prng_state >> 12;
	prng_state ^= prng_state << 25;
	prng_state ^= prng_state >> 27;
	return prng_state * 0x2545f4914f6cdd1dULL;
}

static bool value_inside(const struct property *pp, const char *lo, const char *hi)
{
	const char *v = static_cast<const char *>(pp->value);
	// Synthesised names live right after their record, in the tree's block.
	if (v == reinterpret_cast<const char *>(pp + 1))
		return true;
	return v >= lo && v + pp->length <= hi && pp->length >= 0;
}

static void *fuzz_alloc(u64 size, u64 align)
{
	(void)align;
	return kzalloc(size, GFP_KERNEL);
}

/* Property values of every node in the tree lie inside [lo, hi). */
static int values_outside(struct device_node *np, const char *lo, const char *hi)
{
	int bad = 0;
	for (; np; np = np->sibling) {
		for (struct property *pp = np->properties; pp; pp = pp->next)
			bad += !value_inside(pp, lo, hi);
		bad += values_outside(np->child, lo, hi);
	}
	return bad;
}

KTEST(fdt_fuzz, corrupted_boot_trees)
{
	const void *pristine = initial_boot_params;
	ASSERT_TRUE(pristine != nullptr);
	// libfdt wants the blob 8-byte aligned, and the copy ends at the
	// guard: its extent is rounded up to 8 bytes (fdt_open_into below).
	u32 size = ALIGN(fdt_totalsize(pristine), 8);
	unsigned int slots = static_cast<unsigned int>(DIV_ROUND_UP(size, PAGE_SIZE));
	size_t window = static_cast<size_t>(slots) * PAGE_SIZE;
	if (slots > MAX_WINDOW_SLOTS) {
		ktest_skip(t, "the boot tree is larger than the fixmap window");
		return;
	}
	// Corruptions land where the scans read: the header and the used blocks.
	u32 used = max(fdt_off_dt_struct(pristine) + fdt_size_dt_struct(pristine),
		       fdt_off_dt_strings(pristine) + fdt_size_dt_strings(pristine));
	used = min(used, size);

	struct page *block = alloc_pages(GFP_KERNEL, get_order(window));
	ASSERT_TRUE(block != nullptr);
	phys_addr_t phys = page_to_phys(block);
	for (unsigned int k = 1; k <= slots; k++)
		__set_fixmap(window_slot(k), phys + (slots - k) * PAGE_SIZE, prot_kernel(PROT_NORMAL));
	char *window_end = reinterpret_cast<char *>(fix_to_virt(FIX_BTMAP_END));
	char *copy = window_end - size;

	prng_state = 0x7f4a7c159e3779b9ULL;
	int accepted = 0, trees = 0, outside = 0;
	static char cmdline[COMMAND_LINE_SIZE];
	for (int round = 0; round < FUZZ_ROUNDS; round++) {
		if (fdt_open_into(pristine, copy, static_cast<int>(size))) {
			EXPECT_TRUE(false);
			break;
		}
		int flips = 1 + static_cast<int>(prng_next() % 4);
		for (int i = 0; i < flips; i++) {
			u64 r = prng_next();
			u32 pos = (r & 3) == 0 ? static_cast<u32>((r >> 8) % sizeof(struct fdt_header))
					       : static_cast<u32>((r >> 8) % used);
			if (pos >= 4 && pos < 8)
				continue; // totalsize: the blob's extent
			copy[pos] = static_cast<char>(r >> 40);
		}

		{
			scoped_fdt f(copy);
			scoped_memblock m;
			scoped_reserved_mem r;
			if (early_init_dt_verify(copy)) {
				accepted++;
				memset(cmdline, 0, sizeof(cmdline));
				early_init_dt_scan_root();
				early_init_dt_scan_chosen(cmdline);
				early_init_dt_scan_memory();
				early_init_dt_check_for_usable_mem_range();
				early_init_fdt_scan_reserved_mem();
			}
		}

		struct device_node *root = nullptr;
		void *mem = __unflatten_device_tree(copy, nullptr, &root, fuzz_alloc, true);
		if (mem) {
			trees += root != nullptr;
			outside += values_outside(root, copy, window_end);
			kfree(mem);
		}
	}

	for (unsigned int k = 1; k <= slots; k++)
		clear_fixmap(window_slot(k));
	__free_pages(block, get_order(window));

	EXPECT_EQ(outside, 0);
	// Most single-byte corruptions leave a usable blob: the run really exercised the walk.
	EXPECT_GE(accepted, FUZZ_ROUNDS / 4);
	EXPECT_GE(trees, FUZZ_ROUNDS / 4);
}
