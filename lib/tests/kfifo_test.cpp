/*
 * kfifo: sizes, copies that wrap at the buffer end (also when the counters
 * wrap at 2^32), records cut to what their header can say, user copies
 * that stop at a fault without counting a partial element, and the
 * scatterlists that describe the buffer for DMA.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <tovek/kfifo.h>
#include <tovek/ktest.h>
#include <tovek/mm.h>
#include <tovek/scatterlist.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <uapi/tovek/errno.h>

static const struct {
	unsigned int size;
	size_t esize;
	int err;
	unsigned int elements;
} alloc_cases[] = {
	{ 5, 1, 0, 8 },
	{ 8, 4, 0, 8 },
	{ 2, 16, 0, 2 },
	{ 1, 1, -EINVAL, 0 },
	{ 0, 1, -EINVAL, 0 },
	{ 0x80000001u, 1, -EINVAL, 0 }, // rounds up past 2^31
	{ 16, 0, -EINVAL, 0 },
};

KTEST_TABLE(kfifo, alloc_rounds_up_to_a_power_of_two, alloc_cases, c)
{
	struct __kfifo f;
	EXPECT_EQ(__kfifo_alloc(&f, c.size, c.esize, GFP_KERNEL), c.err);
	if (c.err) {
		EXPECT_TRUE(f.data == nullptr);
		EXPECT_EQ(f.mask, 0u);
		return;
	}
	EXPECT_EQ(f.mask + 1, c.elements);
	EXPECT_GE(ksize(f.data), c.elements * c.esize);
	__kfifo_free(&f);
	EXPECT_TRUE(f.data == nullptr);
	EXPECT_EQ(f.mask, 0u);
}

static const struct {
	unsigned int bytes;
	size_t esize;
	int err;
	unsigned int elements;
} init_cases[] = {
	{ 100, 4, 0, 16 },
	{ 64, 1, 0, 64 },
	{ 7, 4, -EINVAL, 0 },
	{ 0, 4, -EINVAL, 0 },
};

KTEST_TABLE(kfifo, init_rounds_the_buffer_down, init_cases, c)
{
	static unsigned char buffer[100];
	struct __kfifo f;
	EXPECT_EQ(__kfifo_init(&f, buffer, c.bytes, c.esize), c.err);
	EXPECT_EQ(c.err ? 0 : f.mask + 1, c.elements);
	EXPECT_TRUE(f.data == buffer);
}

/* Where both counters start: at 0, and just before they wrap at 2^32. */
static const struct {
	unsigned int start;
} wrap_cases[] = { { 0 }, { 0xfffffffdu }, { 0xfffffff8u } };

KTEST_TABLE(kfifo, copies_wrap_at_the_buffer_end, wrap_cases, c)
{
	kfifo_ptr_of<u32, 0> f;
	ASSERT_EQ(kfifo_alloc(&f, 8, GFP_KERNEL), 0);
	f.fifo.in = f.fifo.out = c.start;

	u32 in[12], out[16] = {};
	for (u32 i = 0; i < 12; i++)
		in[i] = i + 1;
	EXPECT_EQ(kfifo_in(&f, in, 6), 6u);
	EXPECT_EQ(kfifo_out(&f, out, 5), 5u);
	EXPECT_EQ(kfifo_in(&f, in + 6, 6), 6u);
	EXPECT_EQ(f.fifo.in - f.fifo.out, 7u);
	EXPECT_EQ(kfifo_len(&f), 7u);
	EXPECT_EQ(kfifo_avail(&f), 1u);

	// Full: only what fits goes in.
	EXPECT_EQ(kfifo_in(&f, in, 2), 1u);
	EXPECT_TRUE(kfifo_is_full(&f));
	EXPECT_EQ(kfifo_out_peek(&f, out + 5, 1), 1u);
	EXPECT_EQ(kfifo_out(&f, out + 5, 11), 8u);
	EXPECT_EQ(memcmp(in, out, 12 * sizeof(u32)), 0);
	EXPECT_EQ(out[12], 1u);
	EXPECT_TRUE(kfifo_is_empty(&f));
	EXPECT_EQ(kfifo_out(&f, out, 1), 0u);
	kfifo_free(&f);
}

KTEST(kfifo, single_elements_of_a_declared_fifo)
{
	// Constant-initialised: usable with no set-up code.
	static kfifo_buf_of<u16, 4> f;
	u16 v = 0;

	EXPECT_EQ(kfifo_size(&f), 4u);
	EXPECT_EQ(kfifo_esize(&f), 2u);
	EXPECT_EQ(kfifo_get(&f, &v), 0u);
	for (u16 i = 1; i <= 4; i++)
		EXPECT_EQ(kfifo_put(&f, i), 1u);
	EXPECT_EQ(kfifo_put(&f, static_cast<u16>(5)), 0u);
	EXPECT_EQ(kfifo_peek(&f, &v), 1u);
	EXPECT_EQ(v, 1);
	kfifo_skip(&f);
	EXPECT_EQ(kfifo_get(&f, &v), 1u);
	EXPECT_EQ(v, 2);
	kfifo_reset_out(&f);
	EXPECT_TRUE(kfifo_is_empty(&f));
}

