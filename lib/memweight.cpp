/*
 * The number of set bits in a byte area: bytes up to the first word
 * boundary, whole words through the bitmap weight, then the tail.
 */
#include <tovek/bitmap.h>

namespace {
/*
 * The bitmap weight counts in unsigned int bits; hand it fewer words than
 * would overflow that, so areas of any size are counted instead of refused.
 */
constexpr size_t max_words_per_count = 0x7fffffffUL / BITS_PER_LONG - 1;
}

extern "C" size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	const unsigned char *p = static_cast<const unsigned char *>(ptr);

	for (; bytes > 0 && reinterpret_cast<unsigned long>(p) % sizeof(long); bytes--, p++)
		ret += hweight8(*p);

	size_t longs = bytes / sizeof(long);
	bytes -= longs * sizeof(long);
	while (longs) {
		size_t chunk = longs < max_words_per_count ? longs : max_words_per_count;
		ret += __bitmap_weight(reinterpret_cast<const unsigned long *>(p),
				       static_cast<unsigned int>(chunk * BITS_PER_LONG));
		p += chunk * sizeof(long);
		longs -= chunk;
	}

	for (; bytes > 0; bytes--, p++)
		ret += hweight8(*p);
	return ret;
}
