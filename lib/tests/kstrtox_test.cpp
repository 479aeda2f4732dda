/*
 * The strict conversions: whole-string acceptance, overflow against every
 * type's limits, results stored only on success, the caps of the
 * from-user forms against a user page followed by an unmapped one, and
 * the lenient readers that stop at the first non-digit.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <asm/uaccess.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

constexpr unsigned long long UNTOUCHED = 0x5a5a5a5a5a5a5a5aULL;
constexpr long long LLONG_MIN_VALUE = -0x7fffffffffffffffLL - 1;

const struct {
	const char *in;
	unsigned int base;
	int err;
	unsigned long long val;
} ull_cases[] = {
	{ "18446744073709551615", 10, 0, ~0ULL },
	{ "18446744073709551616", 10, -ERANGE, 0 },
	{ "99999999999999999999", 10, -ERANGE, 0 },	// wraps to a small value if unchecked
	{ "ffffffffffffffff", 16, 0, ~0ULL },
	{ "10000000000000000", 16, -ERANGE, 0 },	// 17 hexadecimal digits
	{ "01777777777777777777777", 8, 0, ~0ULL },
	{ "02000000000000000000000", 8, -ERANGE, 0 },
	{ "0x1f", 0, 0, 31 },
	{ "017", 0, 0, 15 },
	{ "0", 0, 0, 0 },
	{ "0x", 0, -EINVAL, 0 },
	{ "0x", 16, -EINVAL, 0 },
	{ "0X7f", 16, 0, 127 },
	{ "7F", 16, 0, 127 },
	{ "0x1f", 10, -EINVAL, 0 },	// the prefix only means something in base 0 and 16
	{ "018", 0, -EINVAL, 0 },	// octal by its leading zero
	{ "101", 2, 0, 5 },
	{ "102", 2, -EINVAL, 0 },
	{ "10\n", 10, 0, 10 },
	{ "10\n0", 10, -EINVAL, 0 },
	{ "10\n\n", 10, -EINVAL, 0 },
	{ "\n", 10, -EINVAL, 0 },
	{ " 10", 10, -EINVAL, 0 },
	{ "10 ", 10, -EINVAL, 0 },
	{ "", 10, -EINVAL, 0 },
	{ "12a", 10, -EINVAL, 0 },
	{ "+5", 10, 0, 5 },
	{ "++5", 10, -EINVAL, 0 },
	{ "+", 10, -EINVAL, 0 },
	{ "-0", 10, -EINVAL, 0 },
	{ "-1", 10, -EINVAL, 0 },
};

KTEST_TABLE(kstrtox, kstrtoull, ull_cases, c)
{
	unsigned long long v = UNTOUCHED;

	EXPECT_EQ(kstrtoull(c.in, c.base, &v), c.err);
	EXPECT_EQ(v, c.err ? UNTOUCHED : c.val);
}

const struct {
	const char *in;
	unsigned int base;
	int err;
	long long val;
} ll_cases[] = {
	{ "-0", 10, 0, 0 },
	{ "-9223372036854775808", 10, 0, LLONG_MIN_VALUE },
	{ "-9223372036854775809", 10, -ERANGE, 0 },
	{ "9223372036854775807", 10, 0, 0x7fffffffffffffffLL },
	{ "9223372036854775808", 10, -ERANGE, 0 },
	{ "-18446744073709551615", 10, -ERANGE, 0 },	// negates to +1 if unchecked
	{ "18446744073709551615", 10, -ERANGE, 0 },
	{ "-+1", 10, -EINVAL, 0 },
	{ "+-1", 10, -EINVAL, 0 },
	{ "--1", 10, -EINVAL, 0 },
	{ "-", 10, -EINVAL, 0 },
	{ "+7", 10, 0, 7 },
	{ "-0x10", 0, 0, -16 },
	{ "-010", 0, 0, -8 },
	{ "-5\n", 10, 0, -5 },
};

KTEST_TABLE(kstrtox, kstrtoll, ll_cases, c)
{
	long long v = static_cast<long long>(UNTOUCHED);

	EXPECT_EQ(kstrtoll(c.in, c.base, &v), c.err);
	EXPECT_EQ(v, c.err ? static_cast<long long>(UNTOUCHED) : c.val);
}

/* Runs call on a variable v of type, pre-set to -1, and hands v back widened. */
#define CONVERT_WIDENED(type, call)               \
	{                                         \
		type v = static_cast<type>(-1);   \
		rv = call;                        \
		*out = static_cast<long long>(v); \
		break;                            \
	}

