/*
 * Scatterlists: walking across chain entries, tables built of page-sized
 * and smaller chunks (and freed whole, also after a failed allocation),
 * tables built from page arrays with following frames merged, the page and
 * mapping walks, copies, and lists of freshly allocated pages.
 */
#include <asm/irqflags.h>
#include <tovek/gfp.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/page-flags.h>
#include <tovek/percpu.h>
#include <tovek/scatterlist.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/vmstat.h>
#include <uapi/tovek/errno.h>

namespace {

constexpr unsigned int KB = 1024;

/* Pages allocated minus pages freed on this CPU; stable while interrupts are off. */
long net_pages_here()
{
	const struct vm_event_state *ev = this_cpu_ptr(&vm_event_states);
	return static_cast<long>(ev->event[PGALLOC_DMA32] + ev->event[PGALLOC_NORMAL] +
				 ev->event[PGALLOC_MOVABLE] - ev->event[PGFREE]);
}

bool is_slab_memory(const void *p)
{
	return PageSlab(compound_head(virt_to_page(p)));
}

} // namespace

KTEST(scatterlist, walk_follows_chains_to_the_end_mark)
{
	struct scatterlist a[3], b[2];
	sg_init_table(a, 3);
	sg_init_table(b, 2);
	sg_chain(a, 3, b);

	EXPECT_TRUE(sg_is_chain(&a[2]));
	EXPECT_TRUE(sg_next(&a[1]) == &b[0]);
	EXPECT_TRUE(sg_next(&b[1]) == nullptr);
	EXPECT_EQ(sg_nents(a), 4);
	EXPECT_EQ(sg_nents(nullptr), 0);
	EXPECT_TRUE(sg_last(a, 4) == &b[1]);
}

static const struct {
	u64 len;
	int nents;
} nents_for_len_cases[] = {
	{ 0, 0 }, { 1, 1 }, { 150, 2 }, { 200, 2 }, { 300, 3 }, { 301, -EINVAL },
};

KTEST_TABLE(scatterlist, nents_for_len_counts_whole_entries, nents_for_len_cases, c)
{
	static char buf[300];
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	for (int i = 0; i < 3; i++)
		sg_set_buf(&sg[i], buf + 100 * i, 100);
	EXPECT_EQ(sg_nents_for_len(sg, c.len), c.nents);
}

KTEST(scatterlist, nents_for_len_of_no_list_is_invalid)
{
	EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);
}

/* Chunk sizes as allocated: 2048 is one page of the page allocator, less is slab memory. */
static const struct {
	unsigned int nents;
	unsigned int chunks[3];
} table_cases[] = {
	{ 1, { 1 } },
	{ 2048, { 2048 } },
	{ 2049, { 2048, 2 } },
	{ 4095, { 2048, 2048 } },
	{ 4096, { 2048, 2048, 2 } },
};

