/*
 * Kernel parameters: parse_args over whole lines, name matching, the
 * value types with their readers, strings, arrays and the built-in table.
 */
#include <tovek/bug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/moduleparam.h>
#include <tovek/string.h>
#include <asm/memory.h>

/* A getter writes into one page, as a sysfs read gives it. */
static char get_buf[PAGE_SIZE];

/* ------------------------------------------------ words and matching */

/* The words parse_args hands to its unknown callback. */
struct seen_words {
	int n;
	char param[4][16];
	char val[4][16]; // "<none>" for a word without a value
};

static int record_word(char *param, char *val, const char *doing, void *arg)
{
	auto *w = static_cast<seen_words *>(arg);
	if (w->n < 4) {
		strscpy(w->param[w->n], param, sizeof(w->param[0]));
		strscpy(w->val[w->n], val ? val : "<none>", sizeof(w->val[0]));
	}
	w->n++;
	return 0;
}

static const struct {
	const char *line;
	int n;
	const char *words[4][2];
} split_cases[] = {
	{ "foo=\"a b\" bar", 2, { { "foo", "a b" }, { "bar", "<none>" } } },
	{ "\"foo=a b\"", 1, { { "foo", "a b" } } },
	{ "  lead \t trail  ", 2, { { "lead", "<none>" }, { "trail", "<none>" } } },
	{ "", 0, {} },
};

KTEST_TABLE(params, words_reach_the_callback_unquoted, split_cases, c)
{
	char line[64];
	seen_words w = {};
	strscpy(line, c.line, sizeof(line));

	EXPECT_TRUE(parse_args("ktest", line, nullptr, 0, -1, -1, &w, record_word) == nullptr);
	ASSERT_EQ(w.n, c.n);
	for (int i = 0; i < c.n; i++) {
		EXPECT_STREQ(w.param[i], c.words[i][0]);
		EXPECT_STREQ(w.val[i], c.words[i][1]);
	}
}

KTEST(params, double_dash_returns_the_rest_unparsed)
{
	char line[] = "a -- b=1 c";
	seen_words w = {};

	char *rest = parse_args("ktest", line, nullptr, 0, -1, -1, &w, record_word);
	EXPECT_STREQ(rest, "b=1 c");
	EXPECT_EQ(w.n, 1);

	// "--" with a value is an ordinary word.
	char valued[] = "--=x y";
	w = {};
	EXPECT_TRUE(parse_args("ktest", valued, nullptr, 0, -1, -1, &w, record_word) == nullptr);
	EXPECT_EQ(w.n, 2);
}

KTEST(params, dash_and_underscore_compare_equal)
{
	EXPECT_TRUE(parameq("initcall-debug", "initcall_debug"));
	EXPECT_TRUE(parameq("a_b", "a-b"));
	EXPECT_FALSE(parameq("initcall_debu", "initcall_debug"));
	EXPECT_FALSE(parameq("initcall_debugs", "initcall_debug"));
	EXPECT_TRUE(parameqn("log-buf-len=1M", "log_buf_len=", 12));
	EXPECT_FALSE(parameqn("log.buf", "log_buf", 7));
}

/* --------------------------------------------- parse_args and errors */

static bool flag;
static int number;
static int late_number = 7;
static unsigned int unsafe_value;

static const struct kernel_param test_params[] = {
	{ "my_flag", nullptr, &param_ops_bool, 0, -1, 0, { &flag } },
	{ "my_int", nullptr, &param_ops_int, 0, -1, 0, { &number } },
	{ "late_int", nullptr, &param_ops_int, 0, 3, 0, { &late_number } },
	{ "unsafe", nullptr, &param_ops_uint, 0, -1, KERNEL_PARAM_FL_UNSAFE, { &unsafe_value } },
};