namespace {

/* Bytes i + seed, so that records can be told apart. */
void fill(unsigned char *p, unsigned int len, unsigned char seed)
{
	for (unsigned int i = 0; i < len; i++)
		p[i] = static_cast<unsigned char>(i + seed);
}

bool filled(const unsigned char *p, unsigned int len, unsigned char seed)
{
	for (unsigned int i = 0; i < len; i++)
		if (p[i] != static_cast<unsigned char>(i + seed))
			return false;
	return true;
}

} // namespace

/* A record longer than its header can say is stored cut, header and data in agreement. */
static const struct {
	size_t recsize;
	unsigned int len, stored;
} long_record_cases[] = {
	{ 1, 300, 255 },
	{ 1, 255, 255 },
	{ 2, 300, 300 },
	{ 2, 70000, 0 }, // cut to 65,535: still more than the fifo holds
};

KTEST_TABLE(kfifo, records_are_cut_to_what_the_header_says, long_record_cases, c)
{
	static unsigned char data[70000], out[1024];
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 1024, 1, GFP_KERNEL), 0);
	// Start on the last byte: a 2-byte header wraps.
	f.in = f.out = 1023;

	fill(data, c.len, 3);
	EXPECT_EQ(__kfifo_in_r(&f, data, c.len, c.recsize), c.stored);
	static const unsigned char next[] = "next";
	EXPECT_EQ(__kfifo_in_r(&f, next, 4, c.recsize), 4u);
	if (c.stored) {
		EXPECT_EQ(__kfifo_len_r(&f, c.recsize), c.stored);
		EXPECT_EQ(f.in - f.out, c.stored + 4 + 2 * c.recsize);
		EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), c.recsize), c.stored);
		EXPECT_TRUE(filled(out, c.stored, 3));
	}
	// The following record is where its header says.
	EXPECT_EQ(__kfifo_out_r(&f, out, sizeof(out), c.recsize), 4u);
	EXPECT_EQ(memcmp(out, "next", 4), 0);
	EXPECT_EQ(f.in, f.out);
	__kfifo_free(&f);
}

KTEST(kfifo, record_that_does_not_fit_stores_nothing)
{
	struct kfifo_rec_ptr_1 f;
	unsigned char buf[32] = {};
	ASSERT_EQ(kfifo_alloc(&f, 32, GFP_KERNEL), 0);
	ASSERT_EQ(kfifo_in(&f, buf, 10), 10u); // 11 bytes used, 21 free

	EXPECT_EQ(kfifo_in(&f, buf, 21), 0u); // 21 + 1 does not fit
	EXPECT_EQ(kfifo_len(&f), 11u);
	EXPECT_EQ(kfifo_avail(&f), 20u);
	EXPECT_EQ(kfifo_in(&f, buf, 20), 20u);
	EXPECT_EQ(kfifo_avail(&f), 0u);
	kfifo_free(&f);
}

KTEST(kfifo, reading_a_record_short_discards_the_rest)
{
	struct kfifo_rec_ptr_1 f;
	unsigned char rec[20], out[20] = {};
	ASSERT_EQ(kfifo_alloc(&f, 64, GFP_KERNEL), 0);
	fill(rec, 20, 1);
	ASSERT_EQ(kfifo_in(&f, rec, 20), 20u);
	ASSERT_EQ(kfifo_in(&f, rec, 5), 5u);

	EXPECT_EQ(kfifo_out_peek(&f, out, 10), 10u);
	EXPECT_EQ(kfifo_peek_len(&f), 20u); // peeking consumed nothing
	EXPECT_EQ(kfifo_out(&f, out, 10), 10u);
	EXPECT_TRUE(filled(out, 10, 1));
	EXPECT_EQ(kfifo_peek_len(&f), 5u);
	EXPECT_EQ(kfifo_len(&f), 6u);
	kfifo_skip(&f);
	EXPECT_TRUE(kfifo_is_empty(&f));
	EXPECT_EQ(kfifo_out(&f, out, 10), 0u);
	kfifo_free(&f);
}

