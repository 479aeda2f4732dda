/*
 * memcpy, memmove, memset, copy_page and clear_page against byte-wise
 * references, over every size and alignment that selects a different
 * path, with guard bytes around the destination.
 */
#include <asm/page.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

extern "C" {
void *__memcpy(void *dst, const void *src, size_t n);
void *__pi_memcpy(void *dst, const void *src, size_t n);
void *__memmove(void *dst, const void *src, size_t n);
void *__pi_memmove(void *dst, const void *src, size_t n);
void *__memset(void *s, int c, size_t n);
void *__pi_memset(void *s, int c, size_t n);
}

namespace {

constexpr size_t MAX_LEN = 300;
constexpr size_t GUARD = 64;
constexpr size_t BUF = GUARD + 16 + MAX_LEN + GUARD + 64;
constexpr u8 POISON = 0x5a;

alignas(64) u8 src_buf[BUF];
alignas(64) u8 dst_buf[BUF];

/* A position-dependent pattern: a byte copied from the wrong place shows. */
u8 pattern(size_t i)
{
	return static_cast<u8>(i * 131 + 7 + (i >> 8));
}

void fill_pattern(u8 *p, size_t n)
{
	volatile u8 *v = p;
	for (size_t i = 0; i < n; i++)
		v[i] = pattern(i);
}

void fill(u8 *p, u8 c, size_t n)
{
	volatile u8 *v = p;
	for (size_t i = 0; i < n; i++)
		v[i] = c;
}

/* The first index where buf differs from want, or n. */
size_t first_mismatch(const u8 *buf, const u8 *want, size_t n)
{
	const volatile u8 *b = buf, *w = want;
	for (size_t i = 0; i < n; i++)
		if (b[i] != w[i])
			return i;
	return n;
}

using copy_fn = void *(*)(void *, const void *, size_t);

/*
 * Every size up to MAX_LEN with every alignment of both pointers. Only
 * the copied range and 16 guard bytes on each side are checked (and put
 * back to POISON), which keeps the sweep fast enough for every boot.
 */
void sweep_copy(struct ktest *t, copy_fn copy)
{
	fill_pattern(src_buf, BUF);
	fill(dst_buf, POISON, BUF);
	for (size_t n = 0; n <= MAX_LEN; n++) {
		for (size_t da = 0; da < 16; da++) {
			for (size_t sa = 0; sa < 16; sa++) {
				u8 *d = dst_buf + GUARD + da;
				const u8 *s = src_buf + GUARD + sa;
				const volatile u8 *v = d;

				void *ret = copy(d, s, n);
				long bad = -1;
				for (long i = -16; i < static_cast<long>(n) + 16 && bad < 0; i++) {
					bool inside = i >= 0 && i < static_cast<long>(n);
					if (v[i] != (inside ? s[i] : POISON))
						bad = i;
				}
				if (!ktest_check(t, __FILE__, __LINE__, bad < 0 && ret == d,
						 "n %zu dst+%zu src+%zu: byte %ld wrong, returned %p for %p",
						 n, da, sa, bad, ret, d))
					return;
				fill(d - 16, POISON, n + 32);
			}
		}
	}
}

} // namespace

KTEST(memcpy, every_size_and_alignment)
{
	sweep_copy(t, memcpy);
}

/* Without overlap memmove must behave exactly like memcpy. */
KTEST(memmove, every_size_and_alignment_apart)
{
	sweep_copy(t, memmove);
}

static const struct {
	const char *name;
	copy_fn fn;
} copy_aliases[] = {
	{ "__memcpy", __memcpy },
	{ "__pi_memcpy", __pi_memcpy },
	{ "__memmove", __memmove },
	{ "__pi_memmove", __pi_memmove },
};

