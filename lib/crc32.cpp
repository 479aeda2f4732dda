/*
 * Table-driven CRC-32 and CRC-32C, eight bytes per step ("slice by 8").
 * Row 0 is the byte table; row k entry x is the register after byte x
 * followed by k zero bytes, so eight lookups advance over eight bytes.
 */
#include <tovek/crc32.h>

namespace {

struct crc32_slice_table {
	u32 row[8][256];
};

constexpr crc32_slice_table make_slice_table(u32 poly)
{
	crc32_slice_table t{};
	for (u32 x = 0; x < 256; x++) {
		u32 crc = x;
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		t.row[0][x] = crc;
	}
	for (int k = 1; k < 8; k++)
		for (u32 x = 0; x < 256; x++) {
			u32 prev = t.row[k - 1][x];
			t.row[k][x] = (prev >> 8) ^ t.row[0][prev & 0xff];
		}
	return t;
}

constexpr crc32_slice_table crc32table_le = make_slice_table(0xedb88320);
constexpr crc32_slice_table crc32ctable_le = make_slice_table(0x82f63b78);

static_assert(crc32table_le.row[0][128] == 0xedb88320);
static_assert(crc32ctable_le.row[0][128] == 0x82f63b78);

u32 crc32_slice8(u32 crc, const unsigned char *p, size_t len, const crc32_slice_table &t)
{
	while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
		crc = (crc >> 8) ^ t.row[0][(crc ^ *p++) & 0xff];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		// Little-endian words: the first byte in memory is the lowest.
		u32 q = crc ^ *reinterpret_cast<const u32 *>(p);
		u32 r = *reinterpret_cast<const u32 *>(p + 4);
		crc = t.row[7][q & 0xff] ^ t.row[6][(q >> 8) & 0xff] ^
		      t.row[5][(q >> 16) & 0xff] ^ t.row[4][q >> 24] ^
		      t.row[3][r & 0xff] ^ t.row[2][(r >> 8) & 0xff] ^
		      t.row[1][(r >> 16) & 0xff] ^ t.row[0][r >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t.row[0][(crc ^ *p++) & 0xff];
	return crc;
}

} // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word steps assume little endian");

extern "C" u32 crc32_le_base(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_slice8(crc, p, len, crc32table_le);
}

extern "C" u32 __crc32c_le_base(u32 crc, const unsigned char *p, size_t len)
{
	return crc32_slice8(crc, p, len, crc32ctable_le);
}

namespace {

// MSB-first: entry x is the register after shifting byte x in at the top.
constexpr u32 crc32_be_byte(u32 x, u32 poly)
{
	u32 crc = x << 24;
	for (int bit = 0; bit < 8; bit++)
		crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
	return crc;
}

struct crc32_be_table {
	u32 entry[256];
};

constexpr crc32_be_table make_be_table(u32 poly)
{
	crc32_be_table t{};
	for (u32 x = 0; x < 256; x++)
		t.entry[x] = crc32_be_byte(x, poly);
	return t;
}

constexpr crc32_be_table crc32table_be = make_be_table(0x04c11db7);
static_assert(crc32table_be.entry[1] == 0x04c11db7);

} // namespace

extern "C" u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
	while (len--)
		crc = (crc << 8) ^ crc32table_be.entry[(crc >> 24) ^ *p++];
	return crc;
}
