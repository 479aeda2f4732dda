/*
 * Bit searches, a word at a time: the first word is masked below the
 * offset, later words are tested whole, and the answer is clamped to size
 * so that spare bits of the last word never count.
 */
#include <tovek/find.h>

namespace {

/*
 * The first bit at or after offset that is set in word_at(w), the word
 * the search wants for index w (inverted for clear bits, and-ed for two
 * maps).
 */
template <typename WordAt>
inline unsigned long search_from(WordAt word_at, unsigned long size, unsigned long offset)
{
	if (offset >= size)
		return size;
	unsigned long w = BIT_WORD(offset);
	unsigned long word = word_at(w) & (~0UL << (offset % BITS_PER_LONG));
	const unsigned long last = BIT_WORD(size - 1);
	while (!word) {
		if (++w > last)
			return size;
		word = word_at(w);
	}
	unsigned long bit = w * BITS_PER_LONG + __builtin_ctzl(word);
	return bit < size ? bit : size;
}

inline unsigned long next_set(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return search_from([addr](unsigned long w) { return addr[w]; }, size, offset);
}

inline unsigned long next_clear(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return search_from([addr](unsigned long w) { return ~addr[w]; }, size, offset);
}

} // namespace

extern "C" {

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return next_set(addr, size, offset);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return next_clear(addr, size, offset);
}

unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return next_set(addr, size, 0);
}

unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return next_clear(addr, size, 0);
}

unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset)
{
	return search_from([addr1, addr2](unsigned long w) { return addr1[w] & addr2[w]; }, size, offset);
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
