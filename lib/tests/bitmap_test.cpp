/*
 * Bitmaps against bit-by-bit references: searches, counts, whole-map
 * operations, ranges, shifts and cuts, arrays of 32-bit words, free-area
 * and region allocation, remapping, and the two text formats in both
 * directions. Random maps carry random spare bits, so an operation that
 * lets the bits past the length leak into a result is caught.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <asm/memory.h>
#include <asm/uaccess.h>
#include <tovek/bitmap.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

constexpr unsigned int MAX_WORDS = 8; // room for every length below plus a guard word

struct rng {
	u64 s;
	u64 next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return s;
	}
};

bool bit(const unsigned long *m, unsigned long b)
{
	return (m[b / 64] >> (b % 64)) & 1;
}

void put(unsigned long *m, unsigned long b, bool v)
{
	if (v)
		m[b / 64] |= 1UL << (b % 64);
	else
		m[b / 64] &= ~(1UL << (b % 64));
}

/* Sparse, dense or even maps, every word random including the spare bits. */
void random_map(rng &r, unsigned long *m, unsigned int density)
{
	for (unsigned int i = 0; i < MAX_WORDS; i++) {
		u64 v = r.next();
		if (density == 0)
			v &= r.next() & r.next();
		else if (density == 2)
			v |= r.next() | r.next();
		m[i] = v;
	}
}

/* The set bits among the low width bits of v, one at a time. */
unsigned int naive_weight(u64 v, unsigned int width)
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < width; i++)
		n += (v >> i) & 1;
	return n;
}

unsigned long naive_next(const unsigned long *m, unsigned long size, unsigned long off, bool set)
{
	for (unsigned long b = off; b < size; b++)
		if (bit(m, b) == set)
			return b;
	return size;
}

/* Lengths around the word boundaries. */
const unsigned int lengths[] = { 1, 63, 64, 65, 200 };

} // namespace

/* ------------------------------------------------------------- searching */

KTEST_TABLE(bitmap, find_matches_naive_scan, lengths, nbits)
{
	rng r = { 0x9e3779b97f4a7c15ULL ^ nbits };
	unsigned long a[MAX_WORDS], b[MAX_WORDS], both[MAX_WORDS];

	for (unsigned int round = 0; round < 12; round++) {
		random_map(r, a, round % 3);
		random_map(r, b, (round + 1) % 3);
		for (unsigned int i = 0; i < MAX_WORDS; i++)
			both[i] = a[i] & b[i];
		for (unsigned long off = 0; off <= nbits + 1; off++) {
			if (!EXPECT_EQ(find_next_bit(a, nbits, off), naive_next(a, nbits, off, true)) ||
			    !EXPECT_EQ(find_next_zero_bit(a, nbits, off), naive_next(a, nbits, off, false)) ||
			    !EXPECT_EQ(find_next_and_bit(a, b, nbits, off), naive_next(both, nbits, off, true)))
				return;
			unsigned long clump = ~0UL, want = naive_next(a, nbits, off, true);
			unsigned long got = find_next_clump8(&clump, a, nbits, off);
			if (want < nbits) {
				want &= ~7UL;
				if (!EXPECT_EQ(got, want) || !EXPECT_EQ(clump, (a[want / 64] >> (want % 64)) & 0xff))
					return;
			} else if (!EXPECT_EQ(got, static_cast<unsigned long>(nbits))) {
				return;
			}
		}
		EXPECT_EQ(find_first_bit(a, nbits), naive_next(a, nbits, 0, true));
		EXPECT_EQ(find_first_zero_bit(a, nbits), naive_next(a, nbits, 0, false));
		unsigned long last = nbits;
		for (unsigned long p = 0; p < nbits; p++)
			if (bit(a, p))
				last = p;
		EXPECT_EQ(find_last_bit(a, nbits), last);
	}
	// A map whose only set bits lie past the length is empty.
	memset(a, 0, sizeof(a));
	a[(nbits) / 64] = nbits % 64 ? ~BITMAP_LAST_WORD_MASK(nbits) : 0;
	EXPECT_EQ(find_first_bit(a, nbits), static_cast<unsigned long>(nbits));
	EXPECT_EQ(find_last_bit(a, nbits), static_cast<unsigned long>(nbits));
	EXPECT_EQ(find_last_bit(a, 0), 0UL);
}