enum conv { UL, L, UINT, INT, U16, S16, U8, S8 };

/* Runs the conversion of kind on a variable of its own type, pre-set to -1. */
int convert(conv kind, const char *in, long long *out)
{
	int rv = -1;
	switch (kind) {
	case UL: CONVERT_WIDENED(unsigned long, kstrtoul(in, 0, &v))
	case L: CONVERT_WIDENED(long, kstrtol(in, 0, &v))
	case UINT: CONVERT_WIDENED(unsigned int, kstrtouint(in, 0, &v))
	case INT: CONVERT_WIDENED(int, kstrtoint(in, 0, &v))
	case U16: CONVERT_WIDENED(u16, kstrtou16(in, 0, &v))
	case S16: CONVERT_WIDENED(s16, kstrtos16(in, 0, &v))
	case U8: CONVERT_WIDENED(u8, kstrtou8(in, 0, &v))
	case S8: CONVERT_WIDENED(s8, kstrtos8(in, 0, &v))
	}
	return rv;
}

/* On an error the variable keeps its -1 (in its own type). */
const struct {
	conv kind;
	const char *in;
	int err;
	long long val;
} limit_cases[] = {
	{ U8, "255", 0, 255 },
	{ U8, "256", -ERANGE, 255 },
	{ U8, "0xff", 0, 255 },
	{ U8, "-0", -EINVAL, 255 },
	{ S8, "-128", 0, -128 },
	{ S8, "-129", -ERANGE, -1 },
	{ S8, "127", 0, 127 },
	{ S8, "128", -ERANGE, -1 },
	{ S8, "255", -ERANGE, -1 },	// a byte's bits, but not an s8 value
	{ U16, "65535", 0, 65535 },
	{ U16, "65536", -ERANGE, 65535 },
	{ S16, "-130", 0, -130 },
	{ S16, "-32768", 0, -32768 },
	{ S16, "-32769", -ERANGE, -1 },
	{ S16, "32768", -ERANGE, -1 },
	{ UINT, "4294967295", 0, 4294967295LL },
	{ UINT, "4294967296", -ERANGE, 4294967295LL },
	{ UINT, "-1", -EINVAL, 4294967295LL },
	{ INT, "-2147483648", 0, -2147483648LL },
	{ INT, "2147483648", -ERANGE, -1 },
	{ INT, "-2147483649", -ERANGE, -1 },
	{ INT, "4294967295", -ERANGE, -1 },
	{ INT, "12x", -EINVAL, -1 },
	{ UL, "0xffffffffffffffff", 0, -1 },
	{ UL, "0x10000000000000000", -ERANGE, -1 },
	{ L, "-9223372036854775808", 0, LLONG_MIN_VALUE },
	{ L, "9223372036854775808", -ERANGE, -1 },
	{ L, "42\n", 0, 42 },
};

KTEST_TABLE(kstrtox, per_type_limits, limit_cases, c)
{
	long long v;

	EXPECT_EQ(convert(c.kind, c.in, &v), c.err);
	EXPECT_EQ(v, c.val);
}

const struct {
	const char *in;
	unsigned int base;
	size_t max_chars;
	unsigned int rv;	// digit count, and the overflow flag
	unsigned long long val;
} parse_cases[] = {
	{ "18446744073709551615x", 10, 100, 20, ~0ULL },
	// Overflow is flagged, the count stays right and the value wraps.
	{ "18446744073709551616", 10, 100, KSTRTOX_OVERFLOW | 20, 0 },
	{ "ffffffffffffffff", 16, 100, 16, ~0ULL },
	{ "1ffffffffffffffff", 16, 100, KSTRTOX_OVERFLOW | 17, ~0ULL },
	{ "12345", 10, 3, 3, 123 },
	{ "12345", 10, 0, 0, 0 },
	{ "789", 8, 100, 1, 7 },
	{ "aAfFg", 16, 100, 4, 0xaaff },
	{ "", 10, 100, 0, 0 },
};

