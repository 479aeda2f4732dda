/*
 * I/O iterators over user, kernel and page segments: where the cursor
 * lands after a walk (the same for every kind), what a user fault stops,
 * all-or-nothing copies, reverts, imports of user vectors, checksums,
 * queries, page references, and the range test on every user piece of
 * the cache-bypassing copies.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"

#include <asm/memory.h>
#include <tovek/bug.h>
#include <tovek/checksum.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/mm.h>
#include <tovek/printk.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/uio.h>

namespace {

u8 pattern(size_t k)
{
	return static_cast<u8>(k * 31 + 7);
}

alignas(16) u8 src_buf[0x400];
alignas(16) u8 dst_buf[0x400];

void fill_pattern(u8 *p, size_t n)
{
	for (size_t k = 0; k < n; k++)
		p[k] = pattern(k);
}

bool same_cursor(const struct iov_iter &a, const struct iov_iter &b)
{
	return a.type == b.type && a.iov_offset == b.iov_offset && a.count == b.count && a.iov == b.iov &&
	       a.nr_segs == b.nr_segs;
}

/* A 16-bit fold of a partial sum: sums that differ only in how they were split agree here. */
u16 fold(__wsum s)
{
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return static_cast<u16>(s);
}

enum seg_kind { USER, KERNEL, PAGE };
constexpr seg_kind all_kinds[] = { USER, KERNEL, PAGE };
constexpr const char *kind_names[] = { "user", "kernel", "page" };

/*
 * The same segment lengths as user segments (in the harness's data
 * page), kernel segments (in a kernel buffer) and page segments (in one
 * page); segment k starts at 0x100 * (k + 1) + k, so starts are odd too.
 */
struct segments {
	static constexpr size_t MAX = 6;
	el0_user_pages up;
	struct page *page;
	u8 kbuf[0x800];
	struct iovec iov[MAX];
	struct kvec kv[MAX];
	struct bio_vec bv[MAX];
	size_t n, total;

	template <typename... Lens>
	explicit segments(Lens... lens) : page(alloc_page(GFP_KERNEL | __GFP_ZERO)), n(0), total(0)
	{
		static_assert(sizeof...(lens) <= MAX);
		memset(kbuf, 0, sizeof(kbuf));
		(add(static_cast<size_t>(lens)), ...);
	}
	void add(size_t len)
	{
		size_t off = 0x100 * (n + 1) + n;
		iov[n] = { up.user(EL0_DATA_VA + off), len };
		kv[n] = { kbuf + off, len };
		bv[n] = { page, static_cast<unsigned int>(len), static_cast<unsigned int>(off) };
		n++;
		total += len;
	}
	~segments()
	{
		if (page)
			__free_page(page);
	}
	segments(const segments &) = delete;
	segments &operator=(const segments &) = delete;

	void init(struct iov_iter *i, seg_kind kind, unsigned int dir)
	{
		if (kind == USER)
			iov_iter_init(i, dir, iov, n, total);
		else if (kind == KERNEL)
			iov_iter_kvec(i, dir, kv, n, total);
		else
			iov_iter_bvec(i, dir, bv, n, total);
	}
	/* The kernel's view of segment k. */
	u8 *data(seg_kind kind, size_t k)
	{
		if (kind == USER)
			return el0_user_pages::kernel_view(reinterpret_cast<unsigned long>(iov[k].iov_base));
		if (kind == KERNEL)
			return static_cast<u8 *>(kv[k].iov_base);
		return static_cast<u8 *>(page_address(page)) + bv[k].bv_offset;
	}
	/* The segment the cursor stands in, by index. */
	size_t index(const struct iov_iter &i, seg_kind kind) const
	{
		if (kind == USER)
			return static_cast<size_t>(i.iov - iov);
		if (kind == KERNEL)
			return static_cast<size_t>(i.kvec - kv);
		return static_cast<size_t>(i.bvec - bv);
	}
};

/* A user address limit for one scope. */
struct scoped_limit {
	unsigned long saved;
	explicit scoped_limit(unsigned long limit) : saved(current_thread_info()->addr_limit)
	{
		current_thread_info()->addr_limit = limit;
	}
	~scoped_limit()
	{
		current_thread_info()->addr_limit = saved;
	}
};

} // namespace

/* Segments of 4 and 8 bytes; where the cursor stands after copying bytes. */
static const struct cursor_case {
	size_t bytes, done, seg, offset, nr_segs, count;
} cursor_cases[] = {
	{ 10, 10, 1, 6, 1, 2 },
	{ 12, 12, 2, 0, 0, 0 },	// past both: offset 0 of the following segment
	{ 4, 4, 1, 0, 1, 8 },	// never at the end of a segment
	{ 3, 3, 0, 3, 2, 9 },
	{ 20, 12, 2, 0, 0, 0 },	// limited to count
	{ 0, 0, 0, 0, 2, 12 },
};