KTEST(bitmap, for_each_bit_and_range_walks_every_bit_once)
{
	DECLARE_BITMAP(m, 130) = {};
	const unsigned int set[] = { 0, 1, 2, 63, 64, 100, 129 };
	for (unsigned int s : set)
		__set_bit(s, m);

	unsigned long b, e, seen = 0, i = 0;
	for_each_set_bit(b, m, 130) {
		ASSERT_TRUE(i < ARRAY_SIZE(set));
		EXPECT_EQ(b, static_cast<unsigned long>(set[i++]));
	}
	EXPECT_EQ(i, ARRAY_SIZE(set));
	for_each_clear_bit(b, m, 130)
		seen++;
	EXPECT_EQ(seen, 130 - ARRAY_SIZE(set));

	// Runs: [0,3) [63,65) [100,101) [129,130).
	const unsigned long runs[][2] = { { 0, 3 }, { 63, 65 }, { 100, 101 }, { 129, 130 } };
	i = 0;
	for_each_set_bitrange(b, e, m, 130) {
		ASSERT_TRUE(i < ARRAY_SIZE(runs));
		EXPECT_EQ(b, runs[i][0]);
		EXPECT_EQ(e, runs[i][1]);
		i++;
	}
	EXPECT_EQ(i, ARRAY_SIZE(runs));
}

/* ----------------------------------------------------------- population */

KTEST(bitmap, hweight_matches_naive_count)
{
	rng r = { 12345 };
	for (unsigned int round = 0; round < 2000; round++) {
		u64 v = round < 2 ? (round ? ~0ULL : 0) : r.next();
		if (!EXPECT_EQ(__sw_hweight64(v), static_cast<unsigned long>(naive_weight(v, 64))) ||
		    !EXPECT_EQ(__sw_hweight32(static_cast<u32>(v)), naive_weight(v, 32)) ||
		    !EXPECT_EQ(__sw_hweight16(static_cast<u16>(v)), naive_weight(v, 16)) ||
		    !EXPECT_EQ(__sw_hweight8(static_cast<u8>(v)), naive_weight(v, 8)))
			return;
	}
}

KTEST(bitmap, memweight_counts_unaligned_heads_and_tails)
{
	alignas(8) u8 buf[96];
	rng r = { 777 };
	for (u8 &c : buf)
		c = static_cast<u8>(r.next());
	for (size_t start = 0; start < 9; start++) {
		for (size_t len = 0; start + len <= sizeof(buf); len += 5) {
			size_t naive = 0;
			for (size_t i = 0; i < len; i++)
				naive += __sw_hweight8(buf[start + i]);
			if (!EXPECT_EQ(memweight(buf + start, len), naive))
				return;
		}
	}
}

/* ------------------------------------------------- whole-map operations */

KTEST_TABLE(bitmap, whole_map_ops_ignore_spare_bits, lengths, nbits)
{
	rng r = { 0xabcdefULL + nbits };
	unsigned long a[MAX_WORDS], b[MAX_WORDS], d[MAX_WORDS];
	const unsigned int words = BITS_TO_LONGS(nbits);

	for (unsigned int round = 0; round < 12; round++) {
		random_map(r, a, round % 3);
		random_map(r, b, (round / 3) % 3);
		bool any_and = false, any_andnot = false, subset = true, equal = true;
		unsigned int weight = 0;
		for (unsigned int p = 0; p < nbits; p++) {
			any_and |= bit(a, p) && bit(b, p);
			any_andnot |= bit(a, p) && !bit(b, p);
			subset &= !bit(a, p) || bit(b, p);
			equal &= bit(a, p) == bit(b, p);
			weight += bit(a, p);
		}
		EXPECT_EQ(bitmap_weight(a, nbits), weight);
		EXPECT_EQ(bitmap_intersects(a, b, nbits), any_and);
		EXPECT_EQ(bitmap_subset(a, b, nbits), subset);
		EXPECT_EQ(bitmap_equal(a, b, nbits), equal);
		EXPECT_EQ(bitmap_empty(a, nbits), weight == 0);
		EXPECT_EQ(bitmap_full(a, nbits), weight == nbits);

		EXPECT_EQ(bitmap_and(d, a, b, nbits), any_and);
		for (unsigned int p = 0; p < nbits; p++)
			if (!EXPECT_EQ(bit(d, p), bit(a, p) && bit(b, p)))
				return;
		EXPECT_EQ(bitmap_andnot(d, a, b, nbits), any_andnot);
		for (unsigned int p = 0; p < nbits; p++)
			if (!EXPECT_EQ(bit(d, p), bit(a, p) && !bit(b, p)))
				return;
		bitmap_or(d, a, b, nbits);
		for (unsigned int w = 0; w < words; w++)
			EXPECT_EQ(d[w], a[w] | b[w]);
		bitmap_xor(d, a, b, nbits);
		for (unsigned int w = 0; w < words; w++)
			EXPECT_EQ(d[w], a[w] ^ b[w]);
		bitmap_complement(d, a, nbits);
		for (unsigned int w = 0; w < words; w++)
			EXPECT_EQ(d[w], ~a[w]);

		// Maps that differ only past the length are equal, and a map
		// whose extra bits lie there is still a subset.
		bitmap_copy(d, a, nbits);
		if (nbits % 64) {
			d[words - 1] ^= ~BITMAP_LAST_WORD_MASK(nbits);
			EXPECT_TRUE(bitmap_equal(a, d, nbits));
			EXPECT_TRUE(bitmap_subset(d, a, nbits));
		}
	}
}

