/*
 * Bit searches, a word at a time: the first word is masked below the
 * offset, later words are tested whole, and the answer is clamped to size
 * so that spare bits of the last word never count.
 */
#include <tovek/find.h>

namespace {

/* Word w of the map as the search wants it: inverted for clear bits. */
enum class wanted { set, clear };

template <wanted what>
inline unsigned long fetch(const unsigned long *addr, unsigned long w)
{
	return what == wanted::set ? addr[w] : ~addr[w];
}

template <wanted what>
unsigned long search_from(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	if (offset >= size)
		return size;
	unsigned long w = BIT_WORD(offset);
	unsigned long word = fetch<what>(addr, w) & (~0UL << (offset % BITS_PER_LONG));
	const unsigned long last = BIT_WORD(size - 1);
	while (!word) {
		if (++w > last)
			return size;
		word = fetch<what>(addr, w);
	}
	unsigned long bit = w * BITS_PER_LONG + __builtin_ctzl(word);
	return bit < size ? bit : size;
}

} // namespace

extern "C" {

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return search_from<wanted::set>(addr, size, offset);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return search_from<wanted::clear>(addr, size, offset);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return search_from<wanted::set>(addr, size, 0);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return search_from<wanted::clear>(addr, size, 0);
}

unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	if (offset >= size)
		return size;
	unsigned long w = BIT_WORD(offset);
	unsigned long word = addr1[w] & addr2[w] & (~0UL << (offset % BITS_PER_LONG));
	const unsigned long last = BIT_WORD(size - 1);
	while (!word) {
		if (++w > last)
			return size;
		word = addr1[w] & addr2[w];
	}
	unsigned long bit = w * BITS_PER_LONG + __builtin_ctzl(word);
	return bit < size ? bit : size;
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;
	unsigned long w = BIT_WORD(size - 1);
	// Only the bits below size in the last word are part of the map.
	unsigned long word = addr[w] & (~0UL >> (BITS_PER_LONG - 1 - (size - 1) % BITS_PER_LONG));
	for (;;) {
		if (word)
			return w * BITS_PER_LONG + (BITS_PER_LONG - 1 - __builtin_clzl(word));
		if (!w)
			return size;
		word = addr[--w];
	}
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	offset &= ~7UL;
	*clump = (addr[BIT_WORD(offset)] >> (offset % BITS_PER_LONG)) & 0xff;
	return offset;
}

} // extern "C"
