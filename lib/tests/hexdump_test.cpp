/*
 * Hex digits and dumps: groups in the machine's byte order at any
 * alignment, the ASCII column where it belongs, and a too-small buffer
 * that is never overrun and reports the length a whole line needs.
 */
#include <tovek/errno.h>
#include <tovek/hexdump.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

namespace {

/* 0x00, 0x01, ... with one spare byte in front for unaligned groups. */
struct counting_bytes {
	alignas(8) u8 bytes[1 + 40];
	counting_bytes()
	{
		for (size_t i = 0; i < sizeof(bytes); i++)
			bytes[i] = static_cast<u8>(i);
	}
};

const u8 one_to_four[] = { 1, 2, 3, 4 };
const u8 text_bytes[] = { 'A', 'B', 0x7f, 0xe9 };

} // namespace

static const struct {
	const u8 *buf;
	size_t len;
	int rowsize, groupsize;
	bool ascii;
	const char *line;
} line_cases[] = {
	{ one_to_four, 4, 16, 4, true,
	  "04030201                             ...." },	// ASCII column 37
	{ one_to_four, 4, 16, 2, false, "0201 0403" },
	{ one_to_four, 4, 16, 8, false, "01 02 03 04" },	// 8 does not divide 4
	{ one_to_four, 4, 16, 3, false, "01 02 03 04" },	// not a group size
	{ one_to_four, 4, 16, 1, false, "01 02 03 04" },
	{ one_to_four, 3, 16, 2, false, "01 02 03" },
	{ text_bytes, 4, 16, 1, true,
	  "41 42 7f e9                                      AB.." },	// column 49
	{ text_bytes, 4, 20, 1, false, "41 42 7f e9" },	// rowsize 20 counts as 16
	{ one_to_four, 0, 16, 1, true, "" },
};

KTEST_TABLE(hexdump, to_buffer, line_cases, c)
{
	char line[140];

	EXPECT_EQ(hex_dump_to_buffer(c.buf, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii),
		  static_cast<int>(strlen(c.line)));
	EXPECT_STREQ(line, c.line);
}

KTEST(hexdump, to_buffer_rows_and_wide_groups)
{
	counting_bytes b;
	char line[140];

	// One row at most; groups read unaligned, little-endian.
	hex_dump_to_buffer(b.bytes + 1, 20, 16, 8, line, sizeof(line), false);
	EXPECT_STREQ(line, "0807060504030201 100f0e0d0c0b0a09");
	hex_dump_to_buffer(b.bytes + 1, 6, 16, 2, line, sizeof(line), false);
	EXPECT_STREQ(line, "0201 0403 0605");

	int len = hex_dump_to_buffer(b.bytes + 1, 32, 32, 1, line, sizeof(line), true);
	EXPECT_EQ(len, 32 * 3 + 1 + 32);
	EXPECT_EQ(memcmp(line + 93, "20  .", 5), 0); // the ASCII column of a 32-byte row is 97
}

static const struct {
	const u8 *buf;
	size_t len;
	int groupsize;
	bool ascii;
	size_t linebuflen;
	int needed;
	const char *cut; // what the buffer holds
} small_cases[] = {
	{ one_to_four, 4, 1, false, 5, 11, "01 0" },
	{ one_to_four, 4, 4, false, 6, 8, "04030" },
	{ one_to_four, 4, 2, false, 9, 9, "0201 040" },
	{ one_to_four, 4, 1, true, 20, 53, "01 02 03 04        " },
	{ one_to_four, 4, 1, false, 12, 11, "01 02 03 04" },	// just fits
	{ one_to_four, 0, 1, false, 1, 0, "" },
};

KTEST_TABLE(hexdump, to_buffer_too_small, small_cases, c)
{
	char line[64];

	memset(line, 'Z', sizeof(line));
	EXPECT_EQ(hex_dump_to_buffer(c.buf, c.len, 16, c.groupsize, line, c.linebuflen, c.ascii), c.needed);
	EXPECT_STREQ(line, c.cut);
	for (size_t i = c.linebuflen; i < sizeof(line); i++)
		ASSERT_EQ(line[i], 'Z');
}

KTEST(hexdump, to_buffer_of_no_room)
{
	char line[4] = { 'Z', 'Z', 'Z', 'Z' };

	EXPECT_EQ(hex_dump_to_buffer(one_to_four, 4, 16, 4, line, 0, true), 41);
	EXPECT_EQ(hex_dump_to_buffer(one_to_four, 4, 16, 4, line, 0, false), 8);
	EXPECT_EQ(hex_dump_to_buffer(one_to_four, 0, 16, 1, line, 0, false), 0); // not -1
	EXPECT_EQ(line[0], 'Z');
}

static const struct {
	unsigned char ch;
	int value;
} digit_cases[] = {
	{ '0', 0 }, { '9', 9 }, { 'a', 10 }, { 'f', 15 }, { 'A', 10 }, { 'F', 15 },
	{ '/', -1 }, { ':', -1 }, { '@', -1 }, { 'G', -1 }, { '`', -1 }, { 'g', -1 },
	{ 0, -1 }, { 0xc1, -1 }, { 0xe1, -1 },	// Latin-1 letters are no digits
};

KTEST_TABLE(hexdump, hex_to_bin, digit_cases, c)
{
	EXPECT_EQ(hex_to_bin(c.ch), c.value);
}

KTEST(hexdump, hex2bin_and_bin2hex)
{
	u8 out[3] = { 0xee, 0xee, 0xee };

	EXPECT_EQ(hex2bin(out, "0A1f", 2), 0);
	EXPECT_EQ(out[0], 0x0a);
	EXPECT_EQ(out[1], 0x1f);

	out[0] = out[1] = 0xee;
	EXPECT_EQ(hex2bin(out, "0a1", 2), -EINVAL); // the second pair is 1 and the end
	EXPECT_EQ(out[0], 0x0a);
	EXPECT_EQ(out[1], 0xee);
	EXPECT_EQ(hex2bin(out, "g0", 1), -EINVAL);
	EXPECT_EQ(hex2bin(out, "0g", 1), -EINVAL);
	EXPECT_EQ(out[0], 0x0a);

	static const u8 bytes[] = { 0x00, 0xab, 0x7f };
	char text[8];
	memset(text, 'Z', sizeof(text));
	EXPECT_TRUE(bin2hex(text, bytes, 3) == text + 6);
	EXPECT_EQ(memcmp(text, "00ab7f", 6), 0);
	EXPECT_EQ(text[6], 'Z'); // no terminator
}

KTEST(hexdump, print_lines_and_offsets)
{
	counting_bytes b;

	ktest_capture_start();
	print_hex_dump(KERN_INFO, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, b.bytes, 20, false);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("\n"), 2);
	EXPECT_EQ(ktest_capture_count("pfx: 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"), 1);
	EXPECT_EQ(ktest_capture_count("pfx: 00000010: 10 11 12 13\n"), 1);

	ktest_capture_start();
	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 32, 4, b.bytes, 40, true);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("\n"), 2);
	EXPECT_EQ(ktest_capture_count("\n23222120 27262524  "), 1); // the second row starts at 32

	ktest_capture_start();
	print_hex_dump(KERN_INFO, "a: ", DUMP_PREFIX_ADDRESS, 16, 1, b.bytes, 17, false);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("\n"), 2);
	EXPECT_EQ(ktest_capture_count(": 10\n"), 1);

	ktest_capture_start();
	print_hex_dump_bytes("", DUMP_PREFIX_NONE, b.bytes, 0);
	EXPECT_EQ(ktest_capture_len(), 0u);
	ktest_capture_stop();
}