/* The strong names are the routine itself, not some other copy. */
KTEST_TABLE(memcpy, aliases_copy, copy_aliases, c)
{
	fill_pattern(src_buf, BUF);
	fill(dst_buf, POISON, BUF);
	EXPECT_TRUE(c.fn(dst_buf + 3, src_buf + 5, 250) == dst_buf + 3);
	EXPECT_EQ(first_mismatch(dst_buf + 3, src_buf + 5, 250), 250UL);
	EXPECT_EQ(dst_buf[2], POISON);
	EXPECT_EQ(dst_buf[253], POISON);
}

/*
 * Overlapping moves in both directions: a forward copy up the buffer or
 * a backward copy down it would smear the pattern.
 */
static const long move_shifts[] = { -65, -64, -63, -17, -16, -15, -8, -1, 1, 8, 15, 16, 17, 63, 64, 65 };

KTEST_TABLE(memmove, overlapping, move_shifts, shift)
{
	alignas(64) static u8 area[BUF + 2 * 80];

	fill_pattern(area, sizeof(area));
	for (size_t n = 0; n <= MAX_LEN; n += (n < 140 ? 1 : 7)) {
		for (size_t sa = 0; sa < 16; sa++) {
			u8 *s = area + 96 + sa;
			u8 *d = s + shift;
			long lo = (d < s ? d : s) - area - 16;
			long hi = (d < s ? s : d) - area + static_cast<long>(n) + 16;
			const volatile u8 *v = area;

			void *ret = memmove(d, s, n);
			long bad = -1;
			for (long i = lo; i < hi && bad < 0; i++) {
				long from_src = i - (d - area);
				bool moved = from_src >= 0 && from_src < static_cast<long>(n);
				u8 want = moved ? pattern(s - area + from_src) : pattern(i);
				if (v[i] != want)
					bad = i;
			}
			if (!ktest_check(t, __FILE__, __LINE__, bad < 0 && ret == d,
					 "shift %ld n %zu src+%zu: byte %ld of the area wrong", shift, n,
					 sa, bad))
				return;
			fill_pattern(area, hi);
		}
	}
}

/* dst = src + 1 needs the backward copy; dst = src - 1 is the forward one. */
static const long shifts_by_one[] = { 1, -1 };

KTEST_TABLE(memmove, shift_by_one_200, shifts_by_one, shift)
{
	alignas(64) static u8 area[256];
	u8 *s = area + 1, *d = s + shift;

	fill_pattern(area, sizeof(area));
	memmove(d, s, 200);
	if (d > area)
		EXPECT_EQ(d[-1], pattern(d - 1 - area));
	for (size_t i = 0; i < 200; i++)
		if (!EXPECT_EQ(d[i], pattern(1 + i)))
			return;
	EXPECT_EQ(d[200], pattern(d + 200 - area));
}

/* Every size and alignment, zero (the block-zeroing path) and non-zero. */
static const int set_values[] = { 0, 0xa5, 0x1ff, -1, 0x100 };

KTEST_TABLE(memset, every_size_and_alignment, set_values, c)
{
	const u8 byte = static_cast<u8>(c);

	fill(dst_buf, POISON, BUF);
	for (size_t n = 0; n <= MAX_LEN; n++) {
		for (size_t da = 0; da < 16; da++) {
			u8 *d = dst_buf + GUARD + da;
			const volatile u8 *v = d;

			void *ret = memset(d, c, n);
			long bad = -1;
			for (long i = -16; i < static_cast<long>(n) + 16 && bad < 0; i++) {
				bool inside = i >= 0 && i < static_cast<long>(n);
				if (v[i] != (inside ? byte : POISON))
					bad = i;
			}
			if (!ktest_check(t, __FILE__, __LINE__, bad < 0 && ret == d,
					 "c %#x n %zu dst+%zu: byte %ld wrong", c, n, da, bad))
				return;
			fill(d - 16, POISON, n + 32);
		}
	}
}

/*
 * Large fills around cache-block boundaries: where block zeroing starts,
 * gives up, and hands the remainder back to the plain stores.
 */