/* Lengths the compiler knows take the one-word inline forms: same answers. */
KTEST(bitmap, one_word_inline_forms_agree_with_out_of_line)
{
	rng r = { 31337 };
	for (unsigned int round = 0; round < 50; round++) {
		unsigned long a[1] = { r.next() }, b[1] = { r.next() & r.next() }, d[1], e[1];
		volatile unsigned int n = 40; // hides the length: the out-of-line forms
		EXPECT_EQ(bitmap_and(d, a, b, 40), __bitmap_and(e, a, b, n));
		EXPECT_EQ(d[0], e[0]);
		EXPECT_EQ(bitmap_andnot(d, a, b, 40), __bitmap_andnot(e, a, b, n));
		EXPECT_EQ(d[0], e[0]);
		EXPECT_EQ(bitmap_equal(a, b, 40), __bitmap_equal(a, b, n));
		EXPECT_EQ(bitmap_intersects(a, b, 40), __bitmap_intersects(a, b, n));
		EXPECT_EQ(bitmap_subset(b, a, 40), __bitmap_subset(b, a, n));
		EXPECT_EQ(bitmap_weight(a, 40), __bitmap_weight(a, n));
		EXPECT_EQ(bitmap_empty(b, 40), find_first_bit(b, n) == n);
		EXPECT_EQ(bitmap_full(a, 40), find_first_zero_bit(a, n) == n);
		bitmap_shift_right(d, a, round % 45, 40);
		__bitmap_shift_right(e, a, round % 45, n);
		EXPECT_EQ(d[0], e[0]);
		bitmap_shift_left(d, a, round % 45, 40);
		__bitmap_shift_left(e, a, round % 45, n);
		EXPECT_EQ(d[0], e[0]);
	}
}

KTEST(bitmap, set_and_clear_touch_exactly_the_range)
{
	const unsigned int nbits = 200;
	const unsigned int starts[] = { 0, 1, 31, 63, 64, 65, 127, 130 };
	const unsigned int lens[] = { 0, 1, 2, 62, 63, 64, 65, 66, 128, 129 };
	unsigned long m[MAX_WORDS];

	for (unsigned int start : starts) {
		for (unsigned int len : lens) {
			if (start + len > nbits)
				continue;
			memset(m, 0, sizeof(m));
			bitmap_set(m, start, len);
			for (unsigned int p = 0; p < MAX_WORDS * 64; p++)
				if (!EXPECT_EQ(bit(m, p), p >= start && p < start + len))
					return;
			memset(m, 0xff, sizeof(m));
			bitmap_clear(m, start, len);
			for (unsigned int p = 0; p < MAX_WORDS * 64; p++)
				if (!EXPECT_EQ(bit(m, p), !(p >= start && p < start + len)))
					return;
		}
	}
}

/* ------------------------------------------------------- shifts and cuts */

const unsigned int shifts[] = { 0, 1, 31, 63, 64, 65, 130, 250 };

KTEST_TABLE(bitmap, shifts_match_reference, lengths, nbits)
{
	rng r = { 0x5151ULL * nbits };
	unsigned long src[MAX_WORDS], dst[MAX_WORDS], inplace[MAX_WORDS];
	const unsigned int words = BITS_TO_LONGS(nbits);

	for (unsigned int shift : shifts) {
		random_map(r, src, 1);

		// Right: within nbits; the source's spare bits never come down.
		memset(dst, 0x5a, sizeof(dst));
		bitmap_shift_right(dst, src, shift, nbits);
		memcpy(inplace, src, sizeof(src));
		bitmap_shift_right(inplace, inplace, shift, nbits);
		for (unsigned int p = 0; p < nbits; p++) {
			bool want = p + shift < nbits && bit(src, p + shift);
			if (!EXPECT_EQ(bit(dst, p), want) || !EXPECT_EQ(bit(inplace, p), want))
				return;
		}

		// Left: over the whole words, bits landing in the spare part stay.
		bitmap_shift_left(dst, src, shift, nbits);
		memcpy(inplace, src, sizeof(src));
		bitmap_shift_left(inplace, inplace, shift, nbits);
		for (unsigned int p = 0; p < words * 64; p++) {
			bool want = p >= shift && bit(src, p - shift);
			if (!EXPECT_EQ(bit(dst, p), want) || !EXPECT_EQ(bit(inplace, p), want))
				return;
		}
	}
}