KTEST_TABLE(iov_iter, copies_leave_the_cursor_where_they_end, cursor_cases, c)
{
	for (seg_kind kind : all_kinds) {
		segments s(4, 8);
		struct iov_iter i;
		ASSERT_TRUE(s.page != nullptr);

		fill_pattern(src_buf, sizeof(src_buf));
		s.init(&i, kind, READ);
		if (!EXPECT_EQ(_copy_to_iter(src_buf, c.bytes, &i), c.done))
			printk("  kind %s\n", kind_names[kind]);
		EXPECT_EQ(s.index(i, kind), c.seg);
		EXPECT_EQ(i.iov_offset, c.offset);
		EXPECT_EQ(i.nr_segs, c.nr_segs);
		EXPECT_EQ(i.count, c.count);
		// The bytes went to the segments in order, and nothing beyond.
		EXPECT_EQ(memcmp(s.data(kind, 0), src_buf, min(c.done, size_t{ 4 })), 0);
		if (c.done > 4)
			EXPECT_EQ(memcmp(s.data(kind, 1), src_buf + 4, c.done - 4), 0);
		EXPECT_EQ(s.data(kind, 1)[c.done > 4 ? c.done - 4 : 0], 0);

		// The same walk the other way.
		s.init(&i, kind, WRITE);
		memset(dst_buf, 0, sizeof(dst_buf));
		EXPECT_EQ(_copy_from_iter(dst_buf, c.bytes, &i), c.done);
		EXPECT_EQ(s.index(i, kind), c.seg);
		EXPECT_EQ(i.iov_offset, c.offset);
		EXPECT_EQ(memcmp(dst_buf, src_buf, c.done), 0);
		EXPECT_EQ(dst_buf[c.done], 0);
	}
}

/* A user segment whose second page is unmapped: the copy ends at the fault, and so does the cursor. */
KTEST(iov_iter, user_fault_ends_the_copy)
{
	el0_user_pages up;
	struct iovec iov[] = { { up.user(EL0_DATA_VA + 0x100), 16 }, { up.user(EL0_DATA_END - 32), 64 } };
	struct iov_iter i;

	fill_pattern(src_buf, sizeof(src_buf));
	iov_iter_init(&i, READ, iov, 2, 80);
	size_t done = _copy_to_iter(src_buf, 80, &i);
	EXPECT_GE(done, 16UL);
	EXPECT_LE(done, 48UL);
	EXPECT_EQ(i.count, 80 - done);
	EXPECT_TRUE(i.iov == &iov[1]);
	EXPECT_EQ(i.iov_offset, done - 16);
	EXPECT_EQ(memcmp(up.kernel_view(EL0_DATA_VA + 0x100), src_buf, 16), 0);
	EXPECT_EQ(memcmp(up.kernel_view(EL0_DATA_END - 32), src_buf + 16, done - 16), 0);

	// Into the kernel: the same stop.
	memcpy(up.kernel_view(EL0_DATA_END - 32), src_buf, 32);
	iov_iter_init(&i, WRITE, iov, 2, 80);
	memset(dst_buf, 0, sizeof(dst_buf));
	done = _copy_from_iter(dst_buf, 80, &i);
	EXPECT_GE(done, 16UL);
	EXPECT_LE(done, 48UL);
	EXPECT_EQ(i.count, 80 - done);
	EXPECT_EQ(memcmp(dst_buf + 16, src_buf, done - 16), 0);
}