static const struct {
	size_t offset, n;
	int c;
} big_sets[] = {
	{ 3, 1000, 0 },		// 3 past a 64-byte boundary
	{ 3, 1000, 0x77 },
	{ 0, 4096, 0 },
	{ 61, 4099, 0 },
	{ 16, 128, 0 },		// smallest count that may zero by blocks
	{ 48, 143, 0 },		// less than a block left behind the boundary
	{ 1, 8191, 0 },
	{ 15, 2048 + 17, 0 },
};

KTEST_TABLE(memset, large_fills, big_sets, c)
{
	alignas(4096) static u8 area[8192 + 2 * 128];
	u8 *d = area + 128 + c.offset;

	fill(area, POISON, sizeof(area));
	memset(d, c.c, c.n);
	for (size_t i = 0; i < sizeof(area); i++) {
		bool inside = &area[i] >= d && &area[i] < d + c.n;
		u8 want = inside ? static_cast<u8>(c.c) : POISON;
		if (!ktest_check(t, __FILE__, __LINE__, area[i] == want,
				 "byte %ld from the start: %#x, want %#x",
				 static_cast<long>(&area[i] - d), area[i], want))
			return;
	}
}

KTEST(memset, aliases_fill)
{
	fill(dst_buf, POISON, BUF);
	EXPECT_TRUE(__memset(dst_buf + 1, 0, 200) == dst_buf + 1);
	EXPECT_TRUE(__pi_memset(dst_buf + 201, 0x33, 20) == dst_buf + 201);
	EXPECT_EQ(dst_buf[0], POISON);
	EXPECT_EQ(dst_buf[200], 0);
	EXPECT_EQ(dst_buf[201], 0x33);
	EXPECT_EQ(dst_buf[220], 0x33);
	EXPECT_EQ(dst_buf[221], POISON);
}

/* Three pages: a copy or clear of the middle one must not touch the others. */
alignas(PAGE_SIZE) static u8 pages[3][PAGE_SIZE];

static void fill_page_words(u8 *page, u32 seed)
{
	volatile u32 *w = reinterpret_cast<u32 *>(page);
	for (size_t i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = static_cast<u32>(i * 2654435761u) ^ seed;
}

static size_t page_mismatch_words(const u8 *page, u32 seed)
{
	const volatile u32 *w = reinterpret_cast<const u32 *>(page);
	for (size_t i = 0; i < PAGE_SIZE / 4; i++)
		if (w[i] != (static_cast<u32>(i * 2654435761u) ^ seed))
			return i;
	return PAGE_SIZE / 4;
}

KTEST(page, copy_page_copies_one_page)
{
	fill_page_words(pages[0], 0x11111111);
	fill_page_words(pages[1], 0x22222222);
	fill_page_words(pages[2], 0x33333333);

	copy_page(pages[1], pages[2]);
	EXPECT_EQ(page_mismatch_words(pages[1], 0x33333333), PAGE_SIZE / 4);
	EXPECT_EQ(page_mismatch_words(pages[0], 0x11111111), PAGE_SIZE / 4);
	EXPECT_EQ(page_mismatch_words(pages[2], 0x33333333), PAGE_SIZE / 4);
}

KTEST(page, clear_page_clears_one_page)
{
	fill_page_words(pages[0], 0x11111111);
	fill_page_words(pages[1], 0x22222222);
	fill_page_words(pages[2], 0x33333333);

	clear_page(pages[1]);
	const volatile u64 *w = reinterpret_cast<u64 *>(pages[1]);
	size_t i = 0;
	while (i < PAGE_SIZE / 8 && !w[i])
		i++;
	EXPECT_EQ(i, PAGE_SIZE / 8);
	EXPECT_EQ(page_mismatch_words(pages[0], 0x11111111), PAGE_SIZE / 4);
	EXPECT_EQ(page_mismatch_words(pages[2], 0x33333333), PAGE_SIZE / 4);
}
