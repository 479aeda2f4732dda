/*
 * Whole-bitmap operations, ranges, shifts, aligned regions, free-area
 * search and the remapping of bit positions through other maps.
 */
#include <tovek/bitmap.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/slab.h>

namespace {

/* Word i of a map of len words; 0 past its end, as if the map went on clear. */
inline unsigned long word_or_zero(const unsigned long *map, unsigned long i, unsigned long len)
{
	return i < len ? map[i] : 0;
}

/* The 64 bits starting at bit pos of a map of len words. */
inline unsigned long bits_at(const unsigned long *map, unsigned long pos, unsigned long len)
{
	unsigned long w = pos / BITS_PER_LONG, off = pos % BITS_PER_LONG;
	unsigned long lo = word_or_zero(map, w, len) >> off;
	if (!off)
		return lo;
	return lo | (word_or_zero(map, w + 1, len) << (BITS_PER_LONG - off));
}

/* The mask of a region of 2^order bits at pos, and the words it spans. */
struct region_shape {
	unsigned long mask;
	unsigned int first_word;
	unsigned int words;
};

region_shape shape_of(unsigned int pos, int order)
{
	region_shape r;
	r.first_word = pos / BITS_PER_LONG;
	if (order >= 6) {
		r.words = 1U << (order - 6);
		r.mask = ~0UL;
	} else {
		r.words = 1;
		r.mask = (~0UL >> (BITS_PER_LONG - (1U << order))) << (pos % BITS_PER_LONG);
	}
	return r;
}

bool region_is_free(const unsigned long *bitmap, unsigned int pos, int order)
{
	region_shape r = shape_of(pos, order);
	for (unsigned int i = 0; i < r.words; i++)
		if (bitmap[r.first_word + i] & r.mask)
			return false;
	return true;
}

void region_mark(unsigned long *bitmap, unsigned int pos, int order, bool allocate)
{
	region_shape r = shape_of(pos, order);
	for (unsigned int i = 0; i < r.words; i++) {
		if (allocate)
			bitmap[r.first_word + i] |= r.mask;
		else
			bitmap[r.first_word + i] &= ~r.mask;
	}
}

/* Sets or clears bits start .. start + len - 1: masked end words, whole words between. */
template <bool set>
inline void change_range(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + len;
	int bits_in_word = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_in_word >= 0) {
		if (set)
			*p++ |= mask;
		else
			*p++ &= ~mask;
		len -= bits_in_word;
		bits_in_word = BITS_PER_LONG;
		mask = ~0UL;
	}
	if (len > 0) {
		mask &= BITMAP_LAST_WORD_MASK(size);
		if (set)
			*p |= mask;
		else
			*p &= ~mask;
	}
}

/*
 * True when op(word of a, word of b) has a bit set among the first nbits;
 * the spare bits of the last word are masked off.
 */
template <typename Op>
inline bool any_bit_of(const unsigned long *a, const unsigned long *b, unsigned int nbits, Op op)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		if (op(a[k], b[k]))
			return true;
	return nbits % BITS_PER_LONG && (op(a[k], b[k]) & BITMAP_LAST_WORD_MASK(nbits));
}

/* dst = op(a, b), the last word masked; true when any bit of the result is set. */
template <typename Op>
inline bool store_masked(unsigned long *dst, const unsigned long *a, const unsigned long *b,
			 unsigned int nbits, Op op)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = op(a[k], b[k]));
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = op(a[k], b[k]) & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

constexpr auto word_and = [](unsigned long x, unsigned long y) { return x & y; };
constexpr auto word_andnot = [](unsigned long x, unsigned long y) { return x & ~y; };
constexpr auto word_xor = [](unsigned long x, unsigned long y) { return x ^ y; };

/*
 * Where oldbit goes: the (n mod w)-th set bit of new_map when oldbit is
 * the n-th set bit of old and new_map holds w > 0 bits; else oldbit.
 */
unsigned int remapped_bit(unsigned int oldbit, const unsigned long *old, const unsigned long *new_map,
			  unsigned int w, unsigned int nbits)
{
	int n = bitmap_pos_to_ord(old, oldbit, nbits);
	if (n < 0 || w == 0)
		return oldbit;
	return bitmap_ord_to_pos(new_map, static_cast<unsigned int>(n) % w, nbits);
}

/* Orders whose block could not even be counted in an unsigned int. */
constexpr int max_region_order = 31;

} // namespace

extern "C" {

bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	return !any_bit_of(bitmap1, bitmap2, nbits, word_xor);
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int k = 0; k < bitmap_words(nbits); k++)
		dst[k] = ~src[k];
}

bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	return store_masked(dst, bitmap1, bitmap2, nbits, word_and);
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int nbits)
{
	for (unsigned int k = 0; k < bitmap_words(nbits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	for (unsigned int k = 0; k < bitmap_words(nbits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int nbits)
{
	return store_masked(dst, bitmap1, bitmap2, nbits, word_andnot);
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	return any_bit_of(bitmap1, bitmap2, nbits, word_and);
}

bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	return !any_bit_of(bitmap1, bitmap2, nbits, word_andnot);
}

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int k, w = 0, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		w += hweight_long(bitmap[k]);
	if (nbits % BITS_PER_LONG)
		w += hweight_long(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	change_range<true>(map, start, len);
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	change_range<false>(map, start, len);
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	const unsigned long lim = bitmap_words(nbits);
	if (!lim)
		return;
	const unsigned long last_mask = BITMAP_LAST_WORD_MASK(nbits);
	// Ascending order reads only words at or above the one written, so
	// dst may be src.
	for (unsigned long k = 0; k < lim; k++) {
		unsigned long pos = static_cast<unsigned long>(shift) + k * BITS_PER_LONG;
		unsigned long w = pos / BITS_PER_LONG, off = pos % BITS_PER_LONG;
		unsigned long lo = w < lim ? src[w] : 0, hi = w + 1 < lim ? src[w + 1] : 0;
		// The source's spare bits are not part of the map.
		if (w == lim - 1)
			lo &= last_mask;
		if (w + 1 == lim - 1)
			hi &= last_mask;
		dst[k] = (lo >> off) | (off ? hi << (BITS_PER_LONG - off) : 0);
	}
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	const unsigned long lim = bitmap_words(nbits);
	const unsigned long words = shift / BITS_PER_LONG, off = shift % BITS_PER_LONG;
	// Descending order reads only words at or below the one written.
	for (unsigned long k = lim; k-- > 0;) {
		if (k < words) {
			dst[k] = 0;
			continue;
		}
		unsigned long lo = k - words;
		unsigned long v = src[lo] << off;
		if (off && lo > 0)
			v |= src[lo - 1] >> (BITS_PER_LONG - off);
		dst[k] = v;
	}
}

void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits)
{
	const unsigned long len = bitmap_words(nbits);
	memmove(dst, src, len * sizeof(*dst));
	// Nothing of the map lies at or above first: there is nothing to remove,
	// and the word of first may not even exist.
	if (first >= nbits || !cut)
		return;
	const unsigned long w0 = first / BITS_PER_LONG;
	const unsigned long keep_mask = ~BITMAP_FIRST_WORD_MASK(first);
	const unsigned long keep = dst[w0] & keep_mask;
	// Every bit p at or above first takes the bit cut positions higher,
	// which is what cut single-bit rounds of shifting do; positions past
	// the last word read as 0.
	for (unsigned long k = w0; k < len; k++) {
		unsigned long moved = bits_at(dst, k * BITS_PER_LONG + static_cast<unsigned long>(cut), len);
		dst[k] = moved;
	}
	dst[w0] = (dst[w0] & ~keep_mask) | keep;
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	const unsigned int halfwords = BITS_TO_U32(nbits);
	for (unsigned int i = 0; i < halfwords; i++) {
		unsigned long v = buf[i];
		if (i % 2 == 0)
			bitmap[i / 2] = v;
		else
			bitmap[i / 2] |= v << 32;
	}
	if (nbits % BITS_PER_LONG)
		bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}

void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	const unsigned int halfwords = BITS_TO_U32(nbits);
	for (unsigned int i = 0; i < halfwords; i++)
		buf[i] = static_cast<u32>(bitmap[i / 2] >> (i % 2 ? 32 : 0));
	if (nbits % 32)
		buf[halfwords - 1] &= (1U << (nbits % 32)) - 1;
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return static_cast<unsigned long *>(kmalloc_array(bitmap_words(nbits), sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags)
{
	return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return static_cast<unsigned long *>(
		kmalloc_node(bitmap_words(nbits) * sizeof(unsigned long), flags, node));
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc_node(nbits, flags | __GFP_ZERO, node);
}

void bitmap_free(const unsigned long *bitmap)
{
	kfree(bitmap);
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long busy = find_next_bit(map, end, index);
		if (busy >= end)
			return index;
		start = busy + 1;
	}
}

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	if (order < 0 || order > max_region_order)
		return -ENOMEM;
	const unsigned long block = 1UL << order;
	for (unsigned long pos = 0; pos + block <= bits; pos += block) {
		if (!region_is_free(bitmap, static_cast<unsigned int>(pos), order))
			continue;
		region_mark(bitmap, static_cast<unsigned int>(pos), order, true);
		return static_cast<int>(pos);
	}
	return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (WARN_ON_ONCE(order < 0 || order > max_region_order))
		return -EINVAL;
	if (!region_is_free(bitmap, pos, order))
		return -EBUSY;
	region_mark(bitmap, pos, order, true);
	return 0;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (WARN_ON_ONCE(order < 0 || order > max_region_order))
		return;
	region_mark(bitmap, pos, order, false);
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return static_cast<int>(__bitmap_weight(buf, pos));
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
	unsigned long pos;
	for (pos = find_first_bit(buf, nbits); pos < nbits && ord; pos = find_next_bit(buf, nbits, pos + 1))
		ord--;
	return static_cast<unsigned int>(pos);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_map, unsigned int nbits)
{
	// Clearing dst first would destroy src: refuse loudly rather than
	// hand back a map that is neither.
	if (WARN_ON_ONCE(dst == src))
		return;
	bitmap_zero(dst, nbits);
	const unsigned int w = bitmap_weight(new_map, nbits);
	unsigned long oldbit;
	for_each_set_bit(oldbit, src, nbits)
		__set_bit(remapped_bit(static_cast<unsigned int>(oldbit), old, new_map, w, nbits), dst);
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits)
{
	const unsigned int nbits = static_cast<unsigned int>(bits);
	return static_cast<int>(remapped_bit(static_cast<unsigned int>(oldbit), old, new_map,
					     bitmap_weight(new_map, nbits), nbits));
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	if (WARN_ON_ONCE(dst == orig))
		return;
	bitmap_zero(dst, bits);
	unsigned long n, m = 0;
	for_each_set_bit(n, relmap, bits) {
		// m never passes n, so it stays inside the map.
		if (test_bit(m, orig))
			__set_bit(n, dst);
		m++;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
	if (WARN_ON_ONCE(dst == orig))
		return;
	bitmap_zero(dst, nbits);
	unsigned long oldbit;
	for_each_set_bit(oldbit, orig, nbits)
		__set_bit(sz ? oldbit % sz : oldbit, dst);
}

} // extern "C"