KTEST_TABLE(kstrtox, parse_integer_limit, parse_cases, c)
{
	unsigned long long v = UNTOUCHED;

	EXPECT_EQ(_parse_integer_limit(c.in, c.base, &v, c.max_chars), c.rv);
	EXPECT_EQ(v, c.val);
}

const struct {
	const char *in;
	unsigned int base, want_base;
	size_t skipped;
} radix_cases[] = {
	{ "0x1", 0, 16, 2 },
	{ "0X1", 0, 16, 2 },
	{ "0x", 0, 8, 0 },	// no hexadecimal digit after the prefix
	{ "0xg", 0, 8, 0 },
	{ "017", 0, 8, 0 },
	{ "17", 0, 10, 0 },
	{ "", 0, 10, 0 },
	{ "0x", 16, 16, 2 },	// an explicit base 16 drops the prefix regardless
	{ "0x1", 10, 10, 0 },
};

KTEST_TABLE(kstrtox, fixup_radix, radix_cases, c)
{
	unsigned int base = c.base;

	EXPECT_TRUE(_parse_integer_fixup_radix(c.in, &base) == c.in + c.skipped);
	EXPECT_EQ(base, c.want_base);
}

const struct {
	const char *in;
	int err;
	bool val;
} bool_cases[] = {
	{ "y", 0, true }, { "Y", 0, true }, { "1", 0, true }, { "yes", 0, true },
	{ "1234", 0, true }, { "n", 0, false }, { "N", 0, false }, { "0", 0, false },
	{ "on", 0, true }, { "ON", 0, true }, { "of", 0, false }, { "off", 0, false },
	{ "offline", 0, false }, { "oF", 0, false }, { "ox", -EINVAL, false },
	{ "o", -EINVAL, false }, { "", -EINVAL, false }, { "2", -EINVAL, false },
	{ " y", -EINVAL, false }, { "true", -EINVAL, false },
};

KTEST_TABLE(kstrtox, kstrtobool, bool_cases, c)
{
	// Pre-set to the opposite, so a missing store shows.
	bool v = !c.val;

	EXPECT_EQ(kstrtobool(c.in, &v), c.err);
	EXPECT_EQ(v, c.err ? !c.val : c.val);
}

KTEST(kstrtox, kstrtobool_null_is_invalid)
{
	bool v = true;

	EXPECT_EQ(kstrtobool(nullptr, &v), -EINVAL);
	EXPECT_TRUE(v);
}

/* ------------------------------------------------------------ user memory */

enum from_user_conv { F_ULL, F_LL, F_UL, F_L, F_UINT, F_INT, F_U16, F_S16, F_U8, F_S8, F_BOOL };

int convert_from_user(from_user_conv kind, const char *s, size_t count, long long *out)
{
	int rv = -1;
	switch (kind) {
	case F_ULL: CONVERT_WIDENED(unsigned long long, kstrtoull_from_user(s, count, 10, &v))
	case F_LL: CONVERT_WIDENED(long long, kstrtoll_from_user(s, count, 10, &v))
	case F_UL: CONVERT_WIDENED(unsigned long, kstrtoul_from_user(s, count, 10, &v))
	case F_L: CONVERT_WIDENED(long, kstrtol_from_user(s, count, 10, &v))
	case F_UINT: CONVERT_WIDENED(unsigned int, kstrtouint_from_user(s, count, 10, &v))
	case F_INT: CONVERT_WIDENED(int, kstrtoint_from_user(s, count, 10, &v))
	case F_U16: CONVERT_WIDENED(u16, kstrtou16_from_user(s, count, 10, &v))
	case F_S16: CONVERT_WIDENED(s16, kstrtos16_from_user(s, count, 10, &v))
	case F_U8: CONVERT_WIDENED(u8, kstrtou8_from_user(s, count, 10, &v))
	case F_S8: CONVERT_WIDENED(s8, kstrtos8_from_user(s, count, 10, &v))
	case F_BOOL: {
		bool v = false;
		rv = kstrtobool_from_user(s, count, &v);
		*out = v;
		break;
	}
	}
	return rv;
}

