/*
 * Sizes, escapes and quotable copies: rounding must carry without moving
 * the unit, escape classes must apply in their order and only to the
 * bytes asked for, and no output may pass the caller's size.
 */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/mm_types.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/string_helpers.h>

static const struct {
	u64 size, blk_size;
	enum string_size_units units;
	const char *text;
} size_cases[] = {
	{ 0, 512, STRING_UNITS_10, "0 B" },
	{ 5, 0, STRING_UNITS_2, "0 B" },
	{ 1, 8192, STRING_UNITS_2, "8.00 KiB" },
	{ 1000000, 512, STRING_UNITS_10, "512 MB" },
	{ 123456789, 1, STRING_UNITS_10, "123 MB" },
	{ 1536, 1, STRING_UNITS_2, "1.50 KiB" },
	{ 999999, 1, STRING_UNITS_10, "1000 kB" },	// the carry stays in kB
	{ 999, 1, STRING_UNITS_10, "999 B" },
	{ 12345, 1, STRING_UNITS_10, "12.3 kB" },
	{ 1ULL << 60, 1024, STRING_UNITS_10, "1.18 ZB" },	// both factors reduced first
	{ ~0ULL, ~0ULL, STRING_UNITS_10, "340 UNK" },	// past the last unit
};

KTEST_TABLE(string_helpers, get_size, size_cases, c)
{
	char buf[24];

	string_get_size(c.size, c.blk_size, c.units, buf, sizeof(buf));
	EXPECT_STREQ(buf, c.text);
}

KTEST(string_helpers, get_size_keeps_to_the_buffer)
{
	char buf[8];

	memset(buf, 'Z', sizeof(buf));
	string_get_size(1, 8192, STRING_UNITS_2, buf, 4);
	EXPECT_STREQ(buf, "8.0");
	EXPECT_EQ(buf[4], 'Z');
}

static const struct {
	const char *src;
	size_t isz;
	unsigned int flags;
	const char *only;
	const char *out;
	size_t out_len;
} escape_cases[] = {
	{ "a\t\x01", 3, ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_NP, nullptr, "a\\t\\001", 7 },
	{ "a\t\x01", 3, ESCAPE_SPACE | ESCAPE_OCTAL, nullptr, "\\141\\t\\001", 10 },
	{ "a\t\x01", 3, ESCAPE_SPACE | ESCAPE_OCTAL, "\t", "a\\t\x01", 4 },
	{ "a\t\x01", 3, ESCAPE_SPACE | ESCAPE_OCTAL, "", "\\141\\t\\001", 10 },	// empty only: all
	// Class order: space, special, null, octal, hex.
	{ "\\\a\033", 3, ESCAPE_ANY, nullptr, "\\\\\\a\\e", 6 },
	{ "\0", 1, ESCAPE_ANY, nullptr, "\\0", 2 },
	{ "\0", 1, ESCAPE_OCTAL, nullptr, "\\000", 4 },
	{ "\n", 1, ESCAPE_SPACE | ESCAPE_HEX, nullptr, "\\n", 2 },
	{ "\xff", 1, ESCAPE_OCTAL | ESCAPE_HEX, nullptr, "\\377", 4 },
	{ "\x7f ", 2, ESCAPE_HEX | ESCAPE_NP, nullptr, "\\x7f ", 5 },
	{ "\xa0", 1, ESCAPE_HEX | ESCAPE_NP, nullptr, "\xa0", 1 },	// a hard space is printable
	{ "\t", 1, ESCAPE_OCTAL, nullptr, "\\011", 4 },
	{ "\x01", 1, ESCAPE_SPACE, nullptr, "\x01", 1 },	// no class fits: copied
	// A NUL is not one of only's characters, however only ends.
	{ "\0\t", 2, ESCAPE_NULL | ESCAPE_SPACE, "\t", "\0\\t", 3 },
};

KTEST_TABLE(string_helpers, escape_mem, escape_cases, c)
{
	char out[32];

	memset(out, 'Z', sizeof(out));
	EXPECT_EQ(string_escape_mem(c.src, c.isz, out, sizeof(out), c.flags, c.only), c.out_len);
	EXPECT_EQ(memcmp(out, c.out, c.out_len), 0);
	EXPECT_EQ(out[c.out_len], 'Z'); // no terminator
}

KTEST(string_helpers, escape_mem_measures_and_stops_at_osz)
{
	char out[16];

	memset(out, 'Z', sizeof(out));
	EXPECT_EQ(string_escape_mem("a\tb", 3, out, 0, ESCAPE_ANY, nullptr), 10u);
	EXPECT_EQ(out[0], 'Z');
	EXPECT_EQ(string_escape_mem("a\tb", 3, nullptr, 0, ESCAPE_ANY, nullptr), 10u);

	// Cut inside an escape: the part that fits, nothing beyond.
	EXPECT_EQ(string_escape_mem("a\tb", 3, out, 5, ESCAPE_ANY, nullptr), 10u);
	EXPECT_EQ(memcmp(out, "\\141\\", 5), 0);
	EXPECT_EQ(out[5], 'Z');
}