/* The cut as described: one single-bit shift of the whole words per round. */
void reference_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		   unsigned int nbits)
{
	const unsigned int top = BITS_TO_LONGS(nbits) * 64;
	memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(long));
	for (unsigned int round = 0; round < cut; round++) {
		for (unsigned int p = first; p + 1 < top; p++)
			put(dst, p, bit(dst, p + 1));
		put(dst, top - 1, false);
	}
}

KTEST_TABLE(bitmap, cut_matches_reference, lengths, nbits)
{
	const unsigned int firsts[] = { 0, 1, 5, 63, 64, 100, 199 };
	const unsigned int cuts[] = { 0, 1, 3, 64, 65, 130 };
	rng r = { 0x777ULL + nbits };
	unsigned long src[MAX_WORDS], dst[MAX_WORDS], want[MAX_WORDS];

	for (unsigned int first : firsts) {
		if (first >= nbits)
			continue;
		for (unsigned int cut : cuts) {
			random_map(r, src, 1);
			memset(dst, 0, sizeof(dst));
			memset(want, 0, sizeof(want));
			bitmap_cut(dst, src, first, cut, nbits);
			reference_cut(want, src, first, cut, nbits);
			for (unsigned int w = 0; w < BITS_TO_LONGS(nbits); w++)
				if (!EXPECT_EQ(dst[w], want[w]))
					return;
			// In place gives the same.
			bitmap_cut(src, src, first, cut, nbits);
			for (unsigned int w = 0; w < BITS_TO_LONGS(nbits); w++)
				if (!EXPECT_EQ(src[w], want[w]))
					return;
		}
	}
}

KTEST(bitmap, cut_at_or_past_the_length_stays_inside_the_map)
{
	// first >= nbits names a word the map may not have: nothing past the
	// map's words may be written, and the map is copied unchanged.
	unsigned long src[2] = { 0x0123456789abcdefUL, 0 };
	unsigned long dst[2] = { 0, 0xfeedfacecafebeefUL };
	bitmap_cut(dst, src, 64, 3, 64);
	EXPECT_EQ(dst[0], src[0]);
	EXPECT_EQ(dst[1], 0xfeedfacecafebeefUL);
	bitmap_cut(dst, src, 1000, 1, 64);
	EXPECT_EQ(dst[1], 0xfeedfacecafebeefUL);
}

/* ------------------------------------------------------- 32-bit arrays */

const unsigned int arr32_lengths[] = { 1, 31, 32, 33, 63, 64, 65, 200 };

KTEST_TABLE(bitmap, arr32_conversion_clears_bits_past_length, arr32_lengths, nbits)
{
	u32 arr[MAX_WORDS * 2 + 1];
	unsigned long m[MAX_WORDS];
	const unsigned int halves = BITS_TO_U32(nbits);

	memset(arr, 0xff, sizeof(arr));
	memset(m, 0, sizeof(m));
	bitmap_from_arr32(m, arr, nbits);
	EXPECT_EQ(bitmap_weight(m, MAX_WORDS * 64), nbits);
	EXPECT_EQ(find_first_zero_bit(m, MAX_WORDS * 64), static_cast<unsigned long>(nbits));

	memset(m, 0xff, sizeof(m));
	memset(arr, 0, sizeof(arr));
	arr[halves] = 0xdeadbeef;
	bitmap_to_arr32(arr, m, nbits);
	unsigned int weight = 0;
	for (unsigned int i = 0; i < halves; i++)
		weight += __sw_hweight32(arr[i]);
	EXPECT_EQ(weight, nbits);
	EXPECT_EQ(arr[halves - 1] >> 1 >> ((nbits - 1) % 32), 0U);
	EXPECT_EQ(arr[halves], 0xdeadbeefU); // nothing past the array

	// Round trip of a random map: word halves in order, low first.
	rng r = { nbits };
	unsigned long src[MAX_WORDS], back[MAX_WORDS];
	random_map(r, src, 1);
	bitmap_to_arr32(arr, src, nbits);
	EXPECT_EQ(arr[0], static_cast<u32>(src[0]) & (nbits < 32 ? (1U << nbits) - 1 : ~0U));
	bitmap_from_arr32(back, arr, nbits);
	EXPECT_TRUE(bitmap_equal(back, src, nbits));
}

/* ---------------------------------------------------- areas and regions */