static const struct {
	const char *line;
	long err;		// 0: parse_args returns NULL
	bool flag;
	int number;
	int late_number;
	const char *message;	// printed, or NULL for nothing
} parse_cases[] = {
	{ "my-flag", 0, true, 0, 7, nullptr },
	{ "my_flag=n my_int=0x10", 0, false, 16, 7, nullptr },
	{ "my_int", -EINVAL, false, 0, 7, "ktest: `' invalid for parameter `my_int'\n" },
	{ "my_int=12x", -EINVAL, false, 0, 7, "ktest: `12x' invalid for parameter `my_int'\n" },
	{ "nosuch=1", -ENOENT, false, 0, 7, "ktest: Unknown parameter `nosuch'\n" },
	// Level 3 is not this pass's: skipped without a word.
	{ "late_int=1", 0, false, 0, 7, nullptr },
	// An error does not stop the words after it; the last error is returned.
	{ "nosuch my_int=5 my_int", -EINVAL, false, 5, 7, "Unknown parameter `nosuch'" },
};

KTEST_TABLE(params, parse_args_sets_and_reports, parse_cases, c)
{
	char line[64];
	strscpy(line, c.line, sizeof(line));
	flag = false;
	number = 0;
	late_number = 7;

	ktest_capture_start();
	char *ret = parse_args("ktest", line, test_params, ARRAY_SIZE(test_params), -1, -1,
			       nullptr, nullptr);
	const char *out = ktest_capture_stop();

	EXPECT_EQ(PTR_ERR(ret), c.err);
	EXPECT_EQ(flag, c.flag);
	EXPECT_EQ(number, c.number);
	EXPECT_EQ(late_number, c.late_number);
	if (c.message)
		EXPECT_TRUE(strstr(out, c.message) != nullptr);
	else
		EXPECT_EQ(ktest_capture_len(), 0UL);
}

KTEST(params, level_inside_the_range_is_set)
{
	char line[] = "late_int=9";
	late_number = 7;
	EXPECT_TRUE(parse_args("level 3", line, test_params, ARRAY_SIZE(test_params), 3, 3,
			       nullptr, nullptr) == nullptr);
	EXPECT_EQ(late_number, 9);
}

KTEST(params, unsafe_parameter_taints_the_kernel)
{
	unsigned long saved_taint = tainted_mask;
	char line[] = "unsafe=3";

	tainted_mask &= ~(1UL << TAINT_USER);
	ktest_capture_start();
	parse_args("ktest", line, test_params, ARRAY_SIZE(test_params), -1, -1, nullptr, nullptr);
	ktest_capture_stop();
	EXPECT_EQ(unsafe_value, 3U);
	EXPECT_EQ(ktest_capture_count("Setting dangerous option unsafe - tainting kernel\n"), 1);
	EXPECT_TRUE(test_taint(TAINT_USER));
	tainted_mask = saved_taint;
}

/* ---------------------------------------------------- value types */

static const struct {
	const struct kernel_param_ops *ops;
	const char *val;	// NULL: the name alone
	int err;
	const char *shown;	// what get prints afterwards
} type_cases[] = {
	{ &param_ops_byte, "255", 0, "255\n" },
	{ &param_ops_byte, "256", -ERANGE, "0\n" },
	{ &param_ops_short, "-32768", 0, "-32768\n" },
	{ &param_ops_ushort, "0x10", 0, "16\n" },
	{ &param_ops_int, "010", 0, "8\n" },		// a leading 0 is octal
	{ &param_ops_int, "-12\n", 0, "-12\n" },		// one trailing newline is fine
	{ &param_ops_int, "2147483648", -ERANGE, "0\n" },
	{ &param_ops_uint, "-1", -EINVAL, "0\n" },
	{ &param_ops_long, "-9223372036854775808", 0, "-9223372036854775808\n" },
	{ &param_ops_ulong, "18446744073709551615", 0, "18446744073709551615\n" },
	{ &param_ops_ullong, "0x8000000000000000", 0, "9223372036854775808\n" },
	{ &param_ops_hexint, "255", 0, "0x0000ff\n" },
	{ &param_ops_bool, nullptr, 0, "Y\n" },
	{ &param_ops_bool, "n", 0, "N\n" },
	{ &param_ops_bool, "maybe", -EINVAL, "N\n" },
	// Stored inverted, shown in the sense it was given.
	{ &param_ops_invbool, "1", 0, "Y\n" },
	{ &param_ops_invbool, "off", 0, "N\n" },
	{ &param_ops_bint, "y", 0, "1\n" },
};