KTEST_TABLE(scatterlist, tables_are_page_chunks_chained_then_freed_whole, table_cases, c)
{
	struct sg_table table, warm;
	unsigned long flags;
	long during = 0, after = 0;
	unsigned int page_chunks = 0;

	for (unsigned int size : c.chunks)
		page_chunks += size == SG_MAX_SINGLE_ALLOC;

	// Interrupts off: nothing else allocates pages on this CPU meanwhile.
	// A first round leaves the slab chunk's object free in this CPU's slab.
	local_irq_save(flags);
	bool warmed = sg_alloc_table(&warm, c.nents, GFP_ATOMIC) == 0;
	if (warmed)
		sg_free_table(&warm);
	long base = net_pages_here();
	int err = sg_alloc_table(&table, c.nents, GFP_ATOMIC);
	during = net_pages_here() - base;
	local_irq_restore(flags);
	ASSERT_TRUE(warmed);
	ASSERT_EQ(err, 0);

	EXPECT_EQ(table.nents, c.nents);
	EXPECT_EQ(table.orig_nents, c.nents);
	EXPECT_EQ(sg_nents(table.sgl), static_cast<int>(c.nents));
	EXPECT_EQ(during, static_cast<long>(page_chunks));

	struct scatterlist *chunk = table.sgl;
	unsigned int left = c.nents;
	for (unsigned int size : c.chunks) {
		if (!size)
			break;
		ASSERT_TRUE(chunk != nullptr);
		if (size == SG_MAX_SINGLE_ALLOC) {
			EXPECT_EQ(reinterpret_cast<unsigned long>(chunk) % PAGE_SIZE, 0UL);
			EXPECT_FALSE(is_slab_memory(chunk));
		} else {
			EXPECT_TRUE(is_slab_memory(chunk));
		}
		if (left > size) {
			EXPECT_TRUE(sg_is_chain(&chunk[size - 1]));
			EXPECT_FALSE(sg_is_last(&chunk[size - 2]));
			left -= size - 1;
			chunk = sg_chain_ptr(&chunk[size - 1]);
		} else {
			EXPECT_EQ(left, size);
			EXPECT_TRUE(sg_is_last(&chunk[size - 1]));
			chunk = nullptr;
		}
	}

	local_irq_save(flags);
	base = net_pages_here() - during;
	sg_free_table(&table);
	after = net_pages_here() - base;
	local_irq_restore(flags);
	EXPECT_EQ(after, 0L);
	EXPECT_TRUE(table.sgl == nullptr);
}

namespace {

/* Chunks from a counting allocator that fails at one call. */
struct chunk_log {
	unsigned int fail_at, calls;
	struct scatterlist *chunks[4];
	unsigned int sizes[4];
	unsigned int freed;
	bool free_matched;
};
chunk_log log;

struct scatterlist *log_alloc(unsigned int nents, gfp_t gfp)
{
	if (++log.calls == log.fail_at)
		return nullptr;
	auto *sg = static_cast<struct scatterlist *>(kmalloc_array(nents, sizeof(struct scatterlist), gfp));
	log.chunks[log.calls - 1] = sg;
	log.sizes[log.calls - 1] = nents;
	return sg;
}

void log_free(struct scatterlist *sg, unsigned int nents)
{
	unsigned int i = log.freed++;
	log.free_matched = log.free_matched && i < 4 && log.chunks[i] == sg && log.sizes[i] == nents;
	kfree(sg);
}

} // namespace

static const struct {
	unsigned int nents, fail_at, built, orig_nents;
} failed_table_cases[] = {
	{ 10, 1, 0, 0 },
	{ 10, 2, 1, 4 }, // 3 entries and the link slot of the first chunk
	{ 10, 3, 2, 7 },
};

KTEST_TABLE(scatterlist, failed_table_frees_what_it_built, failed_table_cases, c)
{
	struct sg_table table;

	log = {};
	log.fail_at = c.fail_at;
	log.free_matched = true;
	EXPECT_EQ(__sg_alloc_table(&table, c.nents, 4, nullptr, 0, GFP_KERNEL, log_alloc), -ENOMEM);
	EXPECT_EQ(table.orig_nents, c.orig_nents);
	__sg_free_table(&table, 4, 0, log_free, table.orig_nents);
	EXPECT_EQ(log.freed, c.built);
	EXPECT_TRUE(log.free_matched);
	EXPECT_TRUE(table.sgl == nullptr);
}

