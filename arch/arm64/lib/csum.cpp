/*
 * One's-complement sums over 64-bit words. The sum of 16-bit lanes is
 * carried in a 64-bit register with end-around carry and folded at the
 * end; since the fold commutes with byte swapping, a buffer that starts
 * at an odd address only needs its result swapped.
 */
#include <asm/checksum.h>

static inline u64 add_end_around(u64 sum, u64 v)
{
	u64 s = sum + v;
	return s + (s < v);
}

static inline u64 fold_128(unsigned __int128 v)
{
	return add_end_around(static_cast<u64>(v), static_cast<u64>(v >> 64));
}

static inline u32 fold_64_to_32(u64 sum)
{
	sum = (sum & 0xffffffff) + (sum >> 32);
	sum = (sum & 0xffffffff) + (sum >> 32);
	return static_cast<u32>(sum);
}

static inline u16 fold_32_to_16(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(sum);
}

extern "C" unsigned int do_csum(const unsigned char *buff, int len)
{
	// A negative length is no buffer at all, not a huge one.
	if (len <= 0)
		return 0;

	// Whole aligned words, so no load crosses into a page the buffer does
	// not reach; the bytes outside the buffer are cleared.
	unsigned long offset = reinterpret_cast<uintptr_t>(buff) & 7;
	const u64 *p = reinterpret_cast<const u64 *>(buff - offset);
	unsigned long left = static_cast<unsigned long>(len) + offset;
	u64 w = (*p >> (8 * offset)) << (8 * offset);
	u64 sum = 0;

	if (left > 8) {
		sum = w;
		p++;
		left -= 8;
		for (; left > 64; left -= 64, p += 8) {
			u64 s = fold_128(static_cast<unsigned __int128>(p[0]) + p[1]);
			s = add_end_around(s, fold_128(static_cast<unsigned __int128>(p[2]) + p[3]));
			s = add_end_around(s, fold_128(static_cast<unsigned __int128>(p[4]) + p[5]));
			s = add_end_around(s, fold_128(static_cast<unsigned __int128>(p[6]) + p[7]));
			sum = add_end_around(sum, s);
		}
		for (; left > 8; left -= 8, p++)
			sum = add_end_around(sum, *p);
		w = *p;
	}
	// The last word holds 1 to 8 bytes of the buffer.
	unsigned int beyond = 8 * (8 - left);
	w = (w << beyond) >> beyond;
	sum = add_end_around(sum, w);

	u16 folded = fold_32_to_16(fold_64_to_32(sum));
	if (offset & 1)
		folded = __builtin_bswap16(folded);
	return folded;
}

extern "C" u16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
			       u8 proto, u32 csum)
{
	// The length is big-endian on the wire; the protocol is the last byte
	// of its 32-bit word, the top byte of a little-endian load.
	u64 sum = static_cast<u64>(csum) + __builtin_bswap32(len) + (static_cast<u32>(proto) << 24);
	const auto *s = reinterpret_cast<const u64 *>(saddr);
	const auto *d = reinterpret_cast<const u64 *>(daddr);

	sum = add_end_around(sum, fold_128(static_cast<unsigned __int128>(s[0]) + s[1]));
	sum = add_end_around(sum, fold_128(static_cast<unsigned __int128>(d[0]) + d[1]));
	return static_cast<u16>(~fold_32_to_16(fold_64_to_32(sum)));
}
