/*
 * Command-line readers: option values before the parameter parser runs,
 * integer lists and ranges that must stay inside the caller's array,
 * sizes with suffixes, quoted parameters, comma lists, argument vectors.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <asm/uaccess.h>
#include <tovek/cmdline.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>

static const struct {
	const char *line;
	const char *name;
	size_t size;
	const char *value; // NULL: not found
} option_cases[] = {
	{ "panic=5", "panic", 16, "5" },
	{ "  root=/dev/vda  panic=-1 quiet", "panic", 16, "-1" },
	{ "panic=1 panic=2", "panic", 16, "2" },		// the last word wins
	{ "xpanic=1 panic_on_taint=2", "panic", 16, nullptr },	// only whole names
	{ "a=panic=3", "panic", 16, nullptr },		// not inside a value
	{ "panic", "panic", 16, nullptr },			// no "=": no value
	{ "panic= quiet", "panic", 16, "" },
	{ "quiet\tpanic=7\n", "panic", 16, "7" },		// tabs and newlines separate too
	{ "ktest.suites=abcdef", "ktest.suites", 4, "abc" },	// cut to the buffer
	{ "", "panic", 16, nullptr },
};

KTEST_TABLE(cmdline, option_value, option_cases, c)
{
	char buf[16];
	const char *v = cmdline_option_value(c.line, c.name, buf, c.size);

	if (!c.value) {
		EXPECT_TRUE(v == nullptr);
		return;
	}
	ASSERT_TRUE(v == buf);
	EXPECT_STREQ(v, c.value);
}

KTEST(cmdline, next_word_splits_at_white_space)
{
	const char *pos = "  one two=2 \t three\n";
	const char *expected[] = { "one", "two=2", "three" };
	size_t len;

	for (const char *want : expected) {
		const char *w = cmdline_next_word(&pos, &len);
		ASSERT_TRUE(w != nullptr);
		EXPECT_EQ(len, strlen(want));
		EXPECT_TRUE(!strncmp(w, want, len));
	}
	EXPECT_TRUE(cmdline_next_word(&pos, &len) == nullptr);
	EXPECT_TRUE(cmdline_next_word(&pos, &len) == nullptr);
}

static const struct {
	const char *text;
	int result;
	int value;
	const char *rest; // where *str is left
} get_option_cases[] = {
	{ "-5,7", 2, -5, "7" },
	{ "5-9", 3, 5, "-9" },	// a range: left at the '-'
	{ "42", 1, 42, "" },
	{ "0x1f rest", 1, 31, " rest" },
	{ "x", 0, 0, "x" },	// no digits: 0 stored, nothing consumed
	{ "-x", 0, 0, "x" },	// ... except the sign
	{ "", 0, 99, "" },	// nothing at all: nothing stored
};

KTEST_TABLE(cmdline, get_option, get_option_cases, c)
{
	char buf[16];
	strscpy(buf, c.text, sizeof(buf));
	char *pos = buf;
	int value = 99;

	EXPECT_EQ(get_option(&pos, &value), c.result);
	EXPECT_EQ(value, c.value);
	EXPECT_STREQ(pos, c.rest);
}

static const struct {
	const char *text;
	int nints;
	int count;
	int values[6];
	const char *rest;
} get_options_cases[] = {
	{ "1-3,5", 8, 4, { 1, 2, 3, 5 }, "" },
	{ "1-100", 4, 3, { 1, 2, 3 }, "100" },	// cut at the end of the array
	{ "1-3", 3, 2, { 1, 2 }, "3" },
	{ "7,8,9", 3, 2, { 7, 8 }, "9" },
	{ "4,-2,0x10", 8, 3, { 4, -2, 16 }, "" },
	{ "3-3,4", 8, 2, { 3, 4 }, "" },	// an empty range is its bound
	{ "5-2,9", 8, 0, {}, "2,9" },		// a falling range ends the list
	{ "1,2 3", 8, 2, { 1, 2 }, " 3" },	// no comma: the list ends
	{ "x", 8, 0, {}, "x" },
};

KTEST_TABLE(cmdline, get_options, get_options_cases, c)
{
	constexpr int GUARD = 0x5a5a5a5a;
	int ints[9];

	for (int &v : ints)
		v = GUARD;
	const char *rest = get_options(c.text, c.nints, ints);
	ASSERT_EQ(ints[0], c.count);
	for (int i = 0; i < c.count; i++)
		EXPECT_EQ(ints[i + 1], c.values[i]);
	for (int i = c.nints; i < 9; i++)
		EXPECT_EQ(ints[i], GUARD); // nothing past the array
	EXPECT_STREQ(rest, c.rest);

	// Counting mode sees the same values when they all fit.
	if (c.count < c.nints - 1) {
		int n = GUARD;
		get_options(c.text, 0, &n);
		EXPECT_EQ(n, c.count);
	}
}

KTEST(cmdline, get_options_counts_ranges_beyond_any_array)
{
	int n = 0;
	get_options("1-100,200", 0, &n);
	EXPECT_EQ(n, 101);
}

static const struct {
	const char *text;
	unsigned long long value;
	const char *rest;
} memparse_cases[] = {
	{ "512K", 524288, "" },
	{ "4G", 4294967296ULL, "" },
	{ "0x10M", 16777216, "" },
	{ "3", 3, "" },
	{ "1KB", 1024, "B" },
	{ "2t", 2ULL << 40, "" },
	{ "1p", 1ULL << 50, "" },
	{ "3e", 3ULL << 60, "" },
	{ "16E", 0, "" },	// wraps, as 64-bit shifts do
	{ "7x", 7, "x" },
};

KTEST_TABLE(cmdline, memparse, memparse_cases, c)
{
	char *end = nullptr;

	EXPECT_EQ(memparse(c.text, &end), c.value);
	EXPECT_STREQ(end, c.rest);
}

static const struct {
	const char *str, *option;
	bool found;
} option_str_cases[] = {
	{ "nosmt,force", "nosmt", true },
	{ "force,nosmt", "nosmt", true },
	{ "nosmtx", "nosmt", false },
	{ "nosm,t", "nosmt", false },
	{ "b,a,c", "a", true },
	{ "ab", "a", false },
	{ "a,,b", "", true },	// an empty option matches an empty word
	{ "a,b", "", false },
	{ "", "a", false },
};

KTEST_TABLE(cmdline, parse_option_str, option_str_cases, c)
{
	EXPECT_EQ(parse_option_str(c.str, c.option), c.found);
}

static const struct {
	const char *args;
	const char *param, *val; // val NULL: no '='
	const char *next;
} next_arg_cases[] = {
	{ "foo=\"bar baz\" qux", "foo", "bar baz", "qux" },
	{ "\"a b\"", "a b", nullptr, "" },
	{ "=x", "=x", nullptr, "" },		// an '=' in front splits nothing
	{ "=a=b", "=a", "b", "" },
	{ "a=b=c  d", "a", "b=c", "d" },
	{ "flag\tnext", "flag", nullptr, "next" },
	{ "x= y", "x", "", "y" },
	{ "x=\"", "x", "", "" },		// a lone quote is no value text
	{ "\"", "", nullptr, "" },
};

KTEST_TABLE(cmdline, next_arg, next_arg_cases, c)
{
	char buf[32];
	strscpy(buf, c.args, sizeof(buf));
	char *param = nullptr, *val = buf;

	char *next = next_arg(buf, &param, &val);
	EXPECT_STREQ(param, c.param);
	if (c.val)
		EXPECT_STREQ(val, c.val);
	else
		EXPECT_TRUE(val == nullptr);
	EXPECT_STREQ(next, c.next);
}

static const struct {
	const char *str;
	int argc;
	const char *words[3];
} argv_cases[] = {
	{ "  ls\t-l ", 2, { "ls", "-l" } },
	{ "one", 1, { "one" } },
	{ " \n ", 0, {} },
	{ "", 0, {} },
};

KTEST_TABLE(cmdline, argv_split, argv_cases, c)
{
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, c.str, &argc);

	ASSERT_TRUE(argv != nullptr);
	EXPECT_EQ(argc, c.argc);
	for (int i = 0; i < c.argc; i++)
		EXPECT_STREQ(argv[i], c.words[i]);
	EXPECT_TRUE(argv[c.argc] == nullptr);
	argv_free(argv);
}

KTEST(cmdline, parse_int_array_user_reads_a_user_list)
{
	el0_user_pages pages;
	// No terminator in user memory: the list ends at the page's last byte.
	static const char list[] = { '3', ',', '5', '-', '7', ',', '1', '0' };
	int *array = nullptr;

	ASSERT_EQ(parse_int_array_user(pages.put_bytes(list, sizeof(list)), sizeof(list), &array), 0);
	ASSERT_TRUE(array != nullptr);
	static const int expected[] = { 5, 3, 5, 6, 7, 10 };
	for (size_t i = 0; i < ARRAY_SIZE(expected); i++)
		EXPECT_EQ(array[i], expected[i]);
	kfree(array);
}

KTEST(cmdline, parse_int_array_user_errors)
{
	el0_user_pages pages;
	int *array = nullptr;

	EXPECT_EQ(parse_int_array_user(pages.put_bytes("x,1", 3), 3, &array), -ENOENT);
	// One byte past the mapped page: the copy faults.
	EXPECT_EQ(parse_int_array_user(pages.put_bytes("1,2", 3), 4, &array), -EFAULT);
	EXPECT_EQ(parse_int_array_user(reinterpret_cast<const char *>(0xffff000000001000UL), 2, &array),
		  -EFAULT);
	EXPECT_TRUE(array == nullptr);
}
