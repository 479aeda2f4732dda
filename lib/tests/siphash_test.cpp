/*
 * SipHash-2-4: the published vectors (key 00 01 .. 0f, inputs 00 01 .. of
 * every length from 0 to 63), and the fixed-size forms agreeing with the
 * byte form over the same little-endian bytes.
 */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/siphash.h>
#include <tovek/string.h>

namespace {

const siphash_key_t test_key = { { 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL } };

/* Row i: the hash of the i bytes 00, 01, .., i - 1. */
const u64 reference_vectors[64] = {
	0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
	0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
	0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
	0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
	0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
	0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
	0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
	0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
	0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
	0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
	0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
	0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
	0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
	0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
	0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};
static_assert(ARRAY_SIZE(reference_vectors) == 64);

u8 test_input[64 + 1];

void fill_input(u8 *p, size_t len)
{
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<u8>(i);
}

/* Every length, so each tail size and the length byte in the last word are exercised. */
KTEST(siphash, matches_the_reference_vectors)
{
	fill_input(test_input, 64);
	for (size_t len = 0; len < ARRAY_SIZE(reference_vectors); len++) {
		t->row = static_cast<long>(len);
		EXPECT_EQ(__siphash_aligned(test_input, len, &test_key), reference_vectors[len]);
	}
	t->row = -1;
	EXPECT_EQ(__siphash_aligned(test_input, 0, &test_key), 0x726fdb47dd0e0e31ULL);
	EXPECT_EQ(__siphash_aligned(test_input, 15, &test_key), 0xa129ca6149be45e5ULL);
}

/* Words loaded from an odd address hash as they do from an aligned one. */
KTEST(siphash, unaligned_input_hashes_alike)
{
	fill_input(test_input + 1, 64);
	for (size_t len = 0; len < ARRAY_SIZE(reference_vectors); len++) {
		t->row = static_cast<long>(len);
		EXPECT_EQ(__siphash_aligned(test_input + 1, len, &test_key), reference_vectors[len]);
	}
	t->row = -1;
}

u64 bytes_hash(const void *p, size_t len)
{
	return __siphash_aligned(p, len, &test_key);
}

KTEST(siphash, word_forms_equal_the_byte_form)
{
	const u64 w[4] = { 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0x1716151413121110ULL,
			   0x1f1e1d1c1b1a1918ULL };
	const u32 h[3] = { 0x03020100U, 0x07060504U, 0x0b0a0908U };

	EXPECT_EQ(siphash_1u64(w[0], &test_key), 0x93f5f5799a932462ULL);
	EXPECT_EQ(siphash_1u64(w[0], &test_key), bytes_hash(w, 8));
	EXPECT_EQ(siphash_2u64(w[0], w[1], &test_key), bytes_hash(w, 16));
	EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &test_key), bytes_hash(w, 24));
	EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &test_key), bytes_hash(w, 32));
	EXPECT_EQ(siphash_1u32(h[0], &test_key), bytes_hash(h, 4));
	EXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &test_key), bytes_hash(h, 12));
	EXPECT_EQ(siphash_3u32(h[0], h[1], h[2], &test_key), reference_vectors[12]);
	EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &test_key), reference_vectors[32]);
}

/* Each half of the key reaches the result. */
KTEST(siphash, key_changes_the_hash)
{
	const siphash_key_t k0 = { { test_key.key[0] ^ 1, test_key.key[1] } };
	const siphash_key_t k1 = { { test_key.key[0], test_key.key[1] ^ (1ULL << 63) } };

	EXPECT_NE(siphash_1u64(0, &k0), siphash_1u64(0, &test_key));
	EXPECT_NE(siphash_1u64(0, &k1), siphash_1u64(0, &test_key));
	EXPECT_NE(siphash_1u64(0, &k0), siphash_1u64(0, &k1));
}

} // namespace