KTEST(iov_iter, copy_from_iter_full_is_all_or_nothing)
{
	el0_user_pages up;
	u8 kseg[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	struct kvec kv = { kseg, 5 };
	struct iov_iter i, before;

	iov_iter_kvec(&i, WRITE, &kv, 1, 5);
	before = i;
	memset(dst_buf, 0xee, 8);
	EXPECT_FALSE(_copy_from_iter_full(dst_buf, 6, &i));
	EXPECT_TRUE(same_cursor(i, before));
	EXPECT_EQ(dst_buf[0], 0xee);
	EXPECT_TRUE(_copy_from_iter_full(dst_buf, 0, &i));
	EXPECT_TRUE(_copy_from_iter_full(dst_buf, 5, &i));
	EXPECT_EQ(i.count, 0UL);
	EXPECT_EQ(memcmp(dst_buf, kseg, 5), 0);

	// A fault in the middle: false, and the cursor stays.
	struct iovec iov[] = { { up.user(EL0_DATA_VA + 0x100), 16 }, { up.user(EL0_DATA_END - 8), 16 } };
	iov_iter_init(&i, WRITE, iov, 2, 32);
	before = i;
	EXPECT_FALSE(_copy_from_iter_full(dst_buf, 32, &i));
	EXPECT_TRUE(same_cursor(i, before));
	EXPECT_FALSE(_copy_from_iter_full_nocache(dst_buf, 32, &i));
	EXPECT_TRUE(same_cursor(i, before));
	EXPECT_TRUE(_copy_from_iter_full(dst_buf, 20, &i));
	EXPECT_EQ(i.count, 12UL);
}

/* Revert beyond the request limit: a warning, and nothing changes. */
KTEST(iov_iter, revert_beyond_the_request_limit_warns)
{
	u8 kseg[16];
	struct kvec kv = { kseg, sizeof(kseg) };
	struct iov_iter i, before;

	iov_iter_kvec(&i, WRITE, &kv, 1, sizeof(kseg));
	iov_iter_advance(&i, 5);
	before = i;
	ktest_capture_start();
	iov_iter_revert(&i, 0x7fff0001);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_TRUE(same_cursor(i, before));
	iov_iter_revert(&i, 0);
	EXPECT_TRUE(same_cursor(i, before));
}

/* Segments of 4, 8 and 5: advance first, then advance and revert by then. */
static const struct { size_t first, then; } revert_cases[] = {
	{ 0, 4 }, { 0, 5 }, { 3, 9 }, { 4, 8 }, { 0, 17 }, { 2, 1 }, { 12, 5 }, { 5, 10 },
};

KTEST_TABLE(iov_iter, revert_undoes_an_advance_exactly, revert_cases, c)
{
	for (seg_kind kind : all_kinds) {
		segments s(4, 8, 5);
		struct iov_iter i, before;
		ASSERT_TRUE(s.page != nullptr);

		s.init(&i, kind, WRITE);
		iov_iter_advance(&i, c.first);
		before = i;
		iov_iter_advance(&i, c.then);
		EXPECT_EQ(i.count, before.count - c.then);
		iov_iter_revert(&i, c.then);
		if (!EXPECT_TRUE(same_cursor(i, before)))
			printk("  kind %s: segment %zu offset %zu\n", kind_names[kind], s.index(i, kind), i.iov_offset);
	}
}

KTEST(iov_iter, discard_counts_and_touches_nothing)
{
	struct iov_iter i;

	iov_iter_discard(&i, READ, 100);
	EXPECT_EQ(iov_iter_type(&i), static_cast<unsigned int>(ITER_DISCARD));
	EXPECT_EQ(_copy_to_iter(src_buf, 60, &i), 60UL);
	EXPECT_EQ(i.count, 40UL);
	EXPECT_EQ(iov_iter_zero(60, &i), 40UL);
	EXPECT_EQ(i.count, 0UL);
	iov_iter_revert(&i, 30);
	EXPECT_EQ(i.count, 30UL);
	iov_iter_advance(&i, 10);
	EXPECT_EQ(i.count, 20UL);
	memset(dst_buf, 0xee, 8);
	EXPECT_EQ(_copy_from_iter(dst_buf, 8, &i), 8UL);
	EXPECT_EQ(dst_buf[0], 0xee);
	EXPECT_EQ(iov_iter_npages(&i, 16), 0);
	EXPECT_EQ(iov_iter_alignment(&i), 0UL);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 12UL);
}

KTEST(iov_iter, zero_fills_every_kind)
{
	for (seg_kind kind : all_kinds) {
		segments s(3, 9);
		struct iov_iter i;
		ASSERT_TRUE(s.page != nullptr);

		memset(s.data(kind, 0) - 1, 0x5a, 5);
		memset(s.data(kind, 1), 0x5a, 10);
		s.init(&i, kind, READ);
		EXPECT_EQ(iov_iter_zero(100, &i), 12UL);
		EXPECT_EQ(i.count, 0UL);
		static const u8 want0[] = { 0x5a, 0, 0, 0, 0x5a };
		EXPECT_EQ(memcmp(s.data(kind, 0) - 1, want0, 5), 0);
		for (size_t k = 0; k < 9; k++)
			EXPECT_EQ(s.data(kind, 1)[k], 0);
		EXPECT_EQ(s.data(kind, 1)[9], 0x5a);
	}
}

KTEST(iov_iter, init_under_the_kernel_limit_is_kernel_segments)
{
	struct iovec iov = { src_buf, 8 };
	struct iov_iter i;

	{
		scoped_limit l(KERNEL_DS);
		iov_iter_init(&i, READ, &iov, 1, 8);
	}
	EXPECT_EQ(iov_iter_type(&i), static_cast<unsigned int>(ITER_KVEC));
	EXPECT_EQ(_copy_to_iter(dst_buf, 8, &i), 8UL);

	{
		scoped_limit l(USER_DS);
		iov_iter_init(&i, WRITE, &iov, 1, 8);
	}
	EXPECT_EQ(iov_iter_type(&i), static_cast<unsigned int>(ITER_IOVEC));
	EXPECT_EQ(iov_iter_rw(&i), static_cast<unsigned int>(WRITE));

	// A direction that is neither: a warning, and only its low bit counts.
	ktest_capture_start();
	iov_iter_kvec(&i, 3, reinterpret_cast<const struct kvec *>(&iov), 1, 8);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(i.type, static_cast<unsigned int>(ITER_KVEC | WRITE));
}

