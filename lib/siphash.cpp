/*
 * SipHash-2-4 (two compression rounds per word, four finalisation rounds)
 * over 64-bit little-endian words. The last word carries the 0 to 7 bytes
 * left over in its low bytes and the length modulo 256 in its top byte, so
 * inputs that differ only in trailing zero bytes hash apart.
 */
#include <tovek/siphash.h>
#include <tovek/string.h>

namespace {

constexpr u64 rol64(u64 word, unsigned int shift)
{
	return (word << shift) | (word >> (64 - shift));
}

struct sip_state {
	u64 v0, v1, v2, v3;

	explicit sip_state(const siphash_key_t *key)
		: v0(key->key[0] ^ 0x736f6d6570736575ULL), v1(key->key[1] ^ 0x646f72616e646f6dULL),
		  v2(key->key[0] ^ 0x6c7967656e657261ULL), v3(key->key[1] ^ 0x7465646279746573ULL)
	{
	}

	void round()
	{
		v0 += v1;
		v1 = rol64(v1, 13);
		v2 += v3;
		v3 = rol64(v3, 16);
		v1 ^= v0;
		v0 = rol64(v0, 32);
		v3 ^= v2;
		v0 += v3;
		v3 = rol64(v3, 21);
		v2 += v1;
		v1 = rol64(v1, 17);
		v3 ^= v0;
		v1 ^= v2;
		v2 = rol64(v2, 32);
	}

	void word(u64 m)
	{
		v3 ^= m;
		round();
		round();
		v0 ^= m;
	}

	/* last: the final word, length byte included. */
	u64 finish(u64 last)
	{
		word(last);
		v2 ^= 0xff;
		round();
		round();
		round();
		round();
		return v0 ^ v1 ^ v2 ^ v3;
	}
};

constexpr u64 length_word(size_t len)
{
	return static_cast<u64>(len) << 56;
}

/* This machine loads unaligned little-endian words directly. */
inline u64 load_le64(const u8 *p)
{
	u64 word;

	memcpy(&word, p, sizeof(word));
	return word;
}

} // namespace

extern "C" {

u64 __siphash_aligned(const void *data, size_t len, const siphash_key_t *key)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *whole_end = p + (len - len % sizeof(u64));
	sip_state s(key);
	u64 last = length_word(len);

	for (; p != whole_end; p += sizeof(u64))
		s.word(load_le64(p));
	// The 0 to 7 bytes left fill the low bytes of the length word.
	for (size_t i = 0; i < len % sizeof(u64); i++)
		last |= static_cast<u64>(p[i]) << (8 * i);
	return s.finish(last);
}

u64 siphash_1u64(u64 first, const siphash_key_t *key)
{
	sip_state s(key);

	s.word(first);
	return s.finish(length_word(8));
}

u64 siphash_2u64(u64 first, u64 second, const siphash_key_t *key)
{
	sip_state s(key);

	s.word(first);
	s.word(second);
	return s.finish(length_word(16));
}

u64 siphash_3u64(u64 first, u64 second, u64 third, const siphash_key_t *key)
{
	sip_state s(key);

	s.word(first);
	s.word(second);
	s.word(third);
	return s.finish(length_word(24));
}

u64 siphash_4u64(u64 first, u64 second, u64 third, u64 forth, const siphash_key_t *key)
{
	sip_state s(key);

	s.word(first);
	s.word(second);
	s.word(third);
	s.word(forth);
	return s.finish(length_word(32));
}

u64 siphash_1u32(u32 first, const siphash_key_t *key)
{
	sip_state s(key);

	return s.finish(length_word(4) | first);
}

u64 siphash_3u32(u32 first, u32 second, u32 third, const siphash_key_t *key)
{
	sip_state s(key);

	s.word(static_cast<u64>(second) << 32 | first);
	return s.finish(length_word(12) | third);
}

} // extern "C"