static const struct {
	unsigned long size, start;
	unsigned int nr;
	unsigned long align_mask, align_offset, want;
} zero_area_cases[] = {
	// Map: bits 0-9 and 20-29 set in 64 bits.
	{ 64, 0, 10, 0, 0, 10 },
	{ 64, 0, 11, 0, 0, 30 },
	{ 64, 0, 4, 7, 0, 16 },
	{ 64, 0, 8, 7, 0, 32 },
	{ 64, 0, 4, 7, 2, 14 },
	{ 64, 31, 1, 0, 0, 31 },
	{ 64, 0, 34, 0, 0, 30 },
	{ 64, 0, 35, 0, 0, 30 + 35 }, // no room: the end of the candidate run, past size
	{ 64, 0, 0, 0, 0, 10 },
};

KTEST_TABLE(bitmap, find_next_zero_area, zero_area_cases, c)
{
	unsigned long m[1] = { 0 };
	bitmap_set(m, 0, 10);
	bitmap_set(m, 20, 10);
	EXPECT_EQ(bitmap_find_next_zero_area_off(m, c.size, c.start, c.nr, c.align_mask, c.align_offset),
		  c.want);
}

KTEST(bitmap, zero_area_of_a_full_map_is_past_its_end)
{
	unsigned long m[2];
	memset(m, 0xff, sizeof(m));
	EXPECT_TRUE(bitmap_find_next_zero_area(m, 128, 0, 1, 0) > 128);
	EXPECT_TRUE(bitmap_find_next_zero_area(m, 100, 5, 3, 3) > 100);
}

KTEST(bitmap, regions_allocate_aligned_blocks)
{
	unsigned long m[2] = { 0, 0 };

	EXPECT_EQ(bitmap_find_free_region(m, 128, 2), 0);
	EXPECT_EQ(bitmap_find_free_region(m, 128, 2), 4);
	EXPECT_EQ(m[0], 0xffUL);
	EXPECT_EQ(bitmap_allocate_region(m, 8, 3), 0);
	EXPECT_EQ(bitmap_allocate_region(m, 8, 3), -EBUSY);
	EXPECT_EQ(bitmap_allocate_region(m, 0, 4), -EBUSY);
	EXPECT_EQ(bitmap_find_free_region(m, 128, 3), 16);
	bitmap_release_region(m, 8, 3);
	EXPECT_EQ(m[0], 0xff00ffUL);
	EXPECT_EQ(bitmap_allocate_region(m, 8, 3), 0);

	// Whole-word blocks: the second word is the first free one of 64 bits.
	EXPECT_EQ(bitmap_find_free_region(m, 128, 6), 64);
	EXPECT_EQ(m[1], ~0UL);
	EXPECT_EQ(bitmap_find_free_region(m, 128, 6), -ENOMEM);
	bitmap_release_region(m, 64, 6);
	EXPECT_EQ(m[1], 0UL);
	// A block must end within bits: 128 bits hold no free 128-bit block now.
	EXPECT_EQ(bitmap_find_free_region(m, 128, 7), -ENOMEM);
	EXPECT_EQ(bitmap_find_free_region(m, 127, 6), -ENOMEM);
	memset(m, 0, sizeof(m));
	EXPECT_EQ(bitmap_find_free_region(m, 128, 7), 0);
	EXPECT_EQ(bitmap_weight(m, 128), 128U);
	// Orders too large for any map find nothing rather than overflow a shift.
	EXPECT_EQ(bitmap_find_free_region(m, 128, 40), -ENOMEM);
}

/* ------------------------------------------------------------ remapping */

KTEST(bitmap, pos_and_ord_conversions)
{
	unsigned long m[1] = { (1UL << 3) | (1UL << 7) | (1UL << 20) };
	EXPECT_EQ(bitmap_pos_to_ord(m, 3, 32), 0);
	EXPECT_EQ(bitmap_pos_to_ord(m, 7, 32), 1);
	EXPECT_EQ(bitmap_pos_to_ord(m, 20, 32), 2);
	EXPECT_EQ(bitmap_pos_to_ord(m, 8, 32), -1);
	EXPECT_EQ(bitmap_pos_to_ord(m, 20, 20), -1); // at or past the length
	EXPECT_EQ(bitmap_ord_to_pos(m, 0, 32), 3U);
	EXPECT_EQ(bitmap_ord_to_pos(m, 2, 32), 20U);
	EXPECT_GE(bitmap_ord_to_pos(m, 3, 32), 32U);
}

/* The remap rule bit by bit, for a map of nbits <= 64. */
unsigned int reference_remap_bit(unsigned int b, unsigned long old, unsigned long new_map, unsigned int nbits)
{
	if (!bit(&old, b) || !new_map)
		return b;
	unsigned int ord = 0, w = 0;
	for (unsigned int p = 0; p < b; p++)
		ord += bit(&old, p);
	for (unsigned int p = 0; p < nbits; p++)
		w += bit(&new_map, p);
	ord %= w;
	for (unsigned int p = 0; p < nbits; p++)
		if (bit(&new_map, p) && ord-- == 0)
			return p;
	return nbits;
}