KTEST_TABLE(params, value_types_set_and_show, type_cases, c)
{
	alignas(8) unsigned char value[8] = {};
	struct kernel_param kp = { "t", nullptr, c.ops, 0, -1, 0, { value } };

	EXPECT_EQ(c.ops->set(c.val, &kp), c.err);
	int len = c.ops->get(get_buf, &kp);
	EXPECT_STREQ(get_buf, c.shown);
	EXPECT_EQ(len, static_cast<int>(strlen(c.shown)));
}

KTEST(params, value_types_without_value)
{
	// Only these may be given by their name alone.
	EXPECT_TRUE(param_ops_bool.flags & KERNEL_PARAM_OPS_FL_NOARG);
	EXPECT_TRUE(param_ops_bool_enable_only.flags & KERNEL_PARAM_OPS_FL_NOARG);
	EXPECT_TRUE(param_ops_bint.flags & KERNEL_PARAM_OPS_FL_NOARG);
	EXPECT_FALSE(param_ops_invbool.flags & KERNEL_PARAM_OPS_FL_NOARG);
	EXPECT_FALSE(param_ops_int.flags & KERNEL_PARAM_OPS_FL_NOARG);
	EXPECT_FALSE(param_ops_charp.flags & KERNEL_PARAM_OPS_FL_NOARG);
}

KTEST(params, enable_only_bool_cannot_be_switched_off)
{
	bool on = false;
	struct kernel_param kp = { "t", nullptr, &param_ops_bool_enable_only, 0, -1, 0, { &on } };

	EXPECT_EQ(param_ops_bool_enable_only.set("0", &kp), 0);
	EXPECT_FALSE(on);
	EXPECT_EQ(param_ops_bool_enable_only.set(nullptr, &kp), 0);
	EXPECT_TRUE(on);
	EXPECT_EQ(param_ops_bool_enable_only.set("0", &kp), -EROFS);
	EXPECT_TRUE(on);
	EXPECT_EQ(param_ops_bool_enable_only.set("bad", &kp), -EINVAL);
	EXPECT_TRUE(on);
}

static const struct {
	const char *val;
	int err;
	unsigned int result;
} minmax_cases[] = {
	{ "1", 0, 1 }, { "10", 0, 10 }, { "0", -EINVAL, 5 }, { "11", -EINVAL, 5 },
	{ nullptr, -EINVAL, 5 }, { "x", -EINVAL, 5 },
};

KTEST_TABLE(params, uint_minmax_keeps_the_range, minmax_cases, c)
{
	unsigned int v = 5;
	struct kernel_param kp = { "t", nullptr, &param_ops_uint, 0, -1, 0, { &v } };

	EXPECT_EQ(param_set_uint_minmax(c.val, &kp, 1, 10), c.err);
	EXPECT_EQ(v, c.result);
}

/* -------------------------------------------------------- strings */

KTEST(params, charp_takes_up_to_1024_characters)
{
	static char line[1100];
	const char *p = nullptr;
	struct kernel_param kp = { "s", nullptr, &param_ops_charp, 0, -1, 0, { &p } };

	memset(line, 'x', 1024);
	line[1024] = '\0';
	EXPECT_EQ(param_ops_charp.set(line, &kp), 0);
	/* After boot the parameter owns a copy: the text it came from may go. */
	ASSERT_TRUE(p != nullptr);
	EXPECT_TRUE(p != line);
	EXPECT_EQ(strcmp(p, line), 0);

	const char *before = p;
	line[1024] = 'x';
	line[1025] = '\0';
	ktest_capture_start();
	EXPECT_EQ(param_ops_charp.set(line, &kp), -ENOSPC);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("s: string parameter too long\n"), 1);
	EXPECT_TRUE(p == before);
	param_free_charp(&p);
}

