/*
 * The format engine: directives, numbers against a naive reference, the
 * bounded buffer and its return values, the one-time warnings, and the
 * pointer forms that exist so far, device-tree nodes on a fixture tree.
 */
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include "format_call.h"
// The shared live-tree fixture; test folders have no include path of their own.
#include "../../drivers/of/tests/of_test_tree.h"

KTEST_DTB(base_lookup);

namespace {

enum arg_kind { NONE, INT, LONG, PTR };

struct fmt_case {
	const char *fmt;
	enum arg_kind kind;
	unsigned long long arg;
	const char *text;
	int ret;	// -1: the length of text
};

constexpr auto format = call_with_args<char, vsnprintf>;
constexpr auto format_counted = call_with_args<char, vscnprintf>;

int format_case(char *buf, size_t size, const struct fmt_case &c)
{
	switch (c.kind) {
	case INT:
		return format(buf, size, c.fmt, static_cast<int>(c.arg));
	case LONG:
		return format(buf, size, c.fmt, c.arg);
	case PTR:
		return format(buf, size, c.fmt, reinterpret_cast<void *>(c.arg));
	default:
		return format(buf, size, c.fmt);
	}
}

#define STR(s) PTR, reinterpret_cast<unsigned long long>(s)

const struct fmt_case directive_cases[] = {
	{ "abc%%def", NONE, 0, "abc%def", -1 },
	{ "%5%", NONE, 0, "%", -1 },
	{ "%#x", INT, 0, "0x0", -1 },
	{ "%#o", INT, 0, "0", -1 },
	{ "%#o", INT, 8, "010", -1 },
	{ "%#08x", INT, 1, "0x000001", -1 },
	{ "%#X", INT, 255, "0XFF", -1 },
	{ "%x", INT, 0xdeadbeef, "deadbeef", -1 },
	{ "%X", INT, 0xdeadbeef, "DEADBEEF", -1 },
	{ "%o", INT, 8, "10", -1 },
	{ "%08.3d", INT, 5, "00000005", -1 },
	{ "%.3d", INT, 5, "005", -1 },
	{ "%.0d", INT, 0, "0", -1 },
	{ "%-08d|", INT, 5, "5       |", -1 },
	{ "%+d", INT, 0, "+0", -1 },
	{ "% d", INT, 5, " 5", -1 },
	{ "% +d", INT, 5, "+5", -1 },
	{ "%05d", INT, static_cast<unsigned>(-1), "-0001", -1 },
	{ "%6.3d", INT, static_cast<unsigned>(-7), "  -007", -1 },
	{ "%d", INT, 0x80000000U, "-2147483648", -1 },
	{ "%u", INT, 0xffffffffU, "4294967295", -1 },
	{ "%hhd", INT, 255, "-1", -1 },
	{ "%hhu", INT, 256, "0", -1 },
	{ "%hd", INT, 0x8000, "-32768", -1 },
	{ "%hx", INT, 0x12345, "2345", -1 },
	{ "%ld", LONG, 0x8000000000000000ULL, "-9223372036854775808", -1 },
	{ "%lld", LONG, 0x8000000000000000ULL, "-9223372036854775808", -1 },
	{ "%Ld", LONG, 0x8000000000000000ULL, "-9223372036854775808", -1 },
	{ "%zd", LONG, static_cast<unsigned long long>(-1), "-1", -1 },
	{ "%zu", LONG, static_cast<unsigned long long>(-1), "18446744073709551615", -1 },
	{ "%td", LONG, static_cast<unsigned long long>(-2), "-2", -1 },
	{ "%lx", LONG, 0xfedcba9876543210ULL, "fedcba9876543210", -1 },
	{ "%llo", LONG, 0xffffffffffffffffULL, "1777777777777777777777", -1 },
	{ "%3c|", INT, 'A', "  A|", -1 },
	{ "%-3c|", INT, 'A', "A  |", -1 },
	{ "%c", INT, 0x141, "A", -1 },
	{ "%.0s|", STR("abc"), "|", -1 },
	{ "%5.0s|", STR("abc"), "     |", -1 },
	{ "%.2s", STR("abc"), "ab", -1 },
	{ "%5s|", STR("abc"), "  abc|", -1 },
	{ "%-5s|", STR("abc"), "abc  |", -1 },
	{ "%05s", STR("ab"), "   ab", -1 },
	{ "%s", PTR, 0, "(null)", -1 },
	{ "%s", PTR, 4096, "(efault)", -1 },
	{ "%s", PTR, 0xffff, "(efault)", -1 },
	{ "%s", PTR, static_cast<unsigned long long>(-12), "(efault)", -1 },
	{ "%.3s", PTR, 0, "(nu", -1 },
	{ "%8s|", PTR, 0, "  (null)|", -1 },
};

KTEST_TABLE(vsprintf, directives, directive_cases, c)
{
	char buf[64];

	memset(buf, 'X', sizeof(buf));
	int ret = format_case(buf, sizeof(buf), c);
	EXPECT_STREQ(buf, c.text);
	EXPECT_EQ(ret, c.ret < 0 ? static_cast<int>(strlen(c.text)) : c.ret);
}

/* L is the width of ll (the atomics self-test prints with it). */
KTEST(vsprintf, L_qualifier_reads_a_long_long)
{
	char buf[32];

	snprintf(buf, sizeof(buf), "%Lx != %Lx", 0xaaa31337c001d00dULL, 0x1ULL);
	EXPECT_STREQ(buf, "aaa31337c001d00d != 1");
}

/* The whole length comes back whatever fits; the stored text is cut and terminated. */
KTEST(vsprintf, truncation_returns_full_length)
{
	char buf[8];

	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format(buf, 4, "%s", "0123456789"), 10);
	EXPECT_STREQ(buf, "012");
	EXPECT_EQ(buf[4], 'X');

	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format(buf, 0, "%s", "0123456789"), 10);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(format(nullptr, 0, "%d-%s", 12345, "ab"), 8);

	// A right-justified string moved into a buffer that holds only part of it.
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format(buf, 6, "%8s", "abcd"), 8);
	EXPECT_STREQ(buf, "    a");
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format(buf, 3, "%8s", "abcd"), 8);
	EXPECT_STREQ(buf, "  ");

	// Numbers cut in the middle of their padding and digits.
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format(buf, 5, "%#010x", 0xab), 10);
	EXPECT_STREQ(buf, "0x00");
}