KTEST(scatterlist, table_of_no_entries_is_invalid)
{
	struct sg_table table;
	EXPECT_EQ(sg_alloc_table(&table, 0, GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(table.sgl == nullptr);
}

namespace {

struct sg_want {
	int page; // index into the block; -1 ends the list
	unsigned int offset, length;
};

} // namespace

/* Pages are indices into a block of four physically contiguous pages. */
static const struct {
	const char *what;
	int order[4];
	unsigned int offset;
	unsigned long size;
	unsigned int max_segment;
	struct sg_want want[4];
} from_pages_cases[] = {
	{ "contiguous, 128 KiB segments", { 0, 1, 2, 3 }, 0, 256 * KB, 128 * KB,
	  { { 0, 0, 128 * KB }, { 2, 0, 128 * KB }, { -1 } } },
	{ "offset and short end", { 0, 1, 2, 3 }, 0x100, 256 * KB - 0x200, 128 * KB,
	  { { 0, 0x100, 128 * KB - 0x100 }, { 2, 0, 128 * KB - 0x100 }, { -1 } } },
	{ "one segment", { 0, 1, 2, 3 }, 0, 256 * KB, 0xffffffffu, { { 0, 0, 256 * KB }, { -1 } } },
	{ "segment size rounded down to pages", { 0, 1, 2, 3 }, 0, 256 * KB, 128 * KB + 100,
	  { { 0, 0, 128 * KB }, { 2, 0, 128 * KB }, { -1 } } },
	{ "out of order", { 0, 2, 3, 1 }, 0, 256 * KB, 0xffffffffu,
	  { { 0, 0, 64 * KB }, { 2, 0, 128 * KB }, { 1, 0, 64 * KB }, { -1 } } },
};

KTEST_TABLE(scatterlist, from_pages_merges_following_frames, from_pages_cases, c)
{
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	ASSERT_TRUE(block != nullptr);
	struct page *pages[4];
	for (int i = 0; i < 4; i++)
		pages[i] = block + c.order[i];

	struct sg_table table;
	ASSERT_EQ(sg_alloc_table_from_pages_segment(&table, pages, 4, c.offset, c.size, c.max_segment, GFP_KERNEL), 0);
	struct scatterlist *sg = table.sgl;
	unsigned int n = 0;
	for (const sg_want &w : c.want) {
		if (w.page < 0)
			break;
		ASSERT_TRUE(sg != nullptr);
		EXPECT_TRUE(sg_page(sg) == block + w.page);
		EXPECT_EQ(sg->offset, w.offset);
		EXPECT_EQ(sg->length, w.length);
		n++;
		if (sg_is_last(sg))
			break;
		sg = sg_next(sg);
	}
	EXPECT_EQ(table.nents, n);
	EXPECT_EQ(table.orig_nents, n);
	EXPECT_TRUE(sg && sg_is_last(sg));
	sg_free_table(&table);
	__free_pages(block, 2);
}

KTEST(scatterlist, from_pages_refuses_segments_below_a_page)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_TRUE(page != nullptr);
	struct sg_table table = {};

	ktest_capture_start();
	EXPECT_EQ(sg_alloc_table_from_pages_segment(&table, &page, 1, 0, PAGE_SIZE, 32 * KB, GFP_KERNEL), -EINVAL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
	EXPECT_TRUE(table.sgl == nullptr);
	__free_page(page);
}

/* Later calls first grow the last entry while their pages follow on; the last call ends the list. */
KTEST(scatterlist, append_grows_the_last_entry)
{
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	ASSERT_TRUE(block != nullptr);
	struct page *pages[4] = { block, block + 1, block + 3, block + 2 };
	struct sg_append_table append = {};

	ASSERT_EQ(sg_alloc_append_table_from_pages(&append, pages, 2, 0, 128 * KB, 0xffffffffu, 2, GFP_KERNEL), 0);
	EXPECT_EQ(append.sgt.nents, 1u);
	EXPECT_FALSE(sg_is_last(append.prv));

	// A data offset is refused when appending, and nothing changes.
	ktest_capture_start();
	EXPECT_EQ(sg_alloc_append_table_from_pages(&append, pages + 2, 2, 0x100, 128 * KB, 0xffffffffu, 0,
						   GFP_KERNEL), -EINVAL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
	EXPECT_EQ(append.prv->length, 128 * KB);

	// block + 3 does not follow block + 1: a new entry, then block + 2 does not follow it either.
	ASSERT_EQ(sg_alloc_append_table_from_pages(&append, pages + 2, 1, 0, 64 * KB, 0xffffffffu, 1, GFP_KERNEL), 0);
	EXPECT_EQ(append.sgt.nents, 2u);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&append, pages + 3, 1, 0, 64 * KB, 0xffffffffu, 0, GFP_KERNEL), 0);
	EXPECT_EQ(append.sgt.nents, 3u);
	EXPECT_TRUE(sg_is_last(append.prv));
	EXPECT_TRUE(sg_page(append.prv) == block + 2);

	struct sg_append_table merged = {};
	struct page *in_order[4] = { block, block + 1, block + 2, block + 3 };
	ASSERT_EQ(sg_alloc_append_table_from_pages(&merged, in_order, 2, 0, 128 * KB, 0xffffffffu, 2, GFP_KERNEL), 0);
	ASSERT_EQ(sg_alloc_append_table_from_pages(&merged, in_order + 2, 2, 0, 128 * KB - 10, 0xffffffffu, 0,
						   GFP_KERNEL), 0);
	EXPECT_EQ(merged.sgt.nents, 1u);
	EXPECT_EQ(merged.sgt.sgl->length, 256 * KB - 10);
	EXPECT_TRUE(sg_is_last(merged.sgt.sgl));

	sg_free_append_table(&append);
	sg_free_append_table(&merged);
	__free_pages(block, 2);
}

KTEST(scatterlist, page_walk_counts_pages_from_the_offset)
{
	struct page *block = alloc_pages(GFP_KERNEL, 3);
	ASSERT_TRUE(block != nullptr);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], block, 3 * PAGE_SIZE, 0x100); // reaches 4 pages
	sg_set_page(&sg[1], block + 6, 10, PAGE_SIZE - 5); // reaches 2 pages

	static const int want[] = { 0, 1, 2, 3, 6, 7 };
	struct sg_page_iter piter;
	unsigned int n = 0;
	for_each_sg_page(sg, &piter, 2, 0) {
		if (n < ARRAY_SIZE(want))
			EXPECT_TRUE(sg_page_iter_page(&piter) == block + want[n]);
		n++;
	}
	EXPECT_EQ(n, ARRAY_SIZE(want));

	n = 0;
	for_each_sg_page(sg, &piter, 2, 3) {
		if (n < 3)
			EXPECT_TRUE(sg_page_iter_page(&piter) == block + want[3 + n]);
		n++;
	}
	EXPECT_EQ(n, 3u);

	// Only the first entry is counted.
	n = 0;
	for_each_sg_page(sg, &piter, 1, 0)
		n++;
	EXPECT_EQ(n, 4u);
	__free_pages(block, 3);
}