/*
 * Imports of a user vector from the data page. base: user address of
 * every segment (0: the data page); fast: the caller's array size.
 */
static const struct import_case {
	const char *name;
	unsigned int nr_segs, fast;
	size_t len0, len1;
	unsigned long base;
	int type;
	ssize_t want;
	size_t want_len1;
} import_cases[] = {
	{ "too many segments", 1025, 8, 1, 1, 0, WRITE, -EINVAL, 0 },
	{ "total capped", 2, 8, 0x7ff00000, 0x7ff00000, 0, WRITE, 0x7fff0000, 0xf0000 },
	{ "allocated array", 2, 1, 0x7ff00000, 0x7ff00000, 0, READ, 0x7fff0000, 0xf0000 },
	{ "plain", 2, 8, 5, 7, 0, READ, 12, 7 },
	{ "negative length", 2, 8, 5, ~0UL, 0, READ, -EINVAL, 0 },
	{ "kernel base", 2, 8, 5, 7, 0xffff800008000000UL, READ, -EFAULT, 0 },
	{ "kernel base, allocated", 2, 1, 5, 7, 0xffff800008000000UL, READ, -EFAULT, 0 },
	{ "range past the limit", 2, 8, 5, 1UL << 48, 0, READ, -EFAULT, 0 },
	{ "no segments", 0, 8, 0, 0, 0, READ, 0, 0 },
};

KTEST_TABLE(iov_iter, import_iovec_checks_and_caps, import_cases, c)
{
	el0_user_pages up;
	struct iovec fast[8];
	struct iovec *iov = fast;
	struct iov_iter i;
	unsigned long base = c.base ? c.base : EL0_DATA_VA;
	struct iovec user_vec[2] = { { reinterpret_cast<void *>(base), c.len0 },
				     { reinterpret_cast<void *>(base), c.len1 } };
	const auto *uvector = reinterpret_cast<const struct iovec *>(up.put_bytes(user_vec, sizeof(user_vec)));

	ssize_t n = import_iovec(c.type, uvector, c.nr_segs, c.fast, &iov, &i);
	if (!EXPECT_EQ(n, c.want))
		printk("  %s\n", c.name);
	if (n < 0) {
		EXPECT_TRUE(iov == nullptr);
		return;
	}
	// The caller can always free its array pointer: NULL for its own array.
	const struct iovec *used = c.nr_segs > c.fast ? iov : fast;
	EXPECT_TRUE(c.nr_segs > c.fast ? iov != nullptr && iov != fast : iov == nullptr);
	EXPECT_EQ(i.count, static_cast<size_t>(c.want));
	EXPECT_EQ(i.nr_segs, static_cast<unsigned long>(c.nr_segs));
	EXPECT_EQ(iov_iter_rw(&i), static_cast<unsigned int>(c.type));
	if (c.nr_segs) {
		EXPECT_TRUE(i.iov == used);
		EXPECT_EQ(used[1].iov_len, c.want_len1);
	}
	kfree(iov);
}

/* An unreadable vector, and a negative type that skips the range test. */
KTEST(iov_iter, import_iovec_faults_and_unchecked_vectors)
{
	el0_user_pages up;
	struct iovec fast[8];
	struct iovec *iov = fast;
	struct iov_iter i;
	struct iovec user_vec[2] = { { src_buf, 5 }, { src_buf, 7 } };

	const auto *torn = reinterpret_cast<const struct iovec *>(up.put_bytes(user_vec, 16));
	EXPECT_EQ(import_iovec(READ, torn, 2, 8, &iov, &i), static_cast<ssize_t>(-EFAULT));
	EXPECT_TRUE(iov == nullptr);

	const auto *uvector = reinterpret_cast<const struct iovec *>(up.put_bytes(user_vec, sizeof(user_vec)));
	struct iovec *used;
	EXPECT_EQ(rw_copy_check_uvector(-1, uvector, 2, 8, fast, &used), 12L);
	EXPECT_TRUE(used == fast);
	EXPECT_EQ(rw_copy_check_uvector(READ, uvector, 2, 8, fast, &used), static_cast<ssize_t>(-EFAULT));
	EXPECT_TRUE(used == fast);
}

KTEST(iov_iter, import_single_range_caps_and_checks)
{
	el0_user_pages up;
	struct iovec iov;
	struct iov_iter i;

	EXPECT_EQ(import_single_range(READ, up.user(EL0_DATA_VA), 0x80000000UL, &iov, &i), 0);
	EXPECT_EQ(iov.iov_len, MAX_RW_COUNT);
	EXPECT_EQ(i.count, MAX_RW_COUNT);
	EXPECT_EQ(iov_iter_type(&i), static_cast<unsigned int>(ITER_IOVEC));
	EXPECT_EQ(import_single_range(READ, src_buf, 8, &iov, &i), -EFAULT);
}