KTEST(params, charp_too_long_is_reported_by_parse_args)
{
	static char line[1200];
	const char *p = nullptr;
	const struct kernel_param kp[] = { { "s", nullptr, &param_ops_charp, 0, -1, 0, { &p } } };

	strcpy(line, "s=");
	memset(line + 2, 'y', 1025);
	line[1027] = '\0';
	ktest_capture_start();
	char *ret = parse_args("ktest", line, kp, 1, -1, -1, nullptr, nullptr);
	ktest_capture_stop();
	EXPECT_EQ(PTR_ERR(ret), -ENOSPC);
	EXPECT_TRUE(p == nullptr);
	// The line is longer than a record holds: only its start is checked.
	EXPECT_EQ(ktest_capture_count("ktest: `yyyy"), 1);
	EXPECT_EQ(ktest_capture_count("s: string parameter too long\n"), 1);
}

KTEST(params, copystring_must_fit_with_its_terminator)
{
	char buf[4] = "old";
	const struct kparam_string kps = { sizeof(buf), buf };
	struct kernel_param kp = { "s", nullptr, &param_ops_string, 0, -1, 0, { .str = &kps } };

	EXPECT_EQ(param_ops_string.set("abc", &kp), 0);
	EXPECT_STREQ(buf, "abc");
	ktest_capture_start();
	EXPECT_EQ(param_ops_string.set("abcd", &kp), -ENOSPC);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("s: string doesn't fit in 3 chars.\n"), 1);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(param_ops_string.get(get_buf, &kp), 4);
	EXPECT_STREQ(get_buf, "abc\n");
}

/* --------------------------------------------------------- arrays */

/* An array's elements are read under the parameter lock, as a sysfs read would. */
static const char *show_array(const struct kernel_param *kp)
{
	kernel_param_lock(nullptr);
	param_array_ops.get(get_buf, kp);
	kernel_param_unlock(nullptr);
	return get_buf;
}

static int elems[3];
static unsigned int nelems;
static const struct kparam_array elems_arr = { 3, sizeof(int), &nelems, &param_ops_int, elems };
static const struct kernel_param array_params[] = {
	{ "arr", nullptr, &param_array_ops, 0, -1, 0, { .arr = &elems_arr } },
};

static const struct {
	const char *line;
	long err;
	unsigned int num;
	int elems[3];
	const char *message;
	const char *shown;
} array_cases[] = {
	{ "arr=1,2,3", 0, 3, { 1, 2, 3 }, nullptr, "1,2,3\n" },
	{ "arr=-4", 0, 1, { -4, 0, 0 }, nullptr, "-4\n" },
	{ "arr=1,2,3,4", -EINVAL, 3, { 1, 2, 3 }, "arr: can only take 3 arguments\n", "1,2,3\n" },
	// A bad element stops there; the ones before it stay.
	{ "arr=5,x,6", -EINVAL, 1, { 5, 0, 0 }, "invalid for parameter `arr'", "5\n" },
	{ "arr=1,", -EINVAL, 1, { 1, 0, 0 }, "invalid for parameter `arr'", "1\n" },
};

KTEST_TABLE(params, array_fills_at_most_max_elements, array_cases, c)
{
	char line[32];
	strscpy(line, c.line, sizeof(line));
	memset(elems, 0, sizeof(elems));
	nelems = 99;

	ktest_capture_start();
	char *ret = parse_args("ktest", line, array_params, 1, -1, -1, nullptr, nullptr);
	const char *out = ktest_capture_stop();

	EXPECT_EQ(PTR_ERR(ret), c.err);
	EXPECT_EQ(nelems, c.num);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(elems[i], c.elems[i]);
	if (c.message)
		EXPECT_TRUE(strstr(out, c.message) != nullptr);

	EXPECT_STREQ(show_array(&array_params[0]), c.shown);
}

