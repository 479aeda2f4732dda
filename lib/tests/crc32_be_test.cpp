/* The most-significant-bit-first CRC-32 the device-tree checks use. */
#include <tovek/crc32.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

// Catalogue check values: CRC-32/MPEG-2 (seed ~0, no final inversion).
static const struct {
	const char *in;
	u32 seed;
	u32 crc;
} crc32_be_cases[] = {
	{ "123456789", 0xffffffff, 0x0376e6e7 },
	{ "", 0xffffffff, 0xffffffff },
	{ "123456789", 0, 0x89a1897f }, // the seed is used as given, not inverted
};

KTEST_TABLE(crc32_be, known_values, crc32_be_cases, c)
{
	EXPECT_EQ(crc32_be(c.seed, reinterpret_cast<const unsigned char *>(c.in), strlen(c.in)),
		  c.crc);
}

KTEST(crc32_be, chains_across_calls)
{
	const auto *p = reinterpret_cast<const unsigned char *>("123456789");
	EXPECT_EQ(crc32_be(crc32_be(0xffffffff, p, 4), p + 4, 5), 0x0376e6e7u);
}