KTEST(bitmap, remap_bitremap_onto_fold_match_reference)
{
	const unsigned int nbits = 40;
	const unsigned long in_range = (1UL << nbits) - 1;
	rng r = { 4242 };

	for (unsigned int round = 0; round < 60; round++) {
		unsigned long src[1] = { r.next() & in_range }, old[1] = { r.next() & r.next() & in_range },
			      new_map[1] = { r.next() & r.next() & in_range }, dst[1];
		if (round % 10 == 0)
			new_map[0] = 0; // an empty new map keeps every position

		unsigned long want = 0;
		for (unsigned int b = 0; b < nbits; b++)
			if (bit(src, b))
				want |= 1UL << reference_remap_bit(b, old[0], new_map[0], nbits);
		bitmap_remap(dst, src, old, new_map, nbits);
		if (!EXPECT_EQ(dst[0], want))
			return;
		if (!new_map[0])
			EXPECT_EQ(dst[0], src[0]);
		for (unsigned int b = 0; b < nbits; b += 7)
			EXPECT_EQ(static_cast<unsigned int>(bitmap_bitremap(static_cast<int>(b), old, new_map,
									    static_cast<int>(nbits))),
				  reference_remap_bit(b, old[0], new_map[0], nbits));

		// onto: the m-th set bit of relmap takes bit m of orig.
		want = 0;
		unsigned int m = 0;
		for (unsigned int n = 0; n < nbits; n++)
			if (bit(old, n))
				want |= static_cast<unsigned long>(bit(src, m++)) << n;
		bitmap_onto(dst, src, old, nbits);
		EXPECT_EQ(dst[0], want);

		const unsigned int sz = round % 7; // 0 folds nothing
		want = 0;
		for (unsigned int b = 0; b < nbits; b++)
			if (bit(src, b))
				want |= 1UL << (sz ? b % sz : b);
		bitmap_fold(dst, src, sz, nbits);
		EXPECT_EQ(dst[0], want);
	}
}

KTEST(bitmap, remapping_in_place_is_refused_not_garbled)
{
	// Each of these clears dst before reading the source: with both the
	// same map the result would be neither, so the map is left as it was.
	unsigned long m[1] = { 0x00f0f00fUL }, old[1] = { 0xffUL }, new_map[1] = { 0xff00UL };
	unsigned long saved_taint = tainted_mask;

	ktest_capture_start();
	bitmap_remap(m, m, old, new_map, 32);
	bitmap_onto(m, m, old, 32);
	bitmap_fold(m, m, 4, 32);
	ktest_capture_stop();
	tainted_mask = saved_taint;

	EXPECT_EQ(m[0], 0x00f0f00fUL);
	EXPECT_EQ(ktest_capture_count("WARNING: "), 3);
}

/* --------------------------------------------------------- list format */

static const struct {
	const char *text;
	unsigned int nbits;
	int err;
	unsigned long w0, w1; // the map afterwards, errors included
} parselist_cases[] = {
	{ "1,3-5,8-15:2/4", 16, 0, 0x333a, 0 },
	{ "0-9:2/5", 16, 0, 0x63, 0 },
	{ "0-15", 16, 0, 0xffff, 0 },
	{ "", 16, 0, 0, 0 },
	{ " 1 ,, 3\t,", 16, 0, 0xa, 0 },
	{ "2\n5", 16, 0, 0x4, 0 },	// a newline after a number ends the list
	{ "2-3\n,5", 16, 0, 0xc, 0 },
	{ "63-64", 200, 0, 1UL << 63, 1 },
	{ "5-3", 16, -EINVAL, 0, 0 },
	{ "0-16", 16, -ERANGE, 0, 0 },
	{ "16", 16, -ERANGE, 0, 0 },
	{ "3-", 16, -EINVAL, 0, 0 },
	{ "1a", 16, -EINVAL, 0, 0 },
	{ "-1", 16, -EINVAL, 0, 0 },
	{ "0-3:2", 16, -EINVAL, 0, 0 },
	{ "0-3:2/", 16, -EINVAL, 0, 0 },
	{ "4-5:3/2", 16, -EINVAL, 0, 0 },
	{ "4-5:0/0", 16, -EINVAL, 0, 0 },
	{ "1,5-3", 16, -EINVAL, 0x2, 0 },	// earlier regions stay set
	{ "0-3:1/2x", 16, -EINVAL, 0x5, 0 },	// the stray is the next region
	{ "4294967296", 16, -EOVERFLOW, 0, 0 },
	{ "99999999999999999999", 16, -EOVERFLOW, 0, 0 },
	// The largest number is out of range, not a group of 0.
	{ "4294967295", 16, -ERANGE, 0, 0 },
	{ "0-4294967295", 16, -ERANGE, 0, 0 },
};