KTEST(params, array_without_count_shows_every_element)
{
	static bool bits[2];
	static const struct kparam_array arr = { 2, sizeof(bool), nullptr, &param_ops_bool, bits };
	const struct kernel_param kp[] = {
		{ "bits", nullptr, &param_array_ops, 0, -1, 0, { .arr = &arr } },
	};
	char line[] = "bits=1";

	bits[0] = bits[1] = false;
	EXPECT_TRUE(parse_args("ktest", line, kp, 1, -1, -1, nullptr, nullptr) == nullptr);
	EXPECT_STREQ(show_array(&kp[0]), "Y,N\n");
}

/* What destroy_params gave back, in order. */
static void *freed[4];
static int nfreed;

static void note_free(void *arg)
{
	if (nfreed < 4)
		freed[nfreed] = arg;
	nfreed++;
}

static const struct kernel_param_ops counted_int_ops = { 0, param_set_int, param_get_int, note_free };

KTEST(params, destroy_params_frees_values_and_counted_elements)
{
	static int own, plain, items[3];
	static unsigned int nitems = 2;
	static const struct kparam_array items_arr = { 3, sizeof(int), &nitems, &counted_int_ops, items };
	const struct kernel_param kp[] = {
		{ "own", nullptr, &counted_int_ops, 0, -1, 0, { &own } },
		{ "plain", nullptr, &param_ops_int, 0, -1, 0, { &plain } },
		{ "items", nullptr, &param_array_ops, 0, -1, 0, { .arr = &items_arr } },
	};

	nfreed = 0;
	destroy_params(kp, ARRAY_SIZE(kp));
	// A type without free is passed over; an array frees only its counted elements.
	ASSERT_EQ(nfreed, 3);
	EXPECT_TRUE(freed[0] == &own);
	EXPECT_TRUE(freed[1] == &items[0]);
	EXPECT_TRUE(freed[2] == &items[1]);
}

/* ------------------------------------------------ the built-in table */

#define MODULE_PARAM_PREFIX "params_test."
static int answer;
module_param(answer, int, 0444);
static char motto[16];
module_param_string(motto, motto, sizeof(motto), 0444);

static const struct kernel_param *find_builtin(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

KTEST(params, builtin_table_holds_declared_parameters)
{
	const struct kernel_param *kp = find_builtin("params_test.answer");
	ASSERT_TRUE(kp != nullptr);
	EXPECT_TRUE(kp->ops == &param_ops_int);
	EXPECT_TRUE(kp->arg == &answer);
	EXPECT_EQ(kp->perm, 0444);
	EXPECT_EQ(kp->level, -1);

	kp = find_builtin("panic");
	ASSERT_TRUE(kp != nullptr);
	EXPECT_TRUE(kp->arg == &panic_timeout);

	char line[] = "params_test.answer=42 params-test.motto=\"hi there\"";
	EXPECT_TRUE(parse_args("ktest", line, __start___param,
			       static_cast<unsigned int>(__stop___param - __start___param), -1, -1,
			       nullptr, nullptr) == nullptr);
	EXPECT_EQ(answer, 42);
	EXPECT_STREQ(motto, "hi there");
}

/*
 * A parameter of initcall level 3 ("arch"): set from the command line
 * after the level-2 initcalls and before the level-3 ones.
 */
static int level3_value = -1;
__level_param_cb(level3, &param_ops_int, &level3_value, 0444, 3);
static int level3_at_postcore = -2, level3_at_arch = -2;

static int __init level3_snapshot_postcore(void)
{
	level3_at_postcore = level3_value;
	return 0;
}
postcore_initcall(level3_snapshot_postcore);

static int __init level3_snapshot_arch(void)
{
	level3_at_arch = level3_value;
	return 0;
}
arch_initcall(level3_snapshot_arch);

KTEST(params, level_parameter_is_set_just_before_its_level)
{
	unsigned long long v;

	if (!ktest_param_ull("params_test.level3", &v)) {
		ktest_skip(t, "no params_test.level3= on this command line");
		return;
	}
	EXPECT_EQ(level3_at_postcore, -1);
	EXPECT_EQ(level3_at_arch, static_cast<int>(v));
	EXPECT_EQ(level3_value, static_cast<int>(v));
}
