/*
 * Pipe-backed iterators on a 16-slot ring built by hand: which copies
 * extend a buffer and which start one, page hand-overs and their
 * references, trimming on advance and revert, the room left, and the
 * report of a cursor that disagrees with the ring.
 */
#include <asm/memory.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/pipe_fs_i.h>
#include <tovek/string.h>
#include <tovek/uio.h>

namespace {

constexpr unsigned int SLOTS = 16;

/* A ring of 16 empty slots; what is still in it at the end is released. */
struct test_pipe {
	struct pipe_buffer bufs[SLOTS];
	struct pipe_inode_info pipe;

	explicit test_pipe(unsigned int curbuf = 0)
	{
		memset(bufs, 0, sizeof(bufs));
		mutex_init(&pipe.mutex);
		pipe.nrbufs = 0;
		pipe.curbuf = curbuf;
		pipe.buffers = SLOTS;
		pipe.bufs = bufs;
	}
	~test_pipe()
	{
		for (; pipe.nrbufs; pipe.nrbufs--) {
			pipe_buf_release(&pipe, &bufs[pipe.curbuf]);
			pipe.curbuf = (pipe.curbuf + 1) % SLOTS;
		}
	}
	test_pipe(const test_pipe &) = delete;
	test_pipe &operator=(const test_pipe &) = delete;

	struct pipe_buffer &buf(unsigned int k)
	{
		return bufs[k % SLOTS];
	}
	/* Fills n used slots with references to page, as another writer would have. */
	void prefill(unsigned int n, struct page *page)
	{
		for (unsigned int k = 0; k < n; k++) {
			get_page(page);
			buf(pipe.curbuf + k) = { page, 0, 100, &page_cache_pipe_buf_ops, 0, 0 };
		}
		pipe.nrbufs = n;
	}
	u8 *data(unsigned int k)
	{
		return static_cast<u8 *>(page_address(buf(k).page)) + buf(k).offset;
	}
};

/* A page of the test's own, with one reference. */
struct test_page {
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	~test_page()
	{
		if (page)
			put_page(page);
	}
};

alignas(16) u8 src[0x200];

void fill_src()
{
	for (size_t k = 0; k < sizeof(src); k++)
		src[k] = static_cast<u8>(k * 13 + 1);
}

} // namespace

/* From an empty ring, also one whose first slot is the last of the array. */
static const unsigned int start_slots[] = { 0, 15 };

KTEST_TABLE(iov_iter_pipe, copies_extend_one_allocated_buffer, start_slots, curbuf)
{
	test_pipe p(curbuf);
	struct iov_iter i;

	fill_src();
	iov_iter_pipe(&i, READ, &p.pipe, 1000);
	EXPECT_EQ(i.idx, static_cast<int>(curbuf));
	EXPECT_EQ(_copy_to_iter(src, 100, &i), 100UL);
	EXPECT_EQ(p.pipe.nrbufs, 1U);
	EXPECT_TRUE(p.buf(curbuf).ops == &default_pipe_buf_ops);
	EXPECT_EQ(p.buf(curbuf).len, 100U);
	EXPECT_EQ(i.idx, static_cast<int>(curbuf));
	EXPECT_EQ(i.iov_offset, 100UL);
	EXPECT_EQ(i.count, 900UL);

	EXPECT_EQ(_copy_to_iter(src + 100, 100, &i), 100UL);
	EXPECT_EQ(p.pipe.nrbufs, 1U);
	EXPECT_EQ(p.buf(curbuf).len, 200U);
	EXPECT_EQ(i.iov_offset, 200UL);
	EXPECT_EQ(i.count, 800UL);
	EXPECT_EQ(memcmp(p.data(curbuf), src, 200), 0);
}