KTEST_TABLE(bitmap, parselist, parselist_cases, c)
{
	unsigned long m[4];
	memset(m, 0xa5, sizeof(m));
	EXPECT_EQ(bitmap_parselist(c.text, m, static_cast<int>(c.nbits)), c.err);
	EXPECT_EQ(m[0], c.w0);
	if (c.nbits > 64)
		EXPECT_EQ(m[1], c.w1);
}

KTEST(bitmap, parselist_of_no_text_clears_and_succeeds)
{
	unsigned long m[1] = { ~0UL };
	EXPECT_EQ(bitmap_parselist(nullptr, m, 64), 0);
	EXPECT_EQ(m[0], 0UL);
}

static const struct {
	const char *text;
	unsigned int num;
	int err;
	unsigned int len; // digits consumed
} getnum_cases[] = {
	{ "0", 0, 0, 1 },
	{ "42-", 42, 0, 2 },
	{ "4294967295", 0xffffffffU, 0, 10 },
	{ "4294967296", 0, -EOVERFLOW, 0 },
	{ "18446744073709551616", 0, -EOVERFLOW, 0 },
	{ "x", 0, -EINVAL, 0 },
	{ "", 0, -EINVAL, 0 },
};

KTEST_TABLE(bitmap, getnum, getnum_cases, c)
{
	unsigned int num = 12345;
	const char *end = bitmap_getnum(c.text, &num);
	if (c.err) {
		EXPECT_TRUE(IS_ERR(end));
		EXPECT_EQ(PTR_ERR(end), static_cast<long>(c.err));
		EXPECT_EQ(num, 12345U);
	} else {
		EXPECT_EQ(end, c.text + c.len);
		EXPECT_EQ(num, c.num);
	}
}

/* ---------------------------------------------------------- hex format */

static const struct {
	const char *text;
	unsigned int buflen; // 0: the text and its terminator
	unsigned int nbits;
	int err;
	unsigned long w0, w1;
} parse_cases[] = {
	{ "00000001,00000000", 0, 64, 0, 1UL << 32, 0 },
	{ "1 0", 0, 64, -EINVAL, 0, 0 },
	{ "123456789", 0, 64, -EOVERFLOW, 0, 0 },
	{ "000000001", 0, 64, 0, 1, 0 },
	{ "1,0,0", 0, 64, -EOVERFLOW, 0, 0 },
	{ "0,1,0", 0, 64, 0, 1UL << 32, 0 },
	{ "0,0,0,ff", 0, 8, 0, 0xff, 0 },	// leading zero chunks are skipped
	{ "ff", 0, 8, 0, 0xff, 0 },
	{ "1ff", 0, 8, -EOVERFLOW, 0, 0 },
	{ "80,00000000", 0, 40, 0, 1UL << 39, 0 },
	{ "deadbeef,CAFEBABE", 0, 64, 0, 0xdeadbeefcafebabeUL, 0 },
	{ "1,00000000,00000000", 0, 65, 0, 0, 1 },
	{ "  ff \n", 0, 64, 0, 0xff, 0 },
	{ "ff ,1", 0, 64, -EINVAL, 0, 0 },
	{ "1, 2", 0, 64, -EINVAL, 0, 0 },
	{ "f,g", 0, 64, -EINVAL, 0, 0 },
	{ "1,,2", 0, 64, -EINVAL, 0, 0 },
	{ "", 0, 64, -EINVAL, 0, 0 },
	{ "   ", 0, 64, -EINVAL, 0, 0 },
	{ "ffff", 2, 64, 0, 0xff, 0 },	// ends with the buffer
	{ "1,", 2, 64, -EINVAL, 0, 0 },	// a comma as the last byte opens an empty chunk
	{ "0,", 2, 64, -EINVAL, 0, 0 },
	{ "12", 0, 0, -EOVERFLOW, 0, 0 },
};

KTEST_TABLE(bitmap, parse_hex, parse_cases, c)
{
	unsigned long m[3] = { 0x5a5a, 0x5a5a, 0 };
	unsigned int len = c.buflen ? c.buflen : static_cast<unsigned int>(strlen(c.text) + 1);
	int err = bitmap_parse(c.text, len, m, static_cast<int>(c.nbits));
	EXPECT_EQ(err, c.err);
	if (!c.err) {
		EXPECT_EQ(m[0], c.w0);
		if (c.nbits > 64)
			EXPECT_EQ(m[1], c.w1);
	}
	if (!c.nbits)
		EXPECT_EQ(m[0], 0x5a5aUL); // a map of no bits has no word to touch
}