/*
 * Each text is exactly the type's cap long and ends where the user page
 * ends; the count asks for more. A form that read past its cap would
 * fault on the unmapped page; one with a smaller cap would cut the text.
 */
const struct {
	from_user_conv kind;
	const char *text;
	long long val;
} cap_cases[] = {
	{ F_ULL, "000000000000000000000000000000000000000000000018446744073709551615", -1 },
	{ F_LL, "-00000000000000000000000000000000000000000000009223372036854775808",
	  LLONG_MIN_VALUE },
	{ F_UL, "00000000000000000000000000000000000000000000000000000000000000042\n", 42 },
	{ F_L, "-0000000000000000000000000000000000000000000000000000000000000042\n", -42 },
	{ F_UINT, "0000000000000000000000004294967295", 4294967295LL },
	{ F_INT, "-000000000000000000000002147483648", -2147483648LL },
	{ F_U16, "00000000000065535\n", 65535 },
	{ F_S16, "-00000000000032768", -32768 },
	{ F_U8, "000000255\n", 255 },
	{ F_S8, "-000000128", -128 },
	{ F_BOOL, "on\n", 1 },
};

const size_t caps[] = { 66, 66, 66, 66, 34, 34, 18, 18, 10, 10, 3 };

KTEST_TABLE(kstrtox, from_user_reads_only_its_cap, cap_cases, c)
{
	el0_user_pages up;
	long long v;

	ASSERT_EQ(strlen(c.text), caps[c.kind]);
	const char *s = up.put(c.text);
	EXPECT_EQ(convert_from_user(c.kind, s, caps[c.kind] + 100, &v), 0);
	EXPECT_EQ(v, c.val);
}

KTEST(kstrtox, from_user_judges_long_input_by_its_cap)
{
	el0_user_pages up;
	unsigned int v = 7;
	char digits[41];

	memset(digits, '1', 40);
	digits[40] = '\0';
	// Two pages' worth of room: the whole 40 bytes are readable.
	const char *s = up.put(digits, EL0_DATA_END - 64);
	EXPECT_EQ(kstrtouint_from_user(s, 40, 10, &v), -ERANGE);
	EXPECT_EQ(v, 7U);

	// Junk beyond the cap is never looked at.
	char text[41];
	memset(text, '0', 40);
	text[32] = '4';
	text[33] = '2';
	memcpy(text + 34, "junk!!", 6);
	text[40] = '\0';
	s = up.put(text, EL0_DATA_END - 64);
	EXPECT_EQ(kstrtouint_from_user(s, 40, 10, &v), 0);
	EXPECT_EQ(v, 42U);
}

KTEST(kstrtox, from_user_converts_only_count_bytes)
{
	el0_user_pages up;
	int v = 0;
	bool b = false;

	const char *s = up.put("123", EL0_DATA_END - 16);
	EXPECT_EQ(kstrtoint_from_user(s, 2, 10, &v), 0);
	EXPECT_EQ(v, 12);
	EXPECT_EQ(kstrtoint_from_user(s, 0, 10, &v), -EINVAL);
	s = up.put("-5\n", EL0_DATA_END - 16);
	EXPECT_EQ(kstrtoint_from_user(s, 3, 10, &v), 0);
	EXPECT_EQ(v, -5);
	s = up.put("n", EL0_DATA_END - 16);
	EXPECT_EQ(kstrtobool_from_user(s, 1, &b), 0);
	EXPECT_FALSE(b);
}

KTEST(kstrtox, from_user_fault_is_efault)
{
	el0_user_pages up;
	unsigned long long v = UNTOUCHED;
	bool b = true;

	// The text runs into the unmapped page.
	const char *s = up.put("12");
	EXPECT_EQ(kstrtoull_from_user(s, 4, 10, &v), -EFAULT);
	const char *unmapped = reinterpret_cast<const char *>(EL0_DATA_END);
	EXPECT_EQ(kstrtoull_from_user(unmapped, 2, 10, &v), -EFAULT);
	EXPECT_EQ(kstrtobool_from_user(unmapped, 1, &b), -EFAULT);
	// A kernel address is outside user space for a user-space limit.
	static const char kernel_text[] = "42";
	EXPECT_EQ(kstrtoull_from_user(kernel_text, 2, 10, &v), -EFAULT);
	EXPECT_EQ(v, UNTOUCHED);
	EXPECT_TRUE(b);
}