/* Checksums of pieces joined at odd offsets must equal the sum of the whole. */
static const struct { size_t len0, len1, len2; } csum_cases[] = {
	{ 3, 5, 1 }, { 1, 1, 1 }, { 16, 3, 7 }, { 0, 9, 2 }, { 200, 55, 1 },
};

KTEST_TABLE(iov_iter, checksum_copies_join_pieces, csum_cases, c)
{
	for (seg_kind kind : all_kinds) {
		segments s(c.len0, c.len1, c.len2);
		struct iov_iter i;
		ASSERT_TRUE(s.page != nullptr);
		size_t total = s.total;

		fill_pattern(src_buf, sizeof(src_buf));
		__wsum want = csum_partial(src_buf, static_cast<int>(total), 0x1234);
		__wsum sum = 0x1234;
		s.init(&i, kind, READ);
		EXPECT_EQ(csum_and_copy_to_iter(src_buf, total, &sum, &i), total);
		EXPECT_EQ(fold(sum), fold(want));
		EXPECT_EQ(memcmp(s.data(kind, 1), src_buf + c.len0, c.len1), 0);

		sum = 0x1234;
		memset(dst_buf, 0, sizeof(dst_buf));
		s.init(&i, kind, WRITE);
		EXPECT_EQ(csum_and_copy_from_iter(dst_buf, total, &sum, &i), total);
		EXPECT_EQ(fold(sum), fold(want));
		EXPECT_EQ(memcmp(dst_buf, src_buf, total), 0);

		sum = 0x1234;
		s.init(&i, kind, WRITE);
		EXPECT_FALSE(csum_and_copy_from_iter_full(dst_buf, total + 1, &sum, &i));
		EXPECT_EQ(sum, 0x1234U);
		EXPECT_TRUE(csum_and_copy_from_iter_full(dst_buf, total, &sum, &i));
		EXPECT_EQ(fold(sum), fold(want));
		EXPECT_EQ(i.count, 0UL);
	}
}

/* A faulting user piece ends the walk before it, and its bytes stay out of the sum. */
KTEST(iov_iter, checksum_copies_stop_before_a_faulting_piece)
{
	el0_user_pages up;
	struct iovec iov[] = { { up.user(EL0_DATA_VA + 0x101), 11 }, { up.user(EL0_DATA_END - 4), 16 } };
	struct iov_iter i, before;

	fill_pattern(src_buf, sizeof(src_buf));
	memcpy(up.kernel_view(EL0_DATA_VA + 0x101), src_buf, 11);
	__wsum want = csum_partial(src_buf, 11, 0);
	__wsum sum = 0;
	iov_iter_init(&i, WRITE, iov, 2, 27);
	EXPECT_EQ(csum_and_copy_from_iter(dst_buf, 27, &sum, &i), 11UL);
	EXPECT_EQ(fold(sum), fold(want));
	EXPECT_EQ(i.count, 16UL);

	sum = 0;
	iov_iter_init(&i, WRITE, iov, 2, 27);
	before = i;
	EXPECT_FALSE(csum_and_copy_from_iter_full(dst_buf, 27, &sum, &i));
	EXPECT_EQ(sum, 0U);
	EXPECT_TRUE(same_cursor(i, before));

	sum = 0;
	iov_iter_init(&i, READ, iov, 2, 27);
	EXPECT_EQ(csum_and_copy_to_iter(src_buf, 27, &sum, &i), 11UL);
	EXPECT_EQ(fold(sum), fold(want));
}

KTEST(iov_iter, checksum_copies_refuse_discard)
{
	struct iov_iter i;
	__wsum sum = 7;

	iov_iter_discard(&i, READ, 10);
	ktest_capture_start();
	EXPECT_EQ(csum_and_copy_to_iter(src_buf, 10, &sum, &i), 0UL);
	EXPECT_EQ(csum_and_copy_from_iter(dst_buf, 10, &sum, &i), 0UL);
	EXPECT_FALSE(csum_and_copy_from_iter_full(dst_buf, 10, &sum, &i));
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 3);
	EXPECT_EQ(sum, 7U);
	EXPECT_EQ(i.count, 10UL);
}

/* Kernel segments at made-up addresses: the queries only look at addresses. */
static const struct npages_case {
	unsigned long base0;
	size_t len0;
	unsigned long base1;
	size_t len1;
	int maxpages, want;
} npages_cases[] = {
	{ 0xfff0, 0x20, 0, 0, 16, 2 },
	{ 0xfff0, 0x20, 0, 0, 1, 1 },
	{ 0x10000, 0x10000, 0, 0, 16, 1 },
	{ 0x10010, 0x30000, 0, 0, 16, 4 },
	{ 0x10000, 0x10, 0x10008, 0x10, 16, 2 },	// pages counted per piece
	{ 0x10000, 0x30000, 0x50000, 0x30000, 4, 4 },
	{ 0, 0, 0, 0, 16, 0 },
};