/* ---------------------------------------------------------- user memory */

KTEST(bitmap, parse_from_user_memory)
{
	el0_user_pages pages;
	unsigned long m[2];

	const char *hex = el0_user_pages::put("ff,00000001");
	EXPECT_EQ(bitmap_parse_user(hex, 11, m, 64), 0);
	EXPECT_EQ(m[0], 0xff00000001UL);
	// One byte more runs into the unmapped page.
	EXPECT_EQ(bitmap_parse_user(hex, 12, m, 64), -EFAULT);
	// A kernel address is not user memory.
	EXPECT_EQ(bitmap_parse_user("1", 1, m, 64), -EFAULT);

	const char *list = el0_user_pages::put("0-3,8", EL0_DATA_END - 16);
	EXPECT_EQ(bitmap_parselist_user(list, 5, m, 64), 0);
	EXPECT_EQ(m[0], 0x10fUL);
	const char *at_end = el0_user_pages::put("1-2");
	EXPECT_EQ(bitmap_parselist_user(at_end, 4, m, 64), -EFAULT);
	EXPECT_EQ(bitmap_parselist_user("1", 1, m, 64), -EFAULT);
}

/* -------------------------------------------------------------- printing */

KTEST(bitmap, print_formats)
{
	char buf[64];
	unsigned long m[2] = { 0, 0 };

	__set_bit(39, m);
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*pb", 40, m), 11);
	EXPECT_STREQ(buf, "80,00000000");
	m[0] = 0x27; // {0, 1, 2, 5}
	snprintf(buf, sizeof(buf), "%*pbl", 64, m);
	EXPECT_STREQ(buf, "0-2,5");
	m[0] = 0;
	snprintf(buf, sizeof(buf), "[%*pbl]", 64, m);
	EXPECT_STREQ(buf, "[]");
}

namespace {
alignas(PAGE_SIZE) char two_pages[2 * PAGE_SIZE];
}

KTEST(bitmap, print_to_pagebuf_stops_at_the_page_end)
{
	unsigned long m[1] = { 1UL << 39 };
	char *page_end = two_pages + PAGE_SIZE;

	EXPECT_EQ(bitmap_print_to_pagebuf(false, two_pages, m, 40), 12);
	EXPECT_STREQ(two_pages, "80,00000000\n");
	EXPECT_EQ(bitmap_print_to_pagebuf(true, two_pages + 100, m, 40), 3);
	EXPECT_STREQ(two_pages + 100, "39\n");

	page_end[0] = 'Z';
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page_end - 5, m, 40), 4);
	EXPECT_STREQ(page_end - 5, "80,0");
	EXPECT_EQ(page_end[0], 'Z');
	EXPECT_EQ(bitmap_print_to_pagebuf(false, page_end - 1, m, 40), 0);
	EXPECT_EQ(page_end[0], 'Z');
}

static const struct {
	long long off;
	size_t count;
	int ret;
	const char *text;
} print_to_buf_cases[] = {
	{ 0, 100, 7, "0-2,5\n" },
	{ 2, 3, 3, "2,5" },
	{ 6, 10, 1, "" },	// the terminator is part of the text
	{ 7, 10, 0, nullptr },
	{ 100, 10, 0, nullptr },
	{ -1, 10, -EINVAL, nullptr },
};

KTEST_TABLE(bitmap, print_to_buf_copies_a_window, print_to_buf_cases, c)
{
	unsigned long m[1] = { 0x27 };
	char buf[32];
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(bitmap_print_list_to_buf(buf, m, 64, c.off, c.count), c.ret);
	if (c.text)
		EXPECT_EQ(memcmp(buf, c.text, strlen(c.text)), 0);
	EXPECT_EQ(buf[c.count < sizeof(buf) ? c.count : sizeof(buf) - 1], 0);

	EXPECT_EQ(bitmap_print_bitmask_to_buf(buf, m, 40, 0, sizeof(buf)), 13); // with the terminator
	EXPECT_STREQ(buf, "00,00000027\n");
}

KTEST(bitmap, zalloc_gives_a_clear_map)
{
	unsigned long *m = bitmap_zalloc(200, GFP_KERNEL);
	ASSERT_TRUE(m != nullptr);
	EXPECT_TRUE(bitmap_empty(m, 200));
	EXPECT_EQ(m[3], 0UL); // the spare bits too
	bitmap_fill(m, 200);
	EXPECT_TRUE(bitmap_full(m, 200));
	bitmap_free(m);

	m = bitmap_zalloc_node(65, GFP_KERNEL, 0);
	ASSERT_TRUE(m != nullptr);
	EXPECT_TRUE(m[0] == 0 && m[1] == 0);
	bitmap_free(m);
}