KTEST(kfifo, user_record_is_cut_to_255_bytes)
{
	el0_user_pages pages;
	fill(el0_user_pages::kernel_view(EL0_DATA_VA), 300, 7);
	struct kfifo_rec_ptr_1 f;
	unsigned int copied = 0;
	ASSERT_EQ(kfifo_alloc(&f, 256, GFP_KERNEL), 0);

	EXPECT_EQ(kfifo_from_user(&f, pages.user(EL0_DATA_VA), 300, &copied), 0);
	EXPECT_EQ(copied, 255u);
	EXPECT_EQ(kfifo_peek_len(&f), 255u);
	EXPECT_EQ(kfifo_len(&f), 256u);

	// Does not fit again: nothing stored, nothing copied.
	EXPECT_EQ(kfifo_from_user(&f, pages.user(EL0_DATA_VA), 300, &copied), 0);
	EXPECT_EQ(copied, 0u);

	// Out to user memory past the first page of data.
	memset(el0_user_pages::kernel_view(EL0_DATA_VA + 1024), 0, 300);
	EXPECT_EQ(kfifo_to_user(&f, pages.user(EL0_DATA_VA + 1024), 1000, &copied), 0);
	EXPECT_EQ(copied, 255u);
	EXPECT_TRUE(filled(el0_user_pages::kernel_view(EL0_DATA_VA + 1024), 255, 7));
	EXPECT_TRUE(kfifo_is_empty(&f));
	EXPECT_EQ(kfifo_to_user(&f, pages.user(EL0_DATA_VA + 1024), 1000, &copied), 0);
	EXPECT_EQ(copied, 0u);
	kfifo_free(&f);
}