KTEST(scatterlist, mapping_walk_cuts_pieces_at_page_ends)
{
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	ASSERT_TRUE(block != nullptr);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], block, PAGE_SIZE + 100, PAGE_SIZE - 50); // 50, 64 KiB, 50
	sg_set_page(&sg[1], block + 3, 20, 8);

	// The second piece is taken only in part: the rest comes as a piece of its own.
	static const struct { int page; unsigned int offset, length; } want[] = {
		{ 0, PAGE_SIZE - 50, 50 }, { 1, 0, PAGE_SIZE }, { 1, 1000, PAGE_SIZE - 1000 },
		{ 2, 0, 50 }, { 3, 8, 20 },
	};
	struct sg_mapping_iter miter;
	sg_miter_start(&miter, sg, 2, SG_ITER_FROM_SG);
	unsigned int n = 0;
	while (sg_miter_next(&miter)) {
		if (n < ARRAY_SIZE(want)) {
			EXPECT_TRUE(miter.page == block + want[n].page);
			EXPECT_TRUE(miter.addr == static_cast<char *>(page_address(block + want[n].page)) + want[n].offset);
			EXPECT_EQ(miter.length, want[n].length);
		}
		if (n == 1)
			miter.consumed = 1000;
		n++;
	}
	sg_miter_stop(&miter);
	EXPECT_EQ(n, ARRAY_SIZE(want));

	sg_miter_start(&miter, sg, 2, SG_ITER_FROM_SG);
	EXPECT_TRUE(sg_miter_skip(&miter, 60));
	ASSERT_TRUE(sg_miter_next(&miter));
	EXPECT_TRUE(miter.addr == static_cast<char *>(page_address(block + 1)) + 10);
	EXPECT_FALSE(sg_miter_skip(&miter, PAGE_SIZE + 100));
	sg_miter_stop(&miter);

	ktest_capture_start();
	sg_miter_start(&miter, sg, 2, 0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING"), 1);
	__free_pages(block, 2);
}