KTEST(vsprintf, size_above_int_max_writes_nothing)
{
	char buf[4] = { 'X', 'X', 'X', 'X' };

	generic_bug_clear_once();
	ktest_capture_start();
	EXPECT_EQ(format(buf, 0x80000000UL, "abc"), 0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(format(buf, 0x7fffffffUL, "abc"), 3);
	EXPECT_STREQ(buf, "abc");
}

KTEST(vsprintf, width_and_precision_from_arguments)
{
	char buf[32];

	EXPECT_EQ(format(buf, sizeof(buf), "%*d|", -5, 3), 6);
	EXPECT_STREQ(buf, "3    |");
	EXPECT_EQ(format(buf, sizeof(buf), "%*d|", 5, 3), 6);
	EXPECT_STREQ(buf, "    3|");
	EXPECT_EQ(format(buf, sizeof(buf), "%.*s|", 2, "abc"), 3);
	EXPECT_STREQ(buf, "ab|");
	// A negative precision counts as 0.
	EXPECT_EQ(format(buf, sizeof(buf), "%.*s|", -1, "abc"), 1);
	EXPECT_STREQ(buf, "|");
	EXPECT_EQ(format(buf, sizeof(buf), "%*.*d|", 6, 3, 7), 7);
	EXPECT_STREQ(buf, "   007|");
	EXPECT_EQ(format(buf, sizeof(buf), "%-*c|", 3, 'z'), 4);
	EXPECT_STREQ(buf, "z  |");
}

/* Out-of-range widths and precisions warn once and are clamped, never wrapped. */
KTEST(vsprintf, width_and_precision_clamped)
{
	char buf[8];

	generic_bug_clear_once();
	ktest_capture_start();
	int wide = format(buf, sizeof(buf), "%*d", 10000000, 1);
	int narrow = format(buf, sizeof(buf), "%*d", -10000000, 1);
	const char *log = ktest_capture_stop();
	EXPECT_EQ(wide, 8388607);
	EXPECT_EQ(narrow, 8388607);
	EXPECT_STREQ(buf, "1      ");
	EXPECT_TRUE(strstr(log, "field width 10000000 too large"));
	EXPECT_TRUE(!strstr(log, "field width -10000000 too large"));

	// The one width that fits the field but cannot be made positive.
	generic_bug_clear_once();
	ktest_capture_start();
	int lowest = format(buf, sizeof(buf), "%*d", -8388608, 1);
	log = ktest_capture_stop();
	EXPECT_EQ(lowest, 8388607);
	EXPECT_STREQ(buf, "1      ");
	EXPECT_TRUE(strstr(log, "field width -8388608 too large"));

	generic_bug_clear_once();
	ktest_capture_start();
	int prec = format(buf, sizeof(buf), "%.*d", 40000, 1);
	int neg = format(buf, sizeof(buf), "%.*d|", -40000, 1);
	log = ktest_capture_stop();
	EXPECT_EQ(prec, 32767);
	EXPECT_EQ(neg, 2);
	EXPECT_STREQ(buf, "1|");
	EXPECT_TRUE(strstr(log, "precision 40000 too large"));
}

/* %n would write through an argument: it warns and ends the output, like every unknown letter. */
KTEST(vsprintf, unsupported_conversion_stops)
{
	char buf[16];
	int n = 77;

	generic_bug_clear_once();
	ktest_capture_start();
	int ret = format(buf, sizeof(buf), "ab%ncd%d", &n, 5);
	int again = format(buf, sizeof(buf), "ab%n", &n);
	const char *log = ktest_capture_stop();
	EXPECT_EQ(ret, 2);
	EXPECT_EQ(again, 2);
	EXPECT_STREQ(buf, "ab");
	EXPECT_EQ(n, 77);
	EXPECT_EQ(ktest_capture_count("Please remove unsupported %n in format string"), 1);
	EXPECT_TRUE(strstr(log, "Please remove unsupported %n in format string"));
}

/* j, q and Z are not qualifiers; floating point is not supported; a lone % ends the text. */
const struct fmt_case invalid_cases[] = {
	{ "x%jd", INT, 1, "x", -1 },
	{ "x%qd", INT, 1, "x", -1 },
	{ "x%Zd", INT, 1, "x", -1 },
	{ "x%f", INT, 1, "x", -1 },
	{ "x%5.2e", INT, 1, "x", -1 },
	{ "x%", NONE, 0, "x", -1 },
	{ "x%-", NONE, 0, "x", -1 },
};

KTEST_TABLE(vsprintf, invalid_conversions, invalid_cases, c)
{
	char buf[16];

	ktest_capture_start();
	int ret = format_case(buf, sizeof(buf), c);
	ktest_capture_stop();
	EXPECT_STREQ(buf, c.text);
	EXPECT_EQ(ret, 1);
}

/* Digits of a value, the slow and obvious way. */
int naive_dec(char *buf, unsigned long long v)
{
	char tmp[24];
	int n = 0;

	do {
		tmp[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	for (int i = 0; i < n; i++)
		buf[i] = tmp[n - 1 - i];
	buf[n] = '\0';
	return n;
}

void check_decimal(struct ktest *t, unsigned long long v)
{
	char got[32], want[32], padded[32];

	int n = naive_dec(want, v);
	EXPECT_EQ(format(got, sizeof(got), "%llu", v), n);
	if (!EXPECT_STREQ(got, want))
		return;
	EXPECT_EQ(num_to_str(padded, sizeof(padded), v, 0), n);
	padded[n] = '\0';
	EXPECT_STREQ(padded, want);
}

/* Every power-of-ten boundary: where the groups of eight digits and the reciprocals change. */
KTEST(vsprintf, decimal_matches_reference)
{
	unsigned long long p = 1;

	for (int k = 0; k < 20; k++) {
		check_decimal(t, p - 1);
		check_decimal(t, p);
		check_decimal(t, p + 1);
		check_decimal(t, p * 2 - 1);
		check_decimal(t, p * 9 + (p - 1));	// 99..9 of k + 1 digits
		if (k < 19)
			p *= 10;
	}
	check_decimal(t, 0xffffffffffffffffULL);
	check_decimal(t, 0xffffffffULL);
	check_decimal(t, 0x100000000ULL);
	check_decimal(t, 1844674407370955161ULL);

	// Values of every length, and digit groups of every shape.
	unsigned long long x = 0x9e3779b97f4a7c15ULL;
	for (int i = 0; i < 4000; i++) {
		x = x * 6364136223846793005ULL + 1442695040888963407ULL;
		check_decimal(t, x >> (i % 64));
	}
	// The reciprocal used for the upper quotients is exact up to 10^8: try them all near it.
	for (unsigned r = 99990000; r < 100000000; r++)
		check_decimal(t, r);

	char buf[32];
	EXPECT_EQ(format(buf, sizeof(buf), "%lld", static_cast<long long>(0x8000000000000000ULL)), 20);
	EXPECT_STREQ(buf, "-9223372036854775808");
}

KTEST(vsprintf, num_to_str_pads_and_refuses)
{
	char buf[24];

	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(num_to_str(buf, 8, 42, 5), 5);
	EXPECT_EQ(memcmp(buf, "   42X", 6), 0);	// no terminator
	EXPECT_EQ(num_to_str(buf, 8, 42, 9), 0);
	EXPECT_EQ(num_to_str(buf, 2, 123, 0), 0);
	EXPECT_EQ(num_to_str(buf, 3, 123, 0), 3);
	EXPECT_EQ(memcmp(buf, "123", 3), 0);
	EXPECT_EQ(num_to_str(buf, 1, 0, 0), 1);
	EXPECT_EQ(buf[0], '0');
	EXPECT_EQ(num_to_str(buf, 19, 0xffffffffffffffffULL, 0), 0);
	EXPECT_EQ(num_to_str(buf, 20, 0xffffffffffffffffULL, 2), 20);
	EXPECT_EQ(memcmp(buf, "18446744073709551615", 20), 0);
}

KTEST(vsprintf, scnprintf_counts_what_was_stored)
{
	char buf[8];

	EXPECT_EQ(scnprintf(buf, 4, "%s", "0123456789"), 3);
	EXPECT_STREQ(buf, "012");
	EXPECT_EQ(scnprintf(buf, sizeof(buf), "%d", 42), 2);
	EXPECT_EQ(scnprintf(buf, 3, "%d", 42), 2);
	EXPECT_EQ(scnprintf(buf, 2, "%d", 42), 1);
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format_counted(buf, 0, "%s", "abc"), 0);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(format_counted(buf, 1, "%s", "abc"), 0);
	EXPECT_EQ(buf[0], '\0');
	// Several calls appending where the last stopped never run past the end.
	int len = scnprintf(buf, sizeof(buf), "%s", "abcde");
	len += scnprintf(buf + len, sizeof(buf) - len, "%s", "fghij");
	len += scnprintf(buf + len, sizeof(buf) - len, "%s", "klm");
	EXPECT_EQ(len, 7);
	EXPECT_STREQ(buf, "abcdefg");
}

KTEST(vsprintf, sprintf_unbounded)
{
	char buf[16];

	EXPECT_EQ(sprintf(buf, "%s-%d", "ab", -3), 5);
	EXPECT_STREQ(buf, "ab--3");
}

/* Plain pointers never show the address until they can be hashed. */
unsigned char hex_bytes[100] = { 1, 2, 3, 0xab, 0xcd, 0xef };
const unsigned long bitmap_35[] = { (1UL << 35) | 1 };
const unsigned long bitmap_list[] = { 0x1afUL };	// 0-3, 5, 7-8
const unsigned long bitmap_two[] = { ~0UL, 0x5UL };
const u64 phys_value = 0x80000000ULL;
const char escape_bytes[] = { 'a', '\\', '\n', 1, 0 };
int object;

#define P(p) PTR, reinterpret_cast<unsigned long long>(p)

const struct fmt_case pointer_cases[] = {
	{ "%p", P(&object), "(____ptrval____)", -1 },
	{ "%20p|", P(&object), "(____ptrval____)|", -1 },
	{ "%pK", P(&object), "(____ptrval____)", -1 },
	{ "%pFoo1|", P(&object), "(____ptrval____)|", -1 },
	{ "%pA", P(&object), "(____ptrval____)", -1 },
	{ "%p", PTR, 0, "0000000000000000", -1 },
	{ "%p", PTR, static_cast<unsigned long long>(-12), "fffffffffffffff4", -1 },
	{ "%pK", PTR, 0, "0000000000000000", -1 },
	{ "%px", PTR, 0x1234, "0000000000001234", -1 },
	{ "%px", PTR, 0xffff800008012340ULL, "ffff800008012340", -1 },
	{ "%8px|", PTR, 0x1234, "    1234|", -1 },
	{ "%pxyz|", PTR, 0x1, "0000000000000001|", -1 },
	{ "%ph", P(hex_bytes), "01", -1 },
	{ "%3ph", P(hex_bytes), "01 02 03", -1 },
	{ "%3phC", P(hex_bytes), "01:02:03", -1 },
	{ "%3phD", P(hex_bytes), "01-02-03", -1 },
	{ "%6phN", P(hex_bytes), "010203abcdef", -1 },
	{ "%3ph", PTR, 0, "(null)", -1 },
	{ "%40pb", P(bitmap_35), "08,00000001", -1 },
	{ "%4pb", P(bitmap_list), "f", -1 },
	{ "%32pb", P(bitmap_two), "ffffffff", -1 },
	{ "%65pb", P(bitmap_two), "1,ffffffff,ffffffff", -1 },
	{ "%40pbl", P(bitmap_35), "0,35", -1 },
	{ "%64pbl", P(bitmap_list), "0-3,5,7-8", -1 },
	{ "%8pbl", P(bitmap_list), "0-3,5,7", -1 },
	{ "%67pbl", P(bitmap_two), "0-64,66", -1 },
	{ "%10pbl|", P(bitmap_35 + 0), "0|", -1 },
	{ "%10pbl|", PTR, 4096, "  (efault)|", -1 },
	{ "%pa", P(&phys_value), "0x0000000080000000", -1 },
	{ "%pap", P(&phys_value), "0x0000000080000000", -1 },
	{ "%pad", P(&phys_value), "0x0000000080000000", -1 },
	{ "%pa", PTR, 0, "(null)", -1 },
	{ "%pNF", P(&phys_value), "0x0000000080000000", -1 },
	{ "%pN|", P(&phys_value), "(%pN?)|", -1 },
	{ "%pNx", P(&phys_value), "(%pN?)", -1 },
	{ "%pNF", PTR, 0, "(null)", -1 },
	{ "%pks|", P("abc"), "abc|", -1 },
	{ "%5pks|", P("abc"), "  abc|", -1 },
	{ "%.2pks|", P("abc"), "ab|", -1 },
	{ "%pks", PTR, 4096, "(efault)", -1 },
	{ "%pk|", P("abc"), "(einval)|", -1 },
	{ "%pkx", P("abc"), "(einval)", -1 },
	{ "%10pux|", P("abc"), "  (einval)|", -1 },
	{ "%pE|", P(escape_bytes), "a|", -1 },
	{ "%5pE", P(escape_bytes), "a\\\\n\\001\\0", -1 },
	{ "%5pEh", P(escape_bytes), "\\x61\\x5c\\x0a\\x01\\x00", -1 },
	{ "%5pEhp", P(escape_bytes), "a\\\\x0a\\x01\\x00", -1 },
	{ "%5pEa", P(escape_bytes), "\\141\\\\\\n\\001\\0", -1 },
	{ "%5pEco", P(escape_bytes), "\\141\\\\\\012\\001\\000", -1 },
	{ "%5pEonp", P(escape_bytes), "a\\\\012\\001\\0", -1 },
	{ "%3pE", PTR, 0, "(null)", -1 },
	{ "%pS", PTR, 0xffff800008012344ULL, "0xffff800008012344", -1 },
	{ "%pB", PTR, 0xffff800008012340ULL, "0xffff800008012340", -1 },
};

KTEST_TABLE(vsprintf, pointer_forms, pointer_cases, c)
{
	char buf[64];

	int ret = format_case(buf, sizeof(buf), c);
	EXPECT_STREQ(buf, c.text);
	EXPECT_EQ(ret, c.ret < 0 ? static_cast<int>(strlen(c.text)) : c.ret);
}

/* The length of a hex buffer comes from a width argument; at most 64 bytes print. */
KTEST(vsprintf, hex_buffer_widths)
{
	char buf[256];

	EXPECT_EQ(format(buf, sizeof(buf), "%*ph", 3, hex_bytes), 8);
	EXPECT_STREQ(buf, "01 02 03");
	EXPECT_EQ(format(buf, sizeof(buf), "%*phC", 3, hex_bytes), 8);
	EXPECT_STREQ(buf, "01:02:03");
	EXPECT_EQ(format(buf, sizeof(buf), "%*phN", 3, hex_bytes), 6);
	EXPECT_STREQ(buf, "010203");
	EXPECT_EQ(format(buf, sizeof(buf), "%*ph", 100, hex_bytes), 64 * 3 - 1);
	EXPECT_EQ(format(buf, sizeof(buf), "%*phN", 100, hex_bytes), 128);
	EXPECT_EQ(format(buf, sizeof(buf), "%*ph|", 0, hex_bytes), 1);
	EXPECT_STREQ(buf, "|");
	EXPECT_EQ(format(buf, sizeof(buf), "%*pb|%*pbl|", 0, bitmap_two, 0, bitmap_two), 2);
	EXPECT_STREQ(buf, "||");
	// Cut in the middle of a byte.
	EXPECT_EQ(format(buf, 4, "%*ph", 3, hex_bytes), 8);
	EXPECT_STREQ(buf, "01 ");
}

/* An escaped buffer's byte count is its width; cut output still counts the whole escaped text. */
KTEST(vsprintf, escaped_buffer_widths)
{
	char buf[16];

	EXPECT_EQ(format(buf, sizeof(buf), "%*pE|", 0, escape_bytes), 1);
	EXPECT_STREQ(buf, "|");
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(format(buf, 5, "%*pE%d", 5, escape_bytes, 42), 12);
	EXPECT_STREQ(buf, "a\\\\n");
	EXPECT_EQ(buf[5], 'X');
}

int nested(char *buf, size_t size, const char *outer, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	struct va_format vaf = { fmt, &args };
	int ret = format(buf, size, outer, &vaf);
	va_end(args);
	return ret;
}

KTEST(vsprintf, nested_format)
{
	char buf[32];

	EXPECT_EQ(nested(buf, sizeof(buf), "<%pV>", "%d-%s", 5, "x"), 5);
	EXPECT_STREQ(buf, "<5-x>");
	// Two levels deep.
	EXPECT_EQ(nested(buf, sizeof(buf), "[%pV]", "(%pV)", nullptr), 10);
	EXPECT_STREQ(buf, "[((null))]");
	// The nested text is cut with the outer buffer and still counted.
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(nested(buf, 4, "<%pV>", "%s", "abcdef"), 8);
	EXPECT_STREQ(buf, "<ab");
	EXPECT_EQ(nested(buf, 1, "<%pV>", "%s", "abcdef"), 8);
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(nested(buf, sizeof(buf), "%pV", "%s", "abc"), 3);
	EXPECT_STREQ(buf, "abc");
}

/* Device-tree nodes and firmware nodes, by path in the fixture tree. */
const struct {
	const char *fmt;
	const char *path;	// NULL: a null pointer
	const char *text;
} node_cases[] = {
	{ "%pOF", "/soc/serial@1000", "/soc/serial@1000" },
	{ "%pOF", "/", "" },				// the root is the empty path
	{ "%pOFP", "/", "/" },
	{ "%pOFP", "/soc/serial@1000", "serial@1000" },
	{ "%pOFn", "/soc/serial@1000", "serial" },
	{ "%pOFfp", "/soc/serial@1000", "/soc/serial@1000:33" },
	{ "%pOFnx|", "/soc/serial@1000", "serial|" },	// selectors end at a foreign letter
	{ "%pOFx|", "/soc/serial@1000", "/soc/serial@1000|" },
	{ "%pOFF", "/soc/serial@1000", "----" },
	{ "%pOFc", "/soc/serial@1000", "vendor,uart-v2" },
	{ "%pOFC", "/soc/serial@1000", "\"vendor,uart-v2\",\"generic-uart\"" },
	{ "%pOFc|", "/soc", "|" },			// no compatible: nothing
	{ "%12pOFn|", "/soc/serial@1000", "      serial|" },
	{ "%-12pOFnp|", "/soc/serial@1000", "serial:33   |" },
	{ "%pOA", "/soc", "(%pO?)" },
	{ "%pOF", nullptr, "(null)" },
	{ "%pfw", "/soc/i2c@2000", "/soc/i2c@2000" },
	{ "%pfwf", "/soc/i2c@2000", "/soc/i2c@2000" },
	{ "%pfwP", "/soc/i2c@2000", "i2c@2000" },
	{ "%20pfwP|", "/soc/i2c@2000", "            i2c@2000|" },
	{ "%pfx", "/soc/i2c@2000", "(%pf?)" },
};

KTEST_TABLE(vsprintf, device_tree_nodes, node_cases, c)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = c.path ? of_find_node_by_path(c.path) : nullptr;
	if (c.path)
		ASSERT_TRUE(np);
	// %pf takes the firmware node, %pO the device node.
	void *arg = c.fmt[strcspn(c.fmt, "fO")] == 'f' ? static_cast<void *>(of_fwnode_handle(np))
							 : static_cast<void *>(np);
	char buf[64];

	EXPECT_EQ(format(buf, sizeof(buf), c.fmt, arg), static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(buf, c.text);
	of_node_put(np);
}

KTEST(vsprintf, device_tree_node_flags)
{
	of_test_tree tree(ktest_dtb(base_lookup));
	ASSERT_TRUE(tree.ok());
	struct device_node *np = of_find_node_by_path("/soc/i2c@2000");
	ASSERT_TRUE(np);
	char buf[16];

	of_node_set_flag(np, DT_NODE_DETACHED);
	of_node_set_flag(np, DT_NODE_CHILDREN_POPULATED);
	format(buf, sizeof(buf), "%pOFF", np);
	EXPECT_STREQ(buf, "-d-B");
	of_node_clear_flag(np, DT_NODE_DETACHED);
	of_node_clear_flag(np, DT_NODE_CHILDREN_POPULATED);
	of_node_put(np);
}

} // namespace