/* A copy that does not fit the page goes on in a new buffer; the cursor follows. */
KTEST(iov_iter_pipe, copy_goes_on_in_the_next_buffer)
{
	test_pipe p;
	struct iov_iter i;

	fill_src();
	iov_iter_pipe(&i, READ, &p.pipe, 3 * PAGE_SIZE);
	EXPECT_EQ(iov_iter_zero(PAGE_SIZE - 10, &i), PAGE_SIZE - 10);
	EXPECT_EQ(_copy_to_iter(src, 100, &i), 100UL);
	EXPECT_EQ(p.pipe.nrbufs, 2U);
	EXPECT_EQ(p.buf(0).len, PAGE_SIZE);
	EXPECT_EQ(p.buf(1).len, 90U);
	EXPECT_EQ(i.idx, 1);
	EXPECT_EQ(i.iov_offset, 90UL);
	EXPECT_EQ(p.data(0)[0], 0);
	EXPECT_EQ(memcmp(p.data(0) + PAGE_SIZE - 10, src, 10), 0);
	EXPECT_EQ(memcmp(p.data(1), src + 10, 90), 0);

	// A page filled to its end is not extended, though the pipe allocated it.
	EXPECT_EQ(_copy_to_iter(src, PAGE_SIZE - 90, &i), PAGE_SIZE - 90);
	EXPECT_EQ(i.iov_offset, PAGE_SIZE);
	EXPECT_EQ(_copy_to_iter(src, 1, &i), 1UL);
	EXPECT_EQ(p.pipe.nrbufs, 3U);
	EXPECT_EQ(i.idx, 2);
	EXPECT_EQ(i.iov_offset, 1UL);
	EXPECT_EQ(i.count, PAGE_SIZE - 1);
}

KTEST(iov_iter_pipe, a_copy_after_a_hand_over_starts_a_new_buffer)
{
	test_pipe p;
	test_page pg;
	struct iov_iter i;
	ASSERT_TRUE(pg.page != nullptr);

	fill_src();
	iov_iter_pipe(&i, READ, &p.pipe, 1000);
	EXPECT_EQ(copy_page_to_iter(pg.page, 0, 100, &i), 100UL);
	EXPECT_TRUE(p.buf(0).ops == &page_cache_pipe_buf_ops);
	EXPECT_TRUE(p.buf(0).page == pg.page);
	EXPECT_EQ(page_count(pg.page), 2);
	EXPECT_EQ(iov_iter_alignment(&i), 900UL);	// not ours to extend

	EXPECT_EQ(_copy_to_iter(src, 100, &i), 100UL);
	EXPECT_EQ(p.pipe.nrbufs, 2U);
	EXPECT_EQ(p.buf(0).len, 100U);
	EXPECT_TRUE(p.buf(1).ops == &default_pipe_buf_ops);
	EXPECT_EQ(p.buf(1).len, 100U);
	EXPECT_EQ(memcmp(p.data(1), src, 100), 0);
	EXPECT_EQ(iov_iter_alignment(&i), 800UL | 100UL);
}

KTEST(iov_iter_pipe, contiguous_hand_overs_of_one_page_merge)
{
	test_pipe p;
	test_page pg;
	struct iov_iter i;
	ASSERT_TRUE(pg.page != nullptr);

	iov_iter_pipe(&i, READ, &p.pipe, 1000);
	EXPECT_EQ(copy_page_to_iter(pg.page, 0x40, 100, &i), 100UL);
	EXPECT_EQ(copy_page_to_iter(pg.page, 0x40 + 100, 50, &i), 50UL);
	EXPECT_EQ(p.pipe.nrbufs, 1U);
	EXPECT_EQ(p.buf(0).offset, 0x40U);
	EXPECT_EQ(p.buf(0).len, 150U);
	EXPECT_EQ(i.iov_offset, 0x40UL + 150);
	EXPECT_EQ(i.count, 850UL);
	EXPECT_EQ(page_count(pg.page), 2);	// one reference for the one buffer

	// Not where the last one ended: a buffer of its own.
	EXPECT_EQ(copy_page_to_iter(pg.page, 0x1000, 10, &i), 10UL);
	EXPECT_EQ(p.pipe.nrbufs, 2U);
	EXPECT_EQ(page_count(pg.page), 3);
	// Limited to count.
	EXPECT_EQ(copy_page_to_iter(pg.page, 0x1000 + 10, 5000, &i), 840UL);
	EXPECT_EQ(i.count, 0UL);
}