KTEST_TABLE(iov_iter, npages_counts_pages_per_piece, npages_cases, c)
{
	struct kvec kv[] = { { reinterpret_cast<void *>(c.base0), c.len0 },
			     { reinterpret_cast<void *>(c.base1), c.len1 } };
	struct iov_iter i;

	iov_iter_kvec(&i, WRITE, kv, 2, c.len0 + c.len1);
	EXPECT_EQ(iov_iter_npages(&i, c.maxpages), c.want);
}

KTEST(iov_iter, npages_of_page_segments_is_one_per_piece)
{
	struct bio_vec bv[3] = { { nullptr, 0x30000, 0x10 }, { nullptr, 5, 0 }, { nullptr, 7, 3 } };
	struct iov_iter i;

	iov_iter_bvec(&i, WRITE, bv, 3, 0x30000 + 12);
	EXPECT_EQ(iov_iter_npages(&i, 16), 3);
	EXPECT_EQ(iov_iter_npages(&i, 2), 2);
	iov_iter_advance(&i, 0x30000 + 6);
	EXPECT_EQ(iov_iter_npages(&i, 16), 1);
}

static const struct align_case {
	unsigned long base0;
	size_t len0;
	unsigned long base1;
	size_t len1;
	size_t skip;
	unsigned long alignment, gap;
} align_cases[] = {
	{ 0x1000, 0x200, 0x3000, 0x100, 0, 0x3300, 0x3300 },
	{ 0x1000, 0x200, 0x3000, 0x100, 0x10, 0x31f0, 0x32f0 },
	{ 0x1000, 0x200, 0, 0, 0, 0x1200, 0 },
	{ 0x1001, 0x200, 0x3000, 0x100, 0, 0x3301, 0x3300 },
};

KTEST_TABLE(iov_iter, alignment_of_the_pieces, align_cases, c)
{
	struct kvec kv[] = { { reinterpret_cast<void *>(c.base0), c.len0 },
			     { reinterpret_cast<void *>(c.base1), c.len1 } };
	struct iov_iter i;

	iov_iter_kvec(&i, WRITE, kv, 2, c.len0 + c.len1);
	iov_iter_advance(&i, c.skip);
	EXPECT_EQ(iov_iter_alignment(&i), c.alignment);
	EXPECT_EQ(iov_iter_gap_alignment(&i), c.gap);
}

KTEST(iov_iter, gap_alignment_refuses_discard)
{
	struct iov_iter i;

	iov_iter_discard(&i, READ, 10);
	ktest_capture_start();
	EXPECT_EQ(iov_iter_gap_alignment(&i), 0xffffffffUL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
}

KTEST(iov_iter, single_seg_count)
{
	u8 kseg[16];
	struct kvec kv[] = { { kseg, 6 }, { kseg, 10 } };
	struct iov_iter i;

	iov_iter_kvec(&i, WRITE, kv, 2, 16);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 6UL);
	iov_iter_advance(&i, 4);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 2UL);
	iov_iter_advance(&i, 2);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 10UL);
	iov_iter_kvec(&i, WRITE, kv, 2, 3);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 3UL);
}

namespace {
struct range_log {
	size_t calls;
	void *base[4];
	size_t len[4];
};

int log_range(struct kvec *vec, void *context)
{
	auto *log = static_cast<range_log *>(context);
	if (log->calls < 4) {
		log->base[log->calls] = vec->iov_base;
		log->len[log->calls] = vec->iov_len;
	}
	return static_cast<int>(++log->calls) * 10;
}
} // namespace

KTEST(iov_iter, for_each_range_visits_pieces_without_moving)
{
	u8 kseg[32];
	struct kvec kv[] = { { kseg, 6 }, { kseg + 8, 10 }, { kseg + 20, 4 } };
	struct iov_iter i, before;
	range_log log = {};

	iov_iter_kvec(&i, WRITE, kv, 3, 20);
	iov_iter_advance(&i, 2);
	before = i;
	EXPECT_EQ(iov_iter_for_each_range(&i, 10, log_range, &log), 20);
	EXPECT_EQ(log.calls, 2UL);
	EXPECT_TRUE(log.base[0] == kseg + 2 && log.len[0] == 4);
	EXPECT_TRUE(log.base[1] == kseg + 8 && log.len[1] == 6);
	EXPECT_TRUE(same_cursor(i, before));
	EXPECT_EQ(iov_iter_for_each_range(&i, 0, log_range, &log), 0);

	struct iovec iov = { src_buf, 4 };
	struct iov_iter u;
	{
		scoped_limit l(USER_DS);
		iov_iter_init(&u, WRITE, &iov, 1, 4);
	}
	EXPECT_EQ(iov_iter_for_each_range(&u, 4, log_range, &log), -EINVAL);
	EXPECT_EQ(log.calls, 2UL);
}

