/*
 * sscanf: what each conversion assigns, where the scan stops, how many
 * bytes a qualifier stores, and that nothing is written past a field.
 */
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {

constexpr u8 POISON = 0xee;

KTEST(sscanf, number_then_string)
{
	int n = 0;
	char s[8];

	EXPECT_EQ(sscanf("12 abc", "%d %s", &n, s), 2);
	EXPECT_EQ(n, 12);
	EXPECT_STREQ(s, "abc");
}

KTEST(sscanf, width_splits_digits)
{
	int a = 0, b = 0;

	EXPECT_EQ(sscanf("123456", "%3d%d", &a, &b), 2);
	EXPECT_EQ(a, 123);
	EXPECT_EQ(b, 456);
}

KTEST(sscanf, n_counts_consumed_and_is_no_conversion)
{
	int v = 0, n = -1, first = -1;

	EXPECT_EQ(sscanf("42", "%n%d%n", &first, &v, &n), 1);
	EXPECT_EQ(v, 42);
	EXPECT_EQ(first, 0);
	EXPECT_EQ(n, 2);
	// %n still works at the end of the input.
	n = -1;
	EXPECT_EQ(sscanf("", "%n", &n), 0);
	EXPECT_EQ(n, 0);
	n = -1;
	EXPECT_EQ(sscanf("  7 x", "%d %n", &v, &n), 1);
	EXPECT_EQ(n, 4);
}

/*
 * One conversion into a poisoned 16-byte area: ret conversions assigned,
 * and the first size bytes hold value (little-endian) while the rest
 * stay poisoned. size 0: nothing may be written.
 */
const struct {
	const char *in, *fmt;
	int ret;
	size_t size;
	unsigned long long value;
} number_cases[] = {
	{ "0x1f", "%i", 1, 4, 31 },
	{ "017", "%i", 1, 4, 15 },
	{ "-0x10", "%i", 1, 4, static_cast<u32>(-16) },
	{ "12", "%i", 1, 4, 12 },
	{ "-5", "%u", 0, 0, 0 },	// a sign only for d and i
	{ "-5", "%x", 0, 0, 0 },
	{ "-5", "%d", 1, 4, static_cast<u32>(-5) },
	{ "-5", "%1d", 0, 0, 0 },	// no room for a digit after the sign
	{ "-5", "%2d", 1, 4, static_cast<u32>(-5) },	// the width counts the sign
	{ "-56", "%2d", 1, 4, static_cast<u32>(-5) },
	{ "-", "%d", 0, 0, 0 },
	{ "- 5", "%d", 0, 0, 0 },
	{ "  \n 77", "%d", 1, 4, 77 },
	{ "ff", "%x", 1, 4, 255 },
	{ "FF", "%X", 1, 4, 255 },
	{ "0xff", "%x", 1, 4, 255 },
	{ "g", "%x", 0, 0, 0 },
	{ "777", "%o", 1, 4, 511 },
	{ "8", "%o", 0, 0, 0 },
	{ "a", "%d", 0, 0, 0 },
	{ "0x1f", "%d", 1, 4, 0 },	// decimal: the number is the 0
	{ "300", "%hhu", 1, 1, 44 },
	{ "-1", "%hhd", 1, 1, 0xff },
	{ "-1", "%hd", 1, 2, 0xffff },
	{ "65537", "%hu", 1, 2, 1 },
	{ "-1", "%d", 1, 4, 0xffffffff },
	{ "-9223372036854775808", "%lld", 1, 8, 0x8000000000000000ULL },
	{ "ffffffffffffffff", "%lx", 1, 8, ~0ULL },
	{ "-2", "%ld", 1, 8, static_cast<unsigned long long>(-2LL) },
	{ "18446744073709551615", "%Lu", 1, 8, ~0ULL },
	{ "4294967296", "%zu", 1, 8, 4294967296ULL },
	{ "4294967296", "%u", 1, 4, 0 },	// wraps to the int
	{ "123", "%65537d", 1, 4, 1 },	// the width is 16 bits: 1
	{ "123", "%65536d", 0, 0, 0 },	// 0
	{ "123", "%32768d", 0, 0, 0 },	// negative
	{ "123", "%0d", 0, 0, 0 },
	{ "", "%d", 0, 0, 0 },
	{ "5", "%q", 0, 0, 0 },		// unknown conversion
	{ "5", "%", 0, 0, 0 },
};

KTEST_TABLE(sscanf, numbers, number_cases, c)
{
	alignas(8) u8 area[16];

	memset(area, POISON, sizeof(area));
	EXPECT_EQ(sscanf(c.in, c.fmt, area), c.ret);
	for (size_t i = 0; i < c.size; i++)
		EXPECT_EQ(area[i], static_cast<u8>(c.value >> (8 * i)));
	for (size_t i = c.size; i < sizeof(area); i++)
		EXPECT_EQ(area[i], POISON);
}

/* String conversions into a poisoned buffer: what it holds afterwards (or NULL: untouched). */
const struct {
	const char *in, *fmt;
	int ret;
	const char *out;
	size_t written;	// bytes written, terminator included
} string_cases[] = {
	{ "abc123", "%[abc]", 0, nullptr, 0 },	// a set needs a width
	{ "abc123", "%10[abc]", 1, "abc", 4 },
	{ "abc123", "%10[^0123456789]", 1, "abc", 4 },
	{ "abc123", "%10[a-z]", 1, "a", 2 },	// no ranges: the set is a, - and z
	{ "z-a", "%10[a-z]", 1, "z-a", 4 },
	{ "abc123", "%2[abc]", 1, "ab", 3 },
	{ "abc", "%10[^x]", 1, "abc", 4 },	// an inverted set stops at the terminator
	{ "123", "%10[abc]", 0, nullptr, 0 },	// the first character must match
	{ "abc", "%10[abc", 0, nullptr, 0 },	// not closed
	{ "abc", "%10[]", 0, nullptr, 0 },	// empty
	{ "  word rest", "%s", 1, "word", 5 },
	{ "abcdef", "%3s", 1, "abc", 4 },
	{ "", "%s", 0, nullptr, 0 },
};

KTEST_TABLE(sscanf, strings_and_sets, string_cases, c)
{
	char buf[16];

	memset(buf, POISON, sizeof(buf));
	EXPECT_EQ(sscanf(c.in, c.fmt, buf), c.ret);
	if (c.out)
		EXPECT_STREQ(buf, c.out);
	for (size_t i = c.written; i < sizeof(buf); i++)
		EXPECT_EQ(static_cast<u8>(buf[i]), POISON);
}

KTEST(sscanf, chars_have_no_terminator)
{
	char buf[8];

	memset(buf, POISON, sizeof(buf));
	EXPECT_EQ(sscanf("xyz", "%c", buf), 1);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(static_cast<u8>(buf[1]), POISON);

	// A width takes that many characters, white space included, and stops at the end.
	memset(buf, POISON, sizeof(buf));
	EXPECT_EQ(sscanf(" a", "%4c", buf), 1);
	EXPECT_EQ(buf[0], ' ');
	EXPECT_EQ(buf[1], 'a');
	EXPECT_EQ(static_cast<u8>(buf[2]), POISON);
}

KTEST(sscanf, literals_and_white_space)
{
	int a = 0, b = 0;

	EXPECT_EQ(sscanf("a=5,b=6", "a=%d,b=%d", &a, &b), 2);
	EXPECT_EQ(a, 5);
	EXPECT_EQ(b, 6);
	b = 0;
	EXPECT_EQ(sscanf("a=5;b=6", "a=%d,b=%d", &a, &b), 1);
	EXPECT_EQ(b, 0);
	// Any amount of white space matches any amount, none included.
	EXPECT_EQ(sscanf("x   y7", "x y%d", &a), 1);
	EXPECT_EQ(a, 7);
	EXPECT_EQ(sscanf("xy8", "x y%d", &a), 1);
	EXPECT_EQ(a, 8);
	EXPECT_EQ(sscanf("1\t\n2", "%d %d", &a, &b), 2);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(sscanf("1,2", "%d , %d", &a, &b), 2);
	EXPECT_EQ(sscanf("50%", "%d%%", &a), 1);
	EXPECT_EQ(a, 50);
	EXPECT_EQ(sscanf("5x", "%d%%%d", &a, &b), 1);
}

KTEST(sscanf, skipped_conversions)
{
	int a = 0;
	char s[8];

	EXPECT_EQ(sscanf("1 2 3", "%*d %*d %d", &a), 1);
	EXPECT_EQ(a, 3);
	EXPECT_EQ(sscanf("skip 9", "%*s %d", &a), 1);
	EXPECT_EQ(a, 9);
	// A skipped set cannot be matched: the scan ends.
	a = 0;
	EXPECT_EQ(sscanf("aa 4", "%*[a] %d", &a), 0);
	EXPECT_EQ(a, 0);
	// Nothing left to skip.
	EXPECT_EQ(sscanf("", "%*d%s", s), 0);
}

} // namespace