/* The producer's pattern: reference room, fill it, advance by what it filled. */
KTEST(iov_iter_pipe, advancing_less_than_pushed_trims_the_ring)
{
	test_pipe p;
	struct iov_iter i;
	struct page *pages[4] = {};
	size_t start = 99;

	iov_iter_pipe(&i, READ, &p.pipe, 4 * PAGE_SIZE);
	size_t want = 2 * PAGE_SIZE + PAGE_SIZE / 2;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, want, 4, &start), static_cast<ssize_t>(want));
	EXPECT_EQ(start, 0UL);
	EXPECT_EQ(p.pipe.nrbufs, 3U);
	EXPECT_EQ(p.buf(2).len, PAGE_SIZE / 2);
	EXPECT_TRUE(pages[3] == nullptr);
	for (int k = 0; k < 3; k++)
		EXPECT_TRUE(pages[k] == p.buf(k).page && page_count(pages[k]) == 2);
	EXPECT_EQ(i.count, 4 * PAGE_SIZE);	// references do not move the cursor

	iov_iter_advance(&i, PAGE_SIZE + 100);
	EXPECT_EQ(i.count, 3 * PAGE_SIZE - 100);
	EXPECT_EQ(i.idx, 1);
	EXPECT_EQ(i.iov_offset, 100UL);
	EXPECT_EQ(p.pipe.nrbufs, 2U);
	EXPECT_EQ(p.buf(0).len, PAGE_SIZE);
	EXPECT_EQ(p.buf(1).len, 100U);
	EXPECT_TRUE(p.buf(2).ops == nullptr);
	EXPECT_EQ(page_count(pages[2]), 1);	// the pipe let go; ours is left

	// Back to the start: every buffer the iterator added goes.
	iov_iter_revert(&i, PAGE_SIZE + 100);
	EXPECT_EQ(i.idx, 0);
	EXPECT_EQ(i.iov_offset, 0UL);
	EXPECT_EQ(i.count, 4 * PAGE_SIZE);
	EXPECT_EQ(p.pipe.nrbufs, 0U);
	for (int k = 0; k < 3; k++) {
		EXPECT_EQ(page_count(pages[k]), 1);
		put_page(pages[k]);
	}
}

KTEST(iov_iter_pipe, revert_within_a_buffer_cuts_it)
{
	test_pipe p(7);
	test_page pg;
	struct iov_iter i;
	ASSERT_TRUE(pg.page != nullptr);

	p.prefill(2, pg.page);
	fill_src();
	iov_iter_pipe(&i, READ, &p.pipe, 1000);
	EXPECT_EQ(i.start_idx, 9);
	EXPECT_EQ(_copy_to_iter(src, 300, &i), 300UL);
	iov_iter_revert(&i, 100);
	EXPECT_EQ(i.iov_offset, 200UL);
	EXPECT_EQ(i.count, 800UL);
	EXPECT_EQ(p.buf(9).len, 200U);
	EXPECT_EQ(p.pipe.nrbufs, 3U);

	// The buffers that were there before stay.
	iov_iter_revert(&i, 200);
	EXPECT_EQ(i.idx, 9);
	EXPECT_EQ(i.iov_offset, 0UL);
	EXPECT_EQ(p.pipe.nrbufs, 2U);
	EXPECT_EQ(page_count(pg.page), 3);
}

/* Slots used before the iterator starts; the page count it gives. */
static const struct npages_case {
	unsigned int curbuf, used;
	int maxpages, want;
} npages_cases[] = {
	{ 0, 3, 16, 13 },
	{ 14, 3, 16, 13 },
	{ 0, 3, 5, 5 },
	{ 0, 0, 16, 16 },
	{ 0, 15, 16, 1 },
};

KTEST_TABLE(iov_iter_pipe, npages_counts_the_room, npages_cases, c)
{
	test_pipe p(c.curbuf);
	test_page pg;
	struct iov_iter i;
	ASSERT_TRUE(pg.page != nullptr);

	p.prefill(c.used, pg.page);
	iov_iter_pipe(&i, READ, &p.pipe, 100 * PAGE_SIZE);
	EXPECT_EQ(iov_iter_npages(&i, c.maxpages), c.want);
	iov_iter_pipe(&i, READ, &p.pipe, 0);
	EXPECT_EQ(iov_iter_npages(&i, c.maxpages), 0);
}