KTEST(iov_iter, dup_iter_copies_the_remaining_segments)
{
	u8 kseg[16];
	struct kvec kv[] = { { kseg, 6 }, { kseg, 10 } };
	struct iov_iter i, copy;

	iov_iter_kvec(&i, WRITE, kv, 2, 16);
	iov_iter_advance(&i, 7);
	const void *dup = dup_iter(&copy, &i, GFP_KERNEL);
	ASSERT_TRUE(dup != nullptr);
	EXPECT_TRUE(copy.kvec == dup && dup != &kv[1]);
	EXPECT_EQ(copy.nr_segs, 1UL);
	EXPECT_EQ(copy.iov_offset, 1UL);
	EXPECT_TRUE(copy.kvec[0].iov_base == kseg && copy.kvec[0].iov_len == 10);
	kfree(dup);

	iov_iter_discard(&i, READ, 5);
	EXPECT_TRUE(dup_iter(&copy, &i, GFP_KERNEL) == nullptr);
	EXPECT_EQ(copy.count, 5UL);
}

/* A span past the page it names is refused with a warning; one inside a compound page is not. */
KTEST(iov_iter, page_copies_check_the_span)
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, 1);
	u8 kseg[64];
	struct kvec kv = { kseg, sizeof(kseg) };
	struct iov_iter i;
	ASSERT_TRUE(page != nullptr);

	iov_iter_kvec(&i, READ, &kv, 1, sizeof(kseg));
	ktest_capture_start();
	EXPECT_EQ(copy_page_to_iter(page + 1, PAGE_SIZE - 10, 20, &i), 0UL);
	EXPECT_EQ(copy_page_from_iter(page + 1, ~0UL - 4, 20, &i), 0UL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 2);
	EXPECT_EQ(i.count, sizeof(kseg));

	// Within the compound page, across its two halves.
	memset(static_cast<u8 *>(page_address(page)) + PAGE_SIZE - 10, 0x77, 20);
	EXPECT_EQ(copy_page_to_iter(page, PAGE_SIZE - 10, 20, &i), 20UL);
	EXPECT_EQ(kseg[0], 0x77);
	EXPECT_EQ(kseg[19], 0x77);
	iov_iter_kvec(&i, WRITE, &kv, 1, sizeof(kseg));
	memset(kseg, 0x33, sizeof(kseg));
	EXPECT_EQ(copy_page_from_iter(page + 1, 5, 10, &i), 10UL);
	EXPECT_EQ(static_cast<u8 *>(page_address(page + 1))[5], 0x33);
	__free_pages(page, 1);
}

KTEST(iov_iter, copy_from_user_atomic_leaves_the_cursor)
{
	el0_user_pages up;
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	struct iovec iov[] = { { up.user(EL0_DATA_VA + 0x100), 3 }, { up.user(EL0_DATA_END - 4), 16 } };
	struct iov_iter i, before;
	ASSERT_TRUE(page != nullptr);

	memcpy(up.kernel_view(EL0_DATA_VA + 0x100), "abc", 3);
	memcpy(up.kernel_view(EL0_DATA_END - 4), "defg", 4);
	iov_iter_init(&i, WRITE, iov, 2, 19);
	before = i;
	size_t done = iov_iter_copy_from_user_atomic(page, &i, 8, 19);
	EXPECT_GE(done, 3UL);
	EXPECT_LE(done, 7UL);
	EXPECT_EQ(memcmp(static_cast<u8 *>(page_address(page)) + 8, "abcdefg", done), 0);
	EXPECT_TRUE(same_cursor(i, before));
	__free_page(page);
}

/*
 * References to page segments: the page that holds the piece's start,
 * and no more of the piece than that page holds.
 */
KTEST(iov_iter, get_pages_of_page_segments)
{
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	struct page *pages[2] = {};
	size_t start = 0;
	struct iov_iter i;
	ASSERT_TRUE(page != nullptr);
	int refs = page_count(page);

	struct bio_vec bv[] = { { page, 0x20000, 0x100 }, { page, 0x100, PAGE_SIZE + 0x20 } };
	iov_iter_bvec(&i, READ, bv, 2, 0x20100);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, ~0UL, 2, &start), static_cast<ssize_t>(0xff00));
	EXPECT_EQ(start, 0x100UL);
	EXPECT_TRUE(pages[0] == page);
	EXPECT_EQ(page_count(page), refs + 1);
	EXPECT_EQ(i.count, 0x20100UL);	// the cursor does not move
	put_page(pages[0]);

	iov_iter_advance(&i, 0x20000);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 0x40, 2, &start), 0x40L);
	EXPECT_EQ(start, 0x20UL);
	EXPECT_TRUE(pages[0] == page + 1);
	EXPECT_EQ(page_count(page), refs + 1);	// on the head page
	put_page(pages[0]);

	struct page **alloc = nullptr;
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &alloc, ~0UL, &start), 0x100L);
	ASSERT_TRUE(alloc != nullptr);
	EXPECT_TRUE(alloc[0] == page + 1);
	put_page(alloc[0]);
	kvfree(alloc);
	EXPECT_EQ(page_count(page), refs);

	// Kernel segments and the sink cannot be referenced.
	struct kvec kv = { src_buf, 16 };
	iov_iter_kvec(&i, READ, &kv, 1, 16);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 16, 2, &start), static_cast<ssize_t>(-EFAULT));
	iov_iter_discard(&i, READ, 16);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 16, 2, &start), static_cast<ssize_t>(-EFAULT));
	__free_pages(page, 2);
}