KTEST(scatterlist, copies_go_through_every_piece)
{
	struct page *block = alloc_pages(GFP_KERNEL, 1);
	ASSERT_TRUE(block != nullptr);
	auto *data = static_cast<unsigned char *>(page_address(block));
	memset(data, 0, 2 * PAGE_SIZE);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], block, 100, PAGE_SIZE - 40); // crosses into the second page
	sg_set_page(&sg[1], block, 50, 10);

	unsigned char in[150], out[150];
	for (int i = 0; i < 150; i++)
		in[i] = static_cast<unsigned char>(i + 1);
	EXPECT_EQ(sg_copy_from_buffer(sg, 2, in, sizeof(in)), 150UL);
	EXPECT_EQ(data[PAGE_SIZE - 40], 1);
	EXPECT_EQ(data[PAGE_SIZE + 59], 100);
	EXPECT_EQ(data[10], 101);
	EXPECT_EQ(data[59], 150);

	memset(out, 0, sizeof(out));
	EXPECT_EQ(sg_copy_to_buffer(sg, 2, out, sizeof(out)), 150UL);
	EXPECT_EQ(memcmp(in, out, sizeof(out)), 0);

	// A shorter buffer stops early; a skip starts inside the list.
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, out, 30, 95), 30UL);
	EXPECT_EQ(memcmp(out, in + 95, 30), 0);
	EXPECT_EQ(sg_pcopy_from_buffer(sg, 2, in, 150, 140), 10UL);
	EXPECT_EQ(data[50], 1);
	EXPECT_EQ(sg_pcopy_to_buffer(sg, 2, out, 10, 151), 0UL);
	EXPECT_EQ(sg_copy_to_buffer(sg, 1, out, 150), 100UL);

	EXPECT_EQ(sg_zero_buffer(sg, 2, 1000, 20), 130UL);
	EXPECT_EQ(data[PAGE_SIZE - 21], 20);
	EXPECT_EQ(data[PAGE_SIZE - 20], 0);
	EXPECT_EQ(data[59], 0);
	__free_pages(block, 1);
}

static const struct {
	unsigned long long length;
	unsigned int order;
	bool chainable;
	unsigned int nent, last_length, allocated;
} sgl_alloc_cases[] = {
	{ 3 * 64 * KB + 1, 0, false, 4, 1, 4 },
	{ 3 * 64 * KB + 1, 0, true, 4, 1, 5 },
	{ 3 * 64 * KB + 1, 1, false, 2, 64 * KB + 1, 2 },
	{ 64 * KB, 0, false, 1, 64 * KB, 1 },
	{ 4ULL << 30, 0, false, 0, 0, 0 }, // no 32-bit length describes it
	{ 0, 0, false, 0, 0, 0 },
};

KTEST_TABLE(scatterlist, sgl_alloc_fills_blocks_of_the_order, sgl_alloc_cases, c)
{
	unsigned int nent = 0;
	struct scatterlist *sgl = sgl_alloc_order(c.length, c.order, c.chainable, GFP_KERNEL, &nent);
	if (!c.allocated) {
		EXPECT_TRUE(sgl == nullptr);
		return;
	}
	ASSERT_TRUE(sgl != nullptr);
	EXPECT_EQ(nent, c.nent);
	EXPECT_EQ(sg_nents(sgl), static_cast<int>(c.allocated));
	for (unsigned int i = 0; i + 1 < c.nent; i++)
		EXPECT_EQ(sgl[i].length, static_cast<unsigned int>(PAGE_SIZE << c.order));
	EXPECT_EQ(sgl[c.nent - 1].length, c.last_length);
	if (c.chainable)
		EXPECT_TRUE(sg_page(&sgl[c.nent]) == nullptr);
	// Every block is whole and writable.
	for (unsigned int i = 0; i < c.nent; i++)
		memset(sg_virt(&sgl[i]), 0x11, sgl[i].length);
	sgl_free_order(sgl, static_cast<int>(c.order));
}