/* ------------------------------------------------------ the lenient readers */

const struct {
	const char *in;
	unsigned int base;
	unsigned long long val;
	size_t end;
} strtoull_cases[] = {
	{ "0x10", 0, 16, 4 },
	{ "12abc", 10, 12, 2 },
	{ "99999999999999999999", 10, 7766279631452241919ULL, 20 },	// wraps, no error
	{ "017", 0, 15, 3 },
	{ "0x", 0, 0, 1 },	// the '0' is the number
	{ "ff", 16, 255, 2 },
	{ "19", 8, 1, 1 },
	{ "", 10, 0, 0 },
	{ " 12", 10, 0, 0 },	// no white space skipped
	{ "+12", 10, 0, 0 },	// no sign
	{ "-12", 10, 0, 0 },
};

KTEST_TABLE(kstrtox, simple_strtoull, strtoull_cases, c)
{
	char *end = nullptr;

	EXPECT_EQ(simple_strtoull(c.in, &end, c.base), c.val);
	EXPECT_TRUE(end == c.in + c.end);
	EXPECT_EQ(simple_strtoul(c.in, &end, c.base), static_cast<unsigned long>(c.val));
	EXPECT_TRUE(end == c.in + c.end);
}

const struct {
	const char *in;
	unsigned int base;
	long long val;
	size_t end;
} strtoll_cases[] = {
	{ "-12x", 10, -12, 3 },
	{ "12", 10, 12, 2 },
	{ "-0x10", 0, -16, 5 },
	{ "-9223372036854775808", 10, LLONG_MIN_VALUE, 20 },
	{ "-", 10, 0, 0 },	// a sign alone is no number
	{ "--1", 10, 0, 0 },
	{ "-x", 16, 0, 0 },
};

KTEST_TABLE(kstrtox, simple_strtoll, strtoll_cases, c)
{
	char *end = nullptr;

	EXPECT_EQ(simple_strtoll(c.in, &end, c.base), c.val);
	EXPECT_TRUE(end == c.in + c.end);
	EXPECT_EQ(simple_strtol(c.in, &end, c.base), static_cast<long>(c.val));
	EXPECT_TRUE(end == c.in + c.end);
	EXPECT_EQ(simple_strtol(c.in, nullptr, c.base), static_cast<long>(c.val));
}

const struct {
	const char *in;
	size_t max_chars;
	unsigned int base;
	unsigned long long val;
	size_t end;
} strntoull_cases[] = {
	{ "12345", 3, 10, 123, 3 },
	{ "0x1f", 2, 16, 0, 2 },	// the limit ends at the prefix
	{ "0x1f", 1, 0, 0, 1 },		// and inside it
	{ "0x1f", 3, 0, 1, 3 },		// the prefix counts towards the limit
	{ "0x1f", 100, 0, 31, 4 },
	{ "12", 0, 10, 0, 0 },
};

KTEST_TABLE(kstrtox, simple_strntoull, strntoull_cases, c)
{
	char *end = nullptr;

	EXPECT_EQ(simple_strntoull(c.in, c.max_chars, &end, c.base), c.val);
	EXPECT_TRUE(end == c.in + c.end);
}

#undef CONVERT_WIDENED

} // namespace

extern "C" int test_kstrtox_init(void);

/* The boot self-test's tables all pass: it warns about nothing and keeps nothing. */
KTEST(kstrtox, boot_self_test_is_silent)
{
	unsigned long taint = tainted_mask;

	ktest_capture_start();
	int rv = test_kstrtox_init();
	EXPECT_STREQ(ktest_capture_stop(), "");
	EXPECT_EQ(rv, -EINVAL);
	EXPECT_EQ(tainted_mask, taint);
}