/* One free slot, partly filled: at most the rest of that page. */
KTEST(iov_iter_pipe, get_pages_is_limited_to_the_room)
{
	test_pipe p;
	test_page pg;
	struct iov_iter i;
	struct page *pages[2] = {};
	size_t start = 0;
	ASSERT_TRUE(pg.page != nullptr);

	p.prefill(15, pg.page);
	iov_iter_pipe(&i, READ, &p.pipe, 4 * PAGE_SIZE);
	EXPECT_EQ(_copy_to_iter(src, 100, &i), 100UL);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 2 * PAGE_SIZE, 2, &start), static_cast<ssize_t>(PAGE_SIZE - 100));
	EXPECT_EQ(start, 100UL);
	EXPECT_TRUE(pages[0] == p.buf(15).page && pages[1] == nullptr);
	put_page(pages[0]);
	EXPECT_EQ(p.buf(15).len, PAGE_SIZE);
	// No page to store: nothing referenced.
	iov_iter_advance(&i, 0);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, PAGE_SIZE, 0, &start), static_cast<ssize_t>(-EFAULT));

	struct page **alloc = nullptr;
	iov_iter_revert(&i, 100);
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &alloc, 4 * PAGE_SIZE, &start), static_cast<ssize_t>(PAGE_SIZE));
	ASSERT_TRUE(alloc != nullptr);
	EXPECT_TRUE(alloc[0] == p.buf(15).page);
	put_page(alloc[0]);
	kvfree(alloc);
}

/* A full ring: set up with a warning, and nothing goes in. */
KTEST(iov_iter_pipe, a_full_pipe_takes_nothing)
{
	test_pipe p(3);
	test_page pg;
	struct iov_iter i;
	ASSERT_TRUE(pg.page != nullptr);

	p.prefill(SLOTS, pg.page);
	ktest_capture_start();
	iov_iter_pipe(&i, READ, &p.pipe, 1000);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(_copy_to_iter(src, 10, &i), 0UL);
	EXPECT_EQ(copy_page_to_iter(pg.page, 0, 10, &i), 0UL);
	EXPECT_EQ(iov_iter_zero(10, &i), 0UL);
	EXPECT_EQ(i.count, 1000UL);
	EXPECT_EQ(p.pipe.nrbufs, SLOTS);
}

/* A cursor that disagrees with the ring is reported with the ring, and nothing is written. */
KTEST(iov_iter_pipe, a_broken_cursor_is_reported)
{
	test_pipe p;
	struct iov_iter i;
	struct page *pages[1];
	size_t start;

	iov_iter_pipe(&i, READ, &p.pipe, 1000);
	i.idx = 5;
	ktest_capture_start();
	EXPECT_EQ(_copy_to_iter(src, 10, &i), 0UL);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 10, 1, &start), static_cast<ssize_t>(-EFAULT));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("idx = 5, offset = 0\n"), 2);
	EXPECT_EQ(ktest_capture_count("curbuf = 0, nrbufs = 0, buffers = 16\n"), 2);
	EXPECT_EQ(ktest_capture_count("WARNING: "), 2);
	EXPECT_EQ(ktest_capture_count(" 0 0]\n"), 2 * 16);
	EXPECT_EQ(p.pipe.nrbufs, 0U);
	EXPECT_EQ(i.count, 1000UL);
}

/* Copies out of a pipe and the operations that cannot serve one refuse with a warning. */
KTEST(iov_iter_pipe, reading_from_a_pipe_is_refused)
{
	test_pipe p;
	struct iov_iter i, copy;
	__wsum sum = 0;
	u8 dst[16];

	iov_iter_pipe(&i, READ, &p.pipe, 100);
	ktest_capture_start();
	EXPECT_EQ(_copy_from_iter(dst, 10, &i), 0UL);
	EXPECT_FALSE(_copy_from_iter_full(dst, 10, &i));
	EXPECT_EQ(_copy_from_iter_flushcache(dst, 10, &i), 0UL);
	EXPECT_EQ(csum_and_copy_to_iter(src, 10, &sum, &i), 0UL);
	EXPECT_TRUE(dup_iter(&copy, &i, GFP_KERNEL) == nullptr);
	EXPECT_EQ(iov_iter_gap_alignment(&i), 0xffffffffUL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 6);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 100UL);
	EXPECT_EQ(p.pipe.nrbufs, 0U);
}