KTEST(kfifo, user_faults_count_only_whole_elements)
{
	el0_user_pages pages;
	kfifo_ptr_of<u32, 0> f;
	unsigned int copied = 99;
	u32 got[8];
	ASSERT_EQ(kfifo_alloc(&f, 8, GFP_KERNEL), 0);

	// 6 bytes before the unmapped page: at most one whole element, never the partial second.
	// Three elements before the buffer end, so the copy is split in two.
	f.fifo.in = f.fifo.out = 5;
	fill(el0_user_pages::kernel_view(EL0_DATA_END - 6), 6, 1);
	EXPECT_EQ(kfifo_from_user(&f, pages.user(EL0_DATA_END - 6), 16, &copied), -EFAULT);
	EXPECT_LE(copied, 4u);
	EXPECT_EQ(copied % 4, 0u);
	EXPECT_EQ(kfifo_len(&f) * 4, copied);
	if (copied) {
		EXPECT_EQ(kfifo_out_peek(&f, got, 1), 1u);
		EXPECT_TRUE(filled(reinterpret_cast<unsigned char *>(got), 4, 1));
	}

	// In across the buffer end, then out to a range that faults in its third element.
	kfifo_reset(&f);
	f.fifo.in = f.fifo.out = 5;
	fill(el0_user_pages::kernel_view(EL0_DATA_VA), 20, 9);
	EXPECT_EQ(kfifo_from_user(&f, pages.user(EL0_DATA_VA), 20, &copied), 0);
	EXPECT_EQ(copied, 20u);
	EXPECT_EQ(kfifo_len(&f), 5u);
	EXPECT_EQ(kfifo_out_peek(&f, got, 8), 5u);
	EXPECT_TRUE(filled(reinterpret_cast<unsigned char *>(got), 20, 9));

	memset(el0_user_pages::kernel_view(EL0_DATA_END - 10), 0, 10);
	EXPECT_EQ(kfifo_to_user(&f, pages.user(EL0_DATA_END - 10), 20, &copied), -EFAULT);
	EXPECT_LE(copied, 8u);
	EXPECT_EQ(copied % 4, 0u);
	EXPECT_EQ(kfifo_len(&f), 5 - copied / 4);
	EXPECT_TRUE(filled(el0_user_pages::kernel_view(EL0_DATA_END - 10), copied, 9));

	// Records move whole or not at all.
	struct kfifo_rec_ptr_2 r;
	ASSERT_EQ(kfifo_alloc(&r, 64, GFP_KERNEL), 0);
	EXPECT_EQ(kfifo_from_user(&r, pages.user(EL0_DATA_END - 6), 16, &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_TRUE(kfifo_is_empty(&r));
	static const unsigned char rec[] = "0123456789";
	ASSERT_EQ(kfifo_in(&r, rec, 10), 10u);
	EXPECT_EQ(kfifo_to_user(&r, pages.user(EL0_DATA_END - 6), 16, &copied), -EFAULT);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_peek_len(&r), 10u);
	kfifo_free(&r);
	kfifo_free(&f);
}

namespace {

struct sg_want {
	const void *addr;
	unsigned int length;
};

bool entry_is(const struct scatterlist *sg, const void *addr, unsigned int length)
{
	return sg_page(sg) == virt_to_page(addr) && sg->offset == (reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK) &&
	       sg->length == length;
}

} // namespace

KTEST(kfifo, dma_describes_both_pieces_of_a_wrap)
{
	struct kfifo f;
	ASSERT_EQ(kfifo_alloc(&f, 256, GFP_KERNEL), 0);
	auto *data = static_cast<unsigned char *>(f.fifo.data);
	f.fifo.in = f.fifo.out = 200;

	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	EXPECT_EQ(kfifo_dma_in_prepare(&f, sg, 3, 100), 2u);
	EXPECT_TRUE(entry_is(&sg[0], data + 200, 56));
	EXPECT_TRUE(entry_is(&sg[1], data, 44));
	// Only as many entries as given.
	EXPECT_EQ(kfifo_dma_in_prepare(&f, sg, 1, 100), 1u);
	kfifo_dma_in_finish(&f, 100);
	EXPECT_EQ(kfifo_len(&f), 100u);

	sg_init_table(sg, 3);
	EXPECT_EQ(kfifo_dma_out_prepare(&f, sg, 3, 1000), 2u);
	EXPECT_TRUE(entry_is(&sg[0], data + 200, 56));
	EXPECT_TRUE(entry_is(&sg[1], data, 44));
	kfifo_dma_out_finish(&f, 100);
	EXPECT_TRUE(kfifo_is_empty(&f));
	EXPECT_EQ(kfifo_dma_out_prepare(&f, sg, 3, 10), 0u);

	// The second piece goes on past a chain entry, which stays a link.
	struct scatterlist a[2], b[2];
	f.fifo.in = f.fifo.out = 200;
	sg_init_table(a, 2);
	sg_init_table(b, 2);
	sg_chain(a, 2, b);
	EXPECT_EQ(kfifo_dma_in_prepare(&f, a, 3, 100), 2u);
	EXPECT_TRUE(entry_is(&a[0], data + 200, 56));
	EXPECT_TRUE(sg_is_chain(&a[1]) && sg_chain_ptr(&a[1]) == b);
	EXPECT_TRUE(entry_is(&b[0], data, 44));
	kfifo_free(&f);
}

/* A vmalloc buffer: one entry per run of physically following pages. */
KTEST(kfifo, dma_entries_follow_the_physical_pages)
{
	constexpr unsigned int pages = 4;
	auto *buf = static_cast<unsigned char *>(vmalloc(pages * PAGE_SIZE));
	ASSERT_TRUE(buf != nullptr);
	struct kfifo f;
	ASSERT_EQ(kfifo_init(&f, buf, pages * PAGE_SIZE), 0);

	unsigned int runs = 1;
	for (unsigned int i = 1; i < pages; i++)
		runs += page_to_pfn(vmalloc_to_page(buf + i * PAGE_SIZE)) !=
			page_to_pfn(vmalloc_to_page(buf + (i - 1) * PAGE_SIZE)) + 1;

	// 100 bytes into the first page, up to 50 bytes short of the end.
	f.fifo.in = f.fifo.out = 100;
	struct scatterlist sg[pages];
	sg_init_table(sg, pages);
	unsigned int len = pages * PAGE_SIZE - 150;
	ASSERT_EQ(kfifo_dma_in_prepare(&f, sg, pages, len), runs);
	unsigned int total = 0;
	for (unsigned int i = 0; i < runs; i++) {
		EXPECT_TRUE(sg_page(&sg[i]) == vmalloc_to_page(buf + 100 + total));
		EXPECT_EQ(sg[i].offset, i ? 0u : 100u);
		total += sg[i].length;
	}
	EXPECT_EQ(total, len);
	vfree(buf);
}

KTEST(kfifo, dma_records_leave_room_for_the_header)
{
	struct kfifo_rec_ptr_2 f;
	ASSERT_EQ(kfifo_alloc(&f, 128, GFP_KERNEL), 0);
	auto *data = static_cast<unsigned char *>(f.fifo.data);
	struct scatterlist sg[2];

	sg_init_table(sg, 2);
	EXPECT_EQ(kfifo_dma_in_prepare(&f, sg, 2, 127), 0u); // 127 + 2 does not fit
	EXPECT_EQ(kfifo_dma_in_prepare(&f, sg, 2, 40), 1u);
	EXPECT_TRUE(entry_is(&sg[0], data + 2, 40));
	fill(data + 2, 40, 5);
	kfifo_dma_in_finish(&f, 40);
	EXPECT_EQ(kfifo_peek_len(&f), 40u);
	EXPECT_EQ(kfifo_len(&f), 42u);

	sg_init_table(sg, 2);
	EXPECT_EQ(kfifo_dma_out_prepare(&f, sg, 2, 41), 0u); // more than is stored
	EXPECT_EQ(kfifo_dma_out_prepare(&f, sg, 2, 40), 1u);
	EXPECT_TRUE(entry_is(&sg[0], data + 2, 40));
	kfifo_dma_out_finish(&f, 0);
	EXPECT_TRUE(kfifo_is_empty(&f));
	kfifo_free(&f);
}
