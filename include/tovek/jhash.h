/*
 * Bob Jenkins' lookup3 hash: a fast, well-mixing 32-bit hash of a byte
 * string (jhash) or of an array of 32-bit words (jhash2). Not
 * cryptographic; callers that face chosen keys seed it with a secret.
 *
 * On a little-endian machine jhash2 over n words gives the same value as
 * jhash over their 4n bytes.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>

/* The arbitrary starting value of every internal state word. */
#define JHASH_INITVAL 0xdeadbeefU

static __always_inline u32 jhash_rol32(u32 word, unsigned int shift)
{
	return __builtin_rotateleft32(word, shift);
}

/* Mixes three words reversibly, so no input bit is lost between blocks. */
static __always_inline void __jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= c; a ^= jhash_rol32(c, 4);  c += b;
	b -= a; b ^= jhash_rol32(a, 6);  a += c;
	c -= b; c ^= jhash_rol32(b, 8);  b += a;
	a -= c; a ^= jhash_rol32(c, 16); c += b;
	b -= a; b ^= jhash_rol32(a, 19); a += c;
	c -= b; c ^= jhash_rol32(b, 4);  b += a;
}

/* Final mixing of three words into c: every input bit affects every output bit. */
static __always_inline void __jhash_final(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= jhash_rol32(b, 14);
	a ^= c; a -= jhash_rol32(c, 11);
	b ^= a; b -= jhash_rol32(a, 25);
	c ^= b; c -= jhash_rol32(b, 16);
	a ^= c; a -= jhash_rol32(c, 4);
	b ^= a; b -= jhash_rol32(a, 14);
	c ^= b; c -= jhash_rol32(b, 24);
}

static __always_inline u32 jhash_load_le32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));	// the key need not be aligned
	return v;
}

extern "C" {

/* Hash of length bytes at key; the seed is initval. */
inline u32 jhash(const void *key, u32 length, u32 initval)
{
	const u8 *k = static_cast<const u8 *>(key);
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + length + initval;
	while (length > 12) {
		a += jhash_load_le32(k);
		b += jhash_load_le32(k + 4);
		c += jhash_load_le32(k + 8);
		__jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	// The last 1 to 12 bytes, little-endian within each word.
	switch (length) {
	case 12: c += static_cast<u32>(k[11]) << 24; [[fallthrough]];
	case 11: c += static_cast<u32>(k[10]) << 16; [[fallthrough]];
	case 10: c += static_cast<u32>(k[9]) << 8; [[fallthrough]];
	case 9: c += k[8]; [[fallthrough]];
	case 8: b += static_cast<u32>(k[7]) << 24; [[fallthrough]];
	case 7: b += static_cast<u32>(k[6]) << 16; [[fallthrough]];
	case 6: b += static_cast<u32>(k[5]) << 8; [[fallthrough]];
	case 5: b += k[4]; [[fallthrough]];
	case 4: a += static_cast<u32>(k[3]) << 24; [[fallthrough]];
	case 3: a += static_cast<u32>(k[2]) << 16; [[fallthrough]];
	case 2: a += static_cast<u32>(k[1]) << 8; [[fallthrough]];
	case 1:
		a += k[0];
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

/* Hash of length 32-bit words at k; the seed is initval. */
inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;

	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3: c += k[2]; [[fallthrough]];
	case 2: b += k[1]; [[fallthrough]];
	case 1:
		a += k[0];
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

} // extern "C"