/* What a hash's update saw, and what it answers. */
namespace {
struct hash_probe {
	int answer;
	int calls;
	const void *src;
	unsigned int nbytes;
};

int probe_update(struct ahash_request *req)
{
	auto *p = static_cast<hash_probe *>(req->priv);
	p->calls++;
	p->src = req->src;
	p->nbytes = req->nbytes;
	return p->answer;
}
} // namespace

/* A failed update: a warning once, and the copy undone so no digest misses it. */
KTEST(iov_iter, hash_and_copy_undoes_a_failed_update)
{
	u8 kseg[32];
	struct kvec kv[] = { { kseg, 10 }, { kseg + 16, 16 } };
	struct iov_iter i, before;
	hash_probe probe = { 0, 0, nullptr, 0 };
	struct ahash_request req = { 0, nullptr, nullptr, probe_update, &probe };

	iov_iter_kvec(&i, READ, kv, 2, 26);
	EXPECT_EQ(hash_and_copy_to_iter(src_buf, 4, &req, &i), 4UL);
	EXPECT_EQ(probe.calls, 1);
	EXPECT_TRUE(probe.src == src_buf);
	EXPECT_EQ(probe.nbytes, 4U);

	before = i;
	probe.answer = -EIO;
	generic_bug_clear_once();
	ktest_capture_start();
	EXPECT_EQ(hash_and_copy_to_iter(src_buf, 12, &req, &i), 0UL);
	EXPECT_TRUE(same_cursor(i, before));
	EXPECT_EQ(hash_and_copy_to_iter(src_buf, 12, &req, &i), 0UL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(probe.calls, 3);
	EXPECT_EQ(probe.nbytes, 12U);	// the update was offered what was copied
	EXPECT_TRUE(same_cursor(i, before));
}

/*
 * The cache-bypassing copies from user pieces test each range against
 * the address limit, as the guarded copy does: a piece that crosses it
 * is not copied, though the memory beyond is mapped.
 */
static const struct {
	const char *name;
	size_t (*copy)(void *, size_t, struct iov_iter *);
	bool (*full)(void *, size_t, struct iov_iter *);
} from_user_copies[] = {
	{ "_copy_from_iter", _copy_from_iter, _copy_from_iter_full },
	{ "_copy_from_iter_nocache", _copy_from_iter_nocache, _copy_from_iter_full_nocache },
	{ "_copy_from_iter_flushcache", _copy_from_iter_flushcache, nullptr },
};

KTEST_TABLE(iov_iter, copies_from_user_test_every_range, from_user_copies, c)
{
	el0_user_pages up;
	// All the low bits the page's addresses use, as the pointer mask needs.
	unsigned long limit = EL0_DATA_VA + 0x7fff;
	struct iovec iov[] = { { up.user(EL0_DATA_VA + 0x100), 0x40 }, { up.user(limit + 1 - 0x80), 0x100 } };
	struct iov_iter i;

	fill_pattern(up.kernel_view(EL0_DATA_VA), 0x2000);
	scoped_limit l(limit);
	iov_iter_init(&i, WRITE, iov, 2, 0x140);
	memset(dst_buf, 0, sizeof(dst_buf));
	if (!EXPECT_EQ(c.copy(dst_buf, 0x140, &i), 0x40UL))
		printk("  %s\n", c.name);
	EXPECT_EQ(memcmp(dst_buf, up.kernel_view(EL0_DATA_VA + 0x100), 0x40), 0);
	EXPECT_EQ(dst_buf[0x40], 0);
	EXPECT_EQ(i.count, 0x100UL);
	EXPECT_EQ(c.copy(dst_buf, 0x100, &i), 0UL);
	EXPECT_EQ(i.count, 0x100UL);
	if (c.full) {
		iov_iter_init(&i, WRITE, iov, 2, 0x140);
		EXPECT_FALSE(c.full(dst_buf, 0x140, &i));
		EXPECT_EQ(i.count, 0x140UL);
	}

	// Within the limit the same piece is copied.
	iov[1].iov_len = 0x80;
	iov_iter_init(&i, WRITE, iov, 2, 0xc0);
	EXPECT_EQ(c.copy(dst_buf, 0xc0, &i), 0xc0UL);
	EXPECT_EQ(memcmp(dst_buf + 0x40, up.kernel_view(limit + 1 - 0x80), 0x80), 0);
}
