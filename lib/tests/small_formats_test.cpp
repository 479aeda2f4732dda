/*
 * The small formats: error names, UCS-2 strings and their UTF-8 form, BCD,
 * the built-in fonts, pointer-array concatenation and MAC address text.
 */
#include <tovek/bcd.h>
#include <tovek/errname.h>
#include <tovek/etherdevice.h>
#include <tovek/font.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/ucs2_string.h>

namespace {

const struct {
	int err;
	const char *name;	// NULL: no name
} errname_cases[] = {
	{ -12, "-ENOMEM" },
	{ 12, "ENOMEM" },
	{ -1, "-EPERM" },
	{ -133, "-EHWPOISON" },
	{ -114, "-EALREADY" },
	{ -512, "-ERESTARTSYS" },
	{ 517, "EPROBE_DEFER" },
	{ -530, "-ERECALLCONFLICT" },
	{ 0, nullptr },
	{ -41, nullptr },
	{ -58, nullptr },
	{ -134, nullptr },
	{ -511, nullptr },
	{ -520, nullptr },
	{ -531, nullptr },
	{ -600, nullptr },
	{ -2147483647 - 1, nullptr },
};

KTEST_TABLE(errname, names_both_signs_and_refuses_gaps, errname_cases, c)
{
	const char *name = errname(c.err);

	if (c.name)
		EXPECT_STREQ(name, c.name);
	else
		EXPECT_TRUE(name == nullptr);
}

const ucs2_char_t abc[] = { 'a', 'b', 'c', 0 };

KTEST(ucs2, lengths_stop_at_the_terminator_and_the_limit)
{
	EXPECT_EQ(ucs2_strlen(abc), 3UL);
	EXPECT_EQ(ucs2_strnlen(abc, 2), 2UL);
	EXPECT_EQ(ucs2_strnlen(abc, 10), 3UL);
	EXPECT_EQ(ucs2_strsize(abc, 100), 6UL);
	EXPECT_EQ(ucs2_strsize(abc, 4), 4UL);
	EXPECT_EQ(ucs2_strsize(abc, 5), 4UL);	// half a unit is not counted
}

const struct {
	ucs2_char_t a[4], b[4];
	size_t len;
	int result;
} strncmp_cases[] = {
	{ { 'a', 'b', 0 }, { 'a', 'b', 0 }, 10, 0 },
	{ { 'a', 'b', 0 }, { 'a', 'c', 0 }, 10, -1 },
	{ { 'a', 'c', 0 }, { 'a', 'b', 0 }, 10, 1 },
	{ { 'a', 'b', 0 }, { 'a', 'b', 'c', 0 }, 10, -1 },
	{ { 'a', 'b', 0 }, { 'a', 'c', 0 }, 1, 0 },
	{ { 'x', 0 }, { 'y', 0 }, 0, 0 },
	{ { 0xffff, 0 }, { 0x0001, 0 }, 10, 1 },	// unsigned units
};

KTEST_TABLE(ucs2, strncmp_compares_units, strncmp_cases, c)
{
	EXPECT_EQ(ucs2_strncmp(c.a, c.b, c.len), c.result);
}

KTEST(ucs2, utf8size_counts_bytes_per_unit)
{
	const ucs2_char_t s[] = { 0x41, 0x3b1, 0x20ac, 0x7f, 0x80, 0x7ff, 0x800, 0 };

	EXPECT_EQ(ucs2_utf8size(s), 1UL + 2 + 3 + 1 + 2 + 2 + 3);
}

const struct {
	ucs2_char_t src[4];
	unsigned long maxlength;
	const char *bytes;	// what is written, terminator included when there is one
	size_t nbytes;
	unsigned long result;
} utf8_cases[] = {
	// The euro sign needs 3 bytes and 2 are left: the conversion ends and terminates.
	{ { 0x41, 0x20ac, 0 }, 3, "A\0", 2, 1 },
	{ { 0x41, 0x20ac, 0 }, 4, "A\xe2\x82\xac", 4, 4 },
	{ { 0x41, 0x20ac, 0 }, 10, "A\xe2\x82\xac\0", 5, 4 },
	{ { 0x41, 0x3b1, 0 }, 2, "A\0", 2, 1 },
	{ { 0x41, 0x3b1, 0 }, 3, "A\xce\xb1", 3, 3 },
	{ { 0x41, 0x42, 0 }, 2, "AB", 2, 2 },
	{ { 0x41, 0x42, 0x43 }, 3, "ABC", 3, 3 },	// no terminator within the limit
	{ { 0x7ff, 0 }, 8, "\xdf\xbf\0", 3, 2 },
	{ { 0x41, 0 }, 0, "", 0, 0 },
};

KTEST_TABLE(ucs2, as_utf8_never_splits_a_character, utf8_cases, c)
{
	u8 dest[16];

	memset(dest, 0xee, sizeof(dest));
	EXPECT_EQ(ucs2_as_utf8(dest, c.src, c.maxlength), c.result);
	EXPECT_EQ(memcmp(dest, c.bytes, c.nbytes), 0);
	EXPECT_EQ(dest[c.nbytes], 0xee);
}

KTEST(bcd, converts_both_ways)
{
	EXPECT_EQ(_bcd2bin(0x59), 59U);
	EXPECT_EQ(_bcd2bin(0x00), 0U);
	EXPECT_EQ(_bcd2bin(0x99), 99U);
	EXPECT_EQ(_bin2bcd(59), 0x59);
	EXPECT_EQ(_bin2bcd(0), 0x00);
	EXPECT_EQ(_bin2bcd(99), 0x99);
	for (unsigned int v = 0; v < 100; v++)
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
}

KTEST(font, find_font_by_exact_name)
{
	EXPECT_TRUE(find_font("VGA8x16") == &font_vga_8x16);
	EXPECT_TRUE(find_font("VGA8x8") == &font_vga_8x8);
	EXPECT_TRUE(find_font("vga8x16") == nullptr);
	EXPECT_TRUE(find_font("VGA8x1") == nullptr);
	EXPECT_TRUE(find_font("") == nullptr);
}

/* The data behind the header words: its size, and known glyphs. */
KTEST(font, glyph_data_and_its_header)
{
	const u8 *d8 = static_cast<const u8 *>(font_vga_8x8.data);
	const u8 *d16 = static_cast<const u8 *>(font_vga_8x16.data);
	const u8 a8[8] = { 0x30, 0x78, 0xcc, 0xcc, 0xfc, 0xcc, 0xcc, 0x00 };
	const u8 a16[16] = { 0x00, 0x00, 0x10, 0x38, 0x6c, 0xc6, 0xc6, 0xfe,
			     0xc6, 0xc6, 0xc6, 0xc6, 0x00, 0x00, 0x00, 0x00 };
	u32 header[FONT_EXTRA_WORDS];

	EXPECT_EQ(font_vga_8x8.idx, VGA8x8_IDX);
	EXPECT_EQ(font_vga_8x16.idx, VGA8x16_IDX);
	EXPECT_EQ(font_vga_8x16.width * font_vga_8x16.height, 128);

	memcpy(header, d8 - sizeof(header), sizeof(header));
	EXPECT_EQ(header[2], 2048U);
	EXPECT_EQ(header[0] | header[1] | header[3], 0U);
	memcpy(header, d16 - sizeof(header), sizeof(header));
	EXPECT_EQ(header[2], 4096U);

	EXPECT_EQ(memcmp(d8 + 'A' * 8, a8, 8), 0);
	EXPECT_EQ(memcmp(d16 + 'A' * 16, a16, 16), 0);
	// The last glyph is the last in the data: the full block at 0xdb is all set.
	for (int row = 0; row < 16; row++)
		EXPECT_EQ(d16[0xdb * 16 + row], 0xff);
	for (int row = 0; row < 8; row++)
		EXPECT_EQ(d8[0xdb * 8 + row], 0xff);
}

const struct {
	int xres, yres;
	u32 font_w, font_h;
	const struct font_desc *want;
} default_font_cases[] = {
	{ 640, 480, ~0U, ~0U, &font_vga_8x16 },
	{ 320, 200, ~0U, ~0U, &font_vga_8x8 },
	{ 640, 480, 1U << 7, 1U << 7, &font_vga_8x8 },	// only 8x8 can be drawn; a tie, the first wins
	{ 640, 480, 1U << 7, 1U << 15, &font_vga_8x16 },	// only 8x16 can be drawn
	{ 320, 200, 1U << 7, 1U << 15, &font_vga_8x8 },	// small screen against support: a tie
	{ 640, 480, 0, 0, &font_vga_8x16 },
};

KTEST_TABLE(font, default_font_scores_size_and_support, default_font_cases, c)
{
	EXPECT_TRUE(get_default_font(c.xres, c.yres, c.font_w, c.font_h) == c.want);
}

KTEST(memcat_p, joins_in_order_and_terminates)
{
	int x, y, z;
	void *a[] = { &x, &y, nullptr };
	void *b[] = { &z, nullptr };
	void *none[] = { nullptr };

	void **joined = __memcat_p(a, b);
	ASSERT_TRUE(joined);
	EXPECT_TRUE(joined[0] == &x && joined[1] == &y && joined[2] == &z && joined[3] == nullptr);
	kfree(joined);

	joined = __memcat_p(none, b);
	ASSERT_TRUE(joined);
	EXPECT_TRUE(joined[0] == &z && joined[1] == nullptr);
	kfree(joined);

	joined = __memcat_p(none, none);
	ASSERT_TRUE(joined);
	EXPECT_TRUE(joined[0] == nullptr);
	kfree(joined);
}

const struct {
	const char *text;
	bool ok;
	u8 mac[ETH_ALEN];
} mac_cases[] = {
	{ "00:11:22:33:44:55", true, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 } },
	{ "aa:BB:cc:DD:ee:FF", true, { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff } },
	{ "00:11:22:33:44:55 and more", true, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 } },
	{ "00-11-22-33-44-55", false, {} },
	{ "0:11:22:33:44:55", false, {} },	// too short
	{ "00:11:22:33:44:5", false, {} },
	{ "00:11:22:33:44:5g", false, {} },
	{ "", false, {} },
};

KTEST_TABLE(mac_pton, parses_six_pairs, mac_cases, c)
{
	u8 mac[ETH_ALEN];

	memset(mac, 0x5a, sizeof(mac));
	EXPECT_EQ(mac_pton(c.text, mac), c.ok);
	for (int i = 0; i < ETH_ALEN; i++)
		EXPECT_EQ(mac[i], c.ok ? c.mac[i] : 0x5a);
}

} // namespace