KTEST(string_helpers, escape_mem_ascii)
{
	static const char src[] = "a\"\\\x7f\xe9 \n";
	char out[32];

	memset(out, 'Z', sizeof(out));
	size_t len = string_escape_mem_ascii(src, sizeof(src) - 1, out, sizeof(out));
	static const char expected[] = "a\\x22\\x5c\\x7f\\xe9 \\x0a";
	ASSERT_EQ(len, sizeof(expected) - 1);
	EXPECT_EQ(memcmp(out, expected, len), 0);
	EXPECT_EQ(out[len], 'Z');
	EXPECT_EQ(string_escape_mem_ascii(src, sizeof(src) - 1, out, 0), len);
}

static const struct {
	const char *src;
	unsigned int flags;
	size_t size;
	const char *out;
	size_t out_len;
} unescape_cases[] = {
	{ "a\\x41\\101\\q", UNESCAPE_ALL, 0, "aAA\\q", 5 },	// unknown escapes stay
	{ "\\x4g", UNESCAPE_ALL, 0, "\x04g", 2 },
	{ "\\x", UNESCAPE_ALL, 0, "\\x", 2 },			// 'x' without a digit
	{ "\\n\\t", UNESCAPE_SPACE, 0, "\n\t", 2 },
	{ "\\n\\x41", UNESCAPE_HEX, 0, "\\nA", 3 },		// only the classes asked for
	{ "\\377", UNESCAPE_OCTAL, 0, "\xff", 1 },
	{ "\\400", UNESCAPE_OCTAL, 0, " 0", 2 },		// stops before passing 255
	{ "\\1234", UNESCAPE_OCTAL, 0, "S4", 2 },		// three digits at most
	{ "\\\"\\\\\\a\\e", UNESCAPE_SPECIAL, 0, "\"\\\a\033", 4 },
	{ "\\0", UNESCAPE_OCTAL, 0, "\0", 1 },
	{ "a\\", UNESCAPE_ALL, 0, "a\\", 2 },			// a trailing backslash stays
	{ "abcdef", UNESCAPE_ALL, 3, "ab", 2 },			// room for the terminator
	{ "abc", UNESCAPE_ALL, 1, "", 0 },
	{ "\\nx", UNESCAPE_ALL, 3, "\n", 1 },
	{ "\\nx", UNESCAPE_ALL, 2, "\\", 1 },			// an escape needs two units
};

KTEST_TABLE(string_helpers, unescape, unescape_cases, c)
{
	char src[32], out[32];

	strscpy(src, c.src, sizeof(src));
	memset(out, 'Z', sizeof(out));
	ASSERT_EQ(string_unescape(src, out, c.size, c.flags), c.out_len);
	EXPECT_EQ(memcmp(out, c.out, c.out_len), 0);
	EXPECT_EQ(out[c.out_len], '\0');
	if (c.size)
		EXPECT_EQ(out[c.size], 'Z');
}

KTEST(string_helpers, unescape_in_place)
{
	char buf[] = "a\\x41\\tb\\101";

	EXPECT_EQ(string_unescape_any_inplace(buf), 5u);
	EXPECT_STREQ(buf, "aA\tbA");
	char spaces[] = "\\n\\x41";
	EXPECT_EQ(string_unescape_inplace(spaces, UNESCAPE_SPACE), 5u);
	EXPECT_STREQ(spaces, "\n\\x41");
}

KTEST(string_helpers, quotable_copies)
{
	char *q = kstrdup_quotable("a\tb\"c\\d\x01\n", GFP_KERNEL);
	ASSERT_TRUE(q != nullptr);
	EXPECT_STREQ(q, "a\\x09b\\x22c\\x5cd\x01\\x0a"); // only the nine listed bytes
	kfree(q);

	EXPECT_TRUE(kstrdup_quotable(nullptr, GFP_KERNEL) == nullptr);

	// A kernel task has no argument area: its command line is empty.
	char *cmdline = kstrdup_quotable_cmdline(current, GFP_KERNEL);
	ASSERT_TRUE(cmdline != nullptr);
	EXPECT_STREQ(cmdline, "");
	kfree(cmdline);
}

/* A user task's arguments cannot be read yet: no copy, never a false empty one. */
KTEST(string_helpers, quotable_cmdline_of_a_user_task_is_refused)
{
	static struct task_struct user_task;
	static struct mm_struct_storage user_mm_storage = MM_STRUCT_STORAGE_INIT(user_mm_storage);
	struct mm_struct &user_mm = user_mm_storage.mm;

	user_task.mm = &user_mm;
	EXPECT_TRUE(kstrdup_quotable_cmdline(&user_task, GFP_KERNEL) == nullptr);
}
