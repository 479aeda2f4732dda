/*
 * The D-cache-clean page flag: a write by the kernel into a page clears
 * it, and an executable mapping makes the I-cache coherent only when it
 * is clear, so each change of contents costs one synchronisation.
 */
#include "../flush.h"

#include <asm/cacheflush.h>
#include <asm/memory.h>
#include <tovek/ktest.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/page-flags.h>
#include <tovek/string.h>

namespace {

constexpr unsigned long CLEAN = 1UL << PG_arch_1;
// Not PG_head: a lone page record cannot be a compound head.
constexpr unsigned long OTHERS = 0x700fUL | (1UL << 11) | (1UL << 9) | (1UL << 63);
static_assert(!(OTHERS & (1UL << PG_head)));

static const struct {
	unsigned long before, after;
} flush_cases[] = {
	{ CLEAN, 0 },
	{ CLEAN | OTHERS, OTHERS },	// only the flag is cleared
	{ OTHERS, OTHERS },
	{ 0, 0 },
};

KTEST_TABLE(flush, flush_dcache_page_clears_only_the_clean_flag, flush_cases, c)
{
	struct page page = {};

	page.flags = c.before;
	flush_dcache_page(&page);
	EXPECT_EQ(page.flags, c.after);
}

alignas(PAGE_SIZE) u8 text_page[PAGE_SIZE];

static const struct {
	const char *name;
	unsigned long icache_flags;
} alias_cases[] = {
	{ "non-aliasing I-cache", 0 },
	{ "aliasing I-cache", 1UL << ICACHEF_ALIASING },
};

/* The first executable mapping after a change synchronises; later ones do not. */
KTEST_TABLE(flush, icache_synchronised_once_per_change, alias_cases, c)
{
	struct page page = {};
	unsigned long saved = __icache_flags;

	page.flags = OTHERS;
	__icache_flags = c.icache_flags;
	EXPECT_TRUE(sync_icache_page(&page, text_page));
	EXPECT_EQ(page.flags, OTHERS | CLEAN);
	EXPECT_FALSE(sync_icache_page(&page, text_page));
	EXPECT_FALSE(sync_icache_page(&page, text_page));

	flush_dcache_page(&page);	// the kernel wrote into it
	EXPECT_TRUE(sync_icache_page(&page, text_page));
	EXPECT_FALSE(sync_icache_page(&page, text_page));
	EXPECT_EQ(page.flags, OTHERS | CLEAN);
	__icache_flags = saved;
}

static const struct {
	const char *name;
	unsigned long vm_flags;
	unsigned long icache_flags;
} poke_cases[] = {
	{ "data mapping", 0, 0 },
	{ "executable mapping", VM_EXEC, 0 },
	{ "executable mapping, aliasing I-cache", VM_EXEC, 1UL << ICACHEF_ALIASING },
};

/* A write into another task's page (a debugger's poke): exactly len bytes, at dst. */
KTEST_TABLE(flush, copy_to_user_page_writes_only_its_bytes, poke_cases, c)
{
	static u8 dst[2 + 100];
	u8 src[100];
	struct vm_area_struct vma = {};
	unsigned long saved = __icache_flags;

	for (size_t i = 0; i < sizeof(src); i++)
		src[i] = static_cast<u8>(i + 1);
	memset(dst, 0xee, sizeof(dst));
	vma.vm_flags = c.vm_flags;
	__icache_flags = c.icache_flags;
	copy_to_user_page(&vma, nullptr, 0x400000, dst + 1, src, sizeof(src));
	__icache_flags = saved;
	EXPECT_EQ(memcmp(dst + 1, src, sizeof(src)), 0);
	EXPECT_EQ(dst[0], 0xeeU);
	EXPECT_EQ(dst[sizeof(dst) - 1], 0xeeU);
}

/* Two RAM pages in the linear map, with their page records, from the page allocator. */
struct page *linear_pages(void **to, void **from)
{
	// Before the hand-over the records may exist but nobody owns the pages yet.
	if (!totalram_pages())
		return nullptr;
	struct page *pages = alloc_pages(GFP_KERNEL, 1);
	if (!pages)
		return nullptr;
	*to = page_address(pages);
	*from = page_address(pages + 1);
	return pages;
}

KTEST(flush, copy_user_page_copies_and_marks_the_destination_unclean)
{
	void *to, *from;
	struct page *pages = linear_pages(&to, &from);

	if (!pages) {
		ktest_skip(t, "the page allocator has no memory yet");
		return;
	}
	u8 *src = static_cast<u8 *>(from);
	for (size_t i = 0; i < PAGE_SIZE; i++)
		src[i] = static_cast<u8>(i * 7 + 1);
	memset(to, 0, PAGE_SIZE);
	struct page *dst_page = virt_to_page(to), *src_page = virt_to_page(from);
	EXPECT_EQ(dst_page, pages);
	dst_page->flags |= CLEAN;
	src_page->flags |= CLEAN;

	__cpu_copy_user_page(to, from, 0x400000);
	EXPECT_EQ(memcmp(to, from, PAGE_SIZE), 0);
	EXPECT_EQ(dst_page->flags & CLEAN, 0UL);
	EXPECT_EQ(src_page->flags & CLEAN, CLEAN);	// the source did not change

	__cpu_clear_user_page(to, 0x400000);
	EXPECT_EQ(memchr_inv(to, 0, PAGE_SIZE), nullptr);
	src_page->flags &= ~CLEAN;
	__free_pages(pages, 1);
}

} // namespace
