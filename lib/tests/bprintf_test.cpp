/*
 * Binary printf: the stored layout, sizes reported for buffers too small,
 * pointer forms rendered at store time, and round trips that must read
 * exactly what vsnprintf would print.
 */
#include <tovek/bug.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include "format_call.h"

namespace {

constexpr u32 GUARD = 0x5a5a5a5a;

constexpr auto store = call_with_args<u32, vbin_printf>;
constexpr auto direct = call_with_args<char, vsnprintf>;

void fill(u32 *words, size_t n)
{
	for (size_t i = 0; i < n; i++)
		words[i] = GUARD;
}

KTEST(bprintf, layout_of_int_string_and_long_long)
{
	u32 bin[8];
	char text[32];

	fill(bin, ARRAY_SIZE(bin));
	ASSERT_EQ(bprintf(bin, ARRAY_SIZE(bin), "%d %s %lld", 1, "abc", 2LL), 4);
	EXPECT_EQ(bin[0], 1U);
	EXPECT_EQ(memcmp(&bin[1], "abc", 4), 0);
	EXPECT_EQ(bin[2], 2U);	// low word first
	EXPECT_EQ(bin[3], 0U);
	EXPECT_EQ(bin[4], GUARD);
	EXPECT_EQ(bstr_printf(text, sizeof(text), "%d %s %lld", bin), 7);
	EXPECT_STREQ(text, "1 abc 2");
}

/* Small values are aligned to their own size, 64-bit ones only to 4. */
KTEST(bprintf, layout_of_small_values)
{
	u32 bin[8];
	char text[32];
	const u8 *bytes = reinterpret_cast<const u8 *>(bin);

	fill(bin, ARRAY_SIZE(bin));
	ASSERT_EQ(bprintf(bin, ARRAY_SIZE(bin), "%c%hd%hhu%d%llx", 'A', -2, 255, 5, 0x1122334455667788ULL), 5);
	EXPECT_EQ(bytes[0], 'A');
	EXPECT_EQ(bytes[2] | bytes[3] << 8, 0xfffe);
	EXPECT_EQ(bytes[4], 255);
	EXPECT_EQ(bin[2], 5U);
	EXPECT_EQ(bin[3], 0x55667788U);
	EXPECT_EQ(bin[4], 0x11223344U);
	EXPECT_EQ(bin[5], GUARD);
	EXPECT_EQ(bstr_printf(text, sizeof(text), "%c%hd%hhu%d%llx", bin), 23);
	EXPECT_STREQ(text, "A-22555" "1122334455667788");
}

KTEST(bprintf, bad_strings_stored_as_their_text)
{
	u32 bin[8];
	char text[32];

	ASSERT_EQ(bprintf(bin, ARRAY_SIZE(bin), "%s|%s", static_cast<char *>(nullptr),
			  reinterpret_cast<char *>(4096)), 4);
	EXPECT_EQ(memcmp(bin, "(null)", 7), 0);
	EXPECT_EQ(bstr_printf(text, sizeof(text), "%s|%s", bin), 15);
	EXPECT_STREQ(text, "(null)|(efault)");
}

/* A buffer too small gets what fits whole; the result is the size needed. */
KTEST(bprintf, too_small_reports_size_needed)
{
	u32 bin[4];

	fill(bin, ARRAY_SIZE(bin));
	EXPECT_EQ(bprintf(bin, 1, "%d %d %d", 1, 2, 3), 3);
	EXPECT_EQ(bin[0], 1U);
	EXPECT_EQ(bin[1], GUARD);

	// A 64-bit value that would straddle the end is not stored at all.
	fill(bin, ARRAY_SIZE(bin));
	EXPECT_EQ(bprintf(bin, 2, "%d %lld", 1, 0x100000002LL), 3);
	EXPECT_EQ(bin[1], GUARD);

	// Rendered text with no room left cuts nothing off the value before it.
	fill(bin, ARRAY_SIZE(bin));
	static const u8 one[] = { 0xab };
	EXPECT_EQ(bprintf(bin, 1, "%d%ph", 0x11223344, one), 2);
	EXPECT_EQ(bin[0], 0x11223344U);
	EXPECT_EQ(bin[1], GUARD);

	// Size 0 measures without writing, whatever the format stores.
	fill(bin, ARRAY_SIZE(bin));
	static const u8 bytes[] = { 1, 2, 3 };
	EXPECT_EQ(bprintf(&bin[1], 0, "%d%s%*ph", 1, "abcdef", 3, bytes), 7);
	EXPECT_EQ(bin[0], GUARD);
	EXPECT_EQ(bin[1], GUARD);
}

/* A string that ends exactly at the end of the buffer fits, and is stored. */
KTEST(bprintf, string_filling_the_buffer_is_stored)
{
	u32 bin[3];
	char text[16];

	fill(bin, ARRAY_SIZE(bin));
	ASSERT_EQ(bprintf(bin, 2, "%s", "abcdefg"), 2);
	EXPECT_EQ(bin[2], GUARD);
	EXPECT_EQ(bstr_printf(text, sizeof(text), "%s", bin), 7);
	EXPECT_STREQ(text, "abcdefg");
}

/*
 * Objects are read when the event is stored; a later change does not show.
 * The size measured first is enough for the text and its terminator, even
 * when the text ends on a word boundary.
 */
KTEST(bprintf, pointer_forms_rendered_when_stored)
{
	u8 bytes[6] = { 1, 2, 3, 4, 5, 6 };
	u32 bin[8];
	char text[32];

	int need = bprintf(nullptr, 0, "%*phN", 6, bytes);
	EXPECT_EQ(need, 5);	// width, 12 digits, terminator
	ASSERT_TRUE(need <= static_cast<int>(ARRAY_SIZE(bin)));
	EXPECT_EQ(bprintf(bin, static_cast<size_t>(need), "%*phN", 6, bytes), need);
	bytes[0] = 0xff;
	EXPECT_EQ(bstr_printf(text, sizeof(text), "%*phN", bin), 12);
	EXPECT_STREQ(text, "010203040506");
}

/* Output too small for the stored text still skips all of it, so what follows is read right. */
KTEST(bprintf, stored_text_skipped_when_output_is_full)
{
	static const u8 bytes[] = { 1, 2, 3 };
	u32 bin[8];
	char text[32];

	ASSERT_EQ(bprintf(bin, ARRAY_SIZE(bin), "%*ph %d", 3, bytes, 7), 5);
	EXPECT_EQ(bstr_printf(text, sizeof(text), "%*ph %d", bin), 10);
	EXPECT_STREQ(text, "01 02 03 7");
	EXPECT_EQ(bstr_printf(text, 4, "%*ph %d", bin), 10);
	EXPECT_STREQ(text, "01 ");
	EXPECT_EQ(bstr_printf(text, 0, "%*ph %d", bin), 10);
	// Output already full when the stored text comes: the number after it is still read.
	char wide[40];
	ASSERT_EQ(bprintf(bin, ARRAY_SIZE(bin), "%s%*ph%d", "xy", 3, bytes, 12345), 6);
	EXPECT_EQ(bstr_printf(wide, 2, "%s%*ph%d", bin), 15);
	EXPECT_EQ(bstr_printf(wide, sizeof(wide), "%s%*ph%d", bin), 15);
	EXPECT_STREQ(wide, "xy01 02 0312345");
}

KTEST(bprintf, size_above_int_max_writes_nothing)
{
	u32 bin[2];
	char text[4] = { 'X', 'X', 'X', 'X' };

	ASSERT_EQ(bprintf(bin, ARRAY_SIZE(bin), "%d", 5), 1);
	generic_bug_clear_once();
	ktest_capture_start();
	EXPECT_EQ(bstr_printf(text, 0x80000000UL, "%d", bin), 0);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(text[0], 'X');
}

/* Whatever bprintf stores, bstr_printf must print what vsnprintf would. */
enum arg_kind { INT, LONG, PTR, WIDTH_PTR, WIDTHS_PTR };

struct round_trip {
	const char *fmt;
	enum arg_kind kind;
	unsigned long long arg;
};

/* Calls f with the arguments the case's format takes. */
template <typename F> int with_case_args(const struct round_trip &c, F f)
{
	void *p = reinterpret_cast<void *>(c.arg);

	switch (c.kind) {
	case INT:
		return f(static_cast<int>(c.arg));
	case LONG:
		return f(c.arg);
	case PTR:
		return f(p);
	case WIDTH_PTR:
		return f(3, p);
	default:
		return f(3, 5, p);
	}
}

const u8 trip_bytes[] = { 0xde, 0xad, 0xbe, 0xef, 0x01, 0x02 };
const unsigned long trip_bitmap[] = { 0x1afUL };
const u64 trip_phys = 0x80000000ULL;
int trip_object;

#define P(p) PTR, reinterpret_cast<unsigned long long>(p)

const struct round_trip round_trips[] = {
	{ "%d|", INT, static_cast<unsigned>(-42) },
	{ "%5d|", INT, static_cast<unsigned>(-42) },
	{ "%-5d|", INT, static_cast<unsigned>(-42) },
	{ "%u", INT, 0xfff0ff80U },
	{ "%#x", INT, 0xfff0ff80U },
	{ "%#o", INT, 0xfff0ff80U },
	{ "%hhd", INT, 0xfff0ff80U },
	{ "%hhu", INT, 0xfff0ff80U },
	{ "%hd", INT, 0xfff0ff80U },
	{ "%hu", INT, 0xfff0ff80U },
	{ "[%3c]", INT, 'q' },
	{ "[%-3c]", INT, 'q' },
	{ "%lld", LONG, 0x8000000000000000ULL },
	{ "%llu", LONG, 0x8000000000000000ULL },
	{ "%#llx", LONG, 0x8000000000000000ULL },
	{ "%zd", LONG, 0xfffffffffffffffeULL },
	{ "%zu", LONG, 0xfffffffffffffffeULL },
	{ "%td", LONG, 0xfffffffffffffffeULL },
	{ "%lx", LONG, 0xfffffffffffffffeULL },
	{ "%s|", P("abc") },
	{ "%.2s|", P("abc") },
	{ "%6s|", P("abc") },
	{ "100%% %s", P("done") },
	{ "%s", PTR, 0 },
	{ "%p", P(&trip_object) },
	{ "%p", PTR, 0 },
	{ "%px", P(&trip_object) },
	{ "%pK", P(&trip_object) },
	{ "%pS|", PTR, 0xffff800008012344ULL },
	{ "%20ps|", PTR, 0xffff800008012344ULL },
	{ "%pe", PTR, static_cast<unsigned long long>(-12) },
	{ "%ph", P(trip_bytes) },
	{ "%*phC", WIDTH_PTR, reinterpret_cast<unsigned long long>(trip_bytes) },
	{ "%*pbl", WIDTH_PTR, reinterpret_cast<unsigned long long>(trip_bitmap) },
	{ "%*.*ph", WIDTHS_PTR, reinterpret_cast<unsigned long long>(trip_bytes) },
	{ "%pa", P(&trip_phys) },
	{ "%*pb", WIDTH_PTR, reinterpret_cast<unsigned long long>(trip_bitmap) },
	{ "%*pE|", WIDTH_PTR, reinterpret_cast<unsigned long long>("a\\\n") },
	{ "%pks|", P("abc") },
	{ "%pNF", P(&trip_phys) },
};

KTEST_TABLE(bprintf, round_trip_matches_vsnprintf, round_trips, c)
{
	u32 bin[32];
	char want[96], got[96];

	int words = with_case_args(c, [&](auto... a) { return store(bin, ARRAY_SIZE(bin), c.fmt, a...); });
	ASSERT_TRUE(words > 0 && words <= static_cast<int>(ARRAY_SIZE(bin)));
	// The measured size is exactly what the stored form needs.
	EXPECT_EQ(with_case_args(c, [&](auto... a) { return store(nullptr, 0, c.fmt, a...); }), words);
	int direct_len = with_case_args(c, [&](auto... a) { return direct(want, sizeof(want), c.fmt, a...); });
	EXPECT_EQ(bstr_printf(got, sizeof(got), c.fmt, bin), direct_len);
	EXPECT_STREQ(got, want);
}

} // namespace
