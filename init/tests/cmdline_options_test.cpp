/*
 * What the command line's words become: early options, classic set-up
 * options, environment strings and arguments of the first program, and
 * the start-up options themselves.
 */
#include "../../lib/tests/dynamic_debug_fixture.h"
#include "../../mm/tests/memblock_fixture.h"
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>
#include "../internal.h"

/*
 * A fresh set of first-program vectors for one case: the boot's own, and
 * the start-up options a case may set, are put back when the case ends.
 */
struct fresh_init_vectors {
	const char *argv[MAX_INIT_ARGS + 2];
	const char *envp[MAX_INIT_ENVS + 2];
	const char *later, *param;
	char *exec, *rdexec;
	int reset, thresh;
	bool rodata;

	fresh_init_vectors()
	{
		memcpy(argv, argv_init, sizeof(argv));
		memcpy(envp, envp_init, sizeof(envp));
		later = panic_later;
		param = panic_param;
		exec = execute_command;
		rdexec = ramdisk_execute_command;
		reset = reset_devices;
		thresh = watchdog_thresh;
		rodata = rodata_enabled;
		memset(argv_init, 0, sizeof(argv_init));
		memset(envp_init, 0, sizeof(envp_init));
		argv_init[0] = "init";
		envp_init[0] = "HOME=/";
		envp_init[1] = "TERM=tovek";
		panic_later = panic_param = nullptr;
	}
	~fresh_init_vectors()
	{
		memcpy(argv_init, argv, sizeof(argv));
		memcpy(envp_init, envp, sizeof(envp));
		panic_later = later;
		panic_param = param;
		execute_command = exec;
		ramdisk_execute_command = rdexec;
		reset_devices = reset;
		watchdog_thresh = thresh;
		rodata_enabled = rodata;
	}
};

static int count_slots(const char *const *v)
{
	int n = 0;
	while (v[n])
		n++;
	return n;
}

/* ---------------------------------------- arguments and environment */

static const struct {
	const char *line;
	const char *argv[4];	// after "init"
	const char *envp[4];	// after the two presets
} vector_cases[] = {
	{ "foo=bar bare", { "bare" }, { "foo=bar" } },
	// A later word of one name replaces the earlier string.
	{ "foo=1 x=2 foo=3", {}, { "foo=3", "x=2" } },
	{ "foo=\"a b\"", {}, { "foo=a b" } },
	{ "\"foo=a b\"", {}, { "foo=a b" } },
	{ "foo=\"a b\" foo=\"c d\"", {}, { "foo=c d" } },
	{ "foo=\"a b\" foo=c", {}, { "foo=c" } },
	// A component that is not built in: dropped.
	{ "nosuch.opt=1 nosuch.flag", {}, {} },
	// Early options were taken by the early pass.
	{ "quiet loglevel=3 debug", {}, {} },
	{ "a init=/sbin/x b", { "b" }, {} },
	{ "a rdinit=/x", {}, {} },
	// After "--" every word is an argument, even one that looks like an option.
	{ "a -- init=/y b=c quiet", { "a", "init=/y", "b=c", "quiet" }, {} },
	{ "reset_devices watchdog_thresh=5 rodata=", {}, {} },
	// A character missing: no option of that name.
	{ "initcal_blacklist=f", {}, { "initcal_blacklist=f" } },
};

KTEST_TABLE(cmdline_options, words_become_arguments_and_environment, vector_cases, c)
{
	fresh_init_vectors fresh;
	char line[80];
	strscpy(line, c.line, sizeof(line));

	parse_boot_options(line);

	int nargs = 0, nenvs = 0;
	for (; nargs < 4 && c.argv[nargs]; nargs++)
		EXPECT_STREQ(argv_init[1 + nargs], c.argv[nargs]);
	for (; nenvs < 4 && c.envp[nenvs]; nenvs++)
		EXPECT_STREQ(envp_init[2 + nenvs], c.envp[nenvs]);
	EXPECT_EQ(count_slots(argv_init), 1 + nargs);
	EXPECT_EQ(count_slots(envp_init), 2 + nenvs);
	EXPECT_STREQ(envp_init[0], "HOME=/");
	EXPECT_TRUE(panic_later == nullptr);
}

KTEST(cmdline_options, start_up_options_set_their_variables)
{
	fresh_init_vectors fresh;
	char line[] = "reset_devices watchdog_thresh=5 rodata=off init=/bin/a rdinit=/bin/b HOME=/root";

	reset_devices = 0;
	rodata_enabled = true;
	parse_boot_options(line);
	EXPECT_EQ(reset_devices, 1);
	EXPECT_EQ(watchdog_thresh, 5);
	EXPECT_FALSE(rodata_enabled);
	EXPECT_STREQ(execute_command, "/bin/a");
	EXPECT_STREQ(ramdisk_execute_command, "/bin/b");
	// A preset is replaced, not repeated.
	EXPECT_STREQ(envp_init[0], "HOME=/root");
	for (int i = 1; envp_init[i]; i++)
		EXPECT_TRUE(strncmp(envp_init[i], "HOME=", 5) != 0);
}

/* Appends fmt's word for each number from..to ("w%d " gives "w1 w2 ..."); returns buf. */
static char *numbered_words(char *buf, size_t size, const char *fmt, int from, int to)
{
	size_t len = strlen(buf);
	for (int i = from; i <= to; i++)
		len += scnprintf(buf + len, size - len, fmt, i);
	return buf;
}

static const struct {
	const char *prefix;	// before the numbered words
	const char *fmt;
	int words;
	const char *overflow;	// the word that no longer fit
	const char *last;	// the word in slot 32
} argv_overflow_cases[] = {
	{ "", "w%d ", 34, "w33", "w32" },
	// After "--" the same limit holds.
	{ "-- ", "a%d=1 ", 33, "a33=1", "a32=1" },
};

KTEST_TABLE(cmdline_options, argument_33_is_deferred_as_too_many, argv_overflow_cases, c)
{
	fresh_init_vectors fresh;
	static char line[512];

	strscpy(line, c.prefix, sizeof(line));
	parse_boot_options(numbered_words(line, sizeof(line), c.fmt, 1, c.words));
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, c.overflow);
	EXPECT_STREQ(argv_init[32], c.last);
	EXPECT_TRUE(argv_init[33] == nullptr);
}

KTEST(cmdline_options, environment_overflow_and_words_after_it)
{
	fresh_init_vectors fresh;
	static char line[512];

	// 31 fit beside the two presets; the 32nd overflows; later words are dropped.
	line[0] = '\0';
	numbered_words(line, sizeof(line), "e%d=x ", 1, 32);
	parse_boot_options(numbered_words(line, sizeof(line), "late%d ", 1, 1));
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(panic_param, "e32=x");
	EXPECT_STREQ(envp_init[32], "e31=x");
	EXPECT_TRUE(envp_init[33] == nullptr);
	EXPECT_TRUE(argv_init[1] == nullptr);
}

KTEST(cmdline_options, init_clears_every_earlier_argument)
{
	fresh_init_vectors fresh;
	static char line[768];

	// A word left in slot 32 would come back behind the new arguments.
	line[0] = '\0';
	numbered_words(line, sizeof(line), "old%d ", 1, 32);
	strcat(line, "init=/bin/x ");
	parse_boot_options(numbered_words(line, sizeof(line), "new%d ", 1, 31));
	EXPECT_TRUE(panic_later == nullptr);
	EXPECT_STREQ(argv_init[1], "new1");
	EXPECT_STREQ(argv_init[31], "new31");
	EXPECT_TRUE(argv_init[32] == nullptr);
}

KTEST(cmdline_options, blacklist_matches_with_dashes)
{
	fresh_init_vectors fresh;
	// The entries come from boot memory: lend it some.
	scoped_memblock boot_memory(PAGE_SIZE);
	ASSERT_TRUE(boot_memory.ok());
	struct list_head saved = blacklisted_initcalls;
	bool was_empty = list_empty(&blacklisted_initcalls);
	char line[] = "initcall-blacklist=fn_a,,fn_b";

	scoped_ddebug dd("file init/main.cpp func initcall_blacklist");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	parse_boot_options(line);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("blacklisting initcall fn_a\n"), 1);
	EXPECT_EQ(ktest_capture_count("blacklisting initcall \n"), 1);
	// Pieces in reverse order, the empty one between the commas too.
	const char *expect[] = { "fn_b", "", "fn_a" };
	struct list_head *pos = blacklisted_initcalls.next;
	for (const char *name : expect) {
		ASSERT_TRUE(pos != &blacklisted_initcalls);
		EXPECT_STREQ(list_entry(pos, struct blacklist_entry, next)->buf, name);
		pos = pos->next;
	}
	// Not consumed: the first program sees it as well.
	EXPECT_STREQ(envp_init[2], "initcall-blacklist=fn_a,,fn_b");

	// The boot's own list is put back before the lent memory goes.
	if (was_empty) {
		INIT_LIST_HEAD(&blacklisted_initcalls);
	} else {
		blacklisted_initcalls = saved;
		saved.next->prev = &blacklisted_initcalls;
	}
}

/* ---------------------------------------------------- early options */

static const struct {
	const char *line;
	int level;
	const char *complaint;
} loglevel_cases[] = {
	{ "quiet loglevel=7", 7, nullptr },
	{ "loglevel=7 quiet", 4, nullptr },
	{ "debug", 10, nullptr },
	{ "loglevel", 6, "Malformed early option 'loglevel'\n" },
	{ "loglevel=x", 6, "Malformed early option 'loglevel'\n" },
};

KTEST_TABLE(cmdline_options, early_loglevel_options, loglevel_cases, c)
{
	int saved = console_loglevel;
	char line[32];
	strscpy(line, c.line, sizeof(line));

	console_loglevel = 6;
	ktest_capture_start();
	parse_early_options(line);
	ktest_capture_stop();
	int level = console_loglevel;
	console_loglevel = saved;

	EXPECT_EQ(level, c.level);
	if (c.complaint)
		EXPECT_EQ(ktest_capture_count(c.complaint), 1);
}

/* A set-up table of the test's own: the kernel's real handlers stay out. */
static char calls[64];

static int note_call(const char *who, char *val, int ret)
{
	size_t len = strlen(calls);
	scnprintf(calls + len, sizeof(calls) - len, "%s(%s) ", who, val ? val : "-");
	return ret;
}
static int fake_earlycon(char *val) { return note_call("earlycon", val, 0); }
static int fake_console(char *val) { return note_call("console", val, 1); }
static int fake_early_foo(char *val) { return note_call("early_foo", val, 0); }
static int fake_early_foo2(char *val) { return note_call("early_foo2", val, -EINVAL); }
static int fake_late_foo(char *val) { return note_call("late_foo", val, 0); }
static int fake_keep(char *val) { return note_call("keep", val, 1); }

static const struct obs_kernel_param fake_table[] = {
	{ "earlycon", fake_earlycon, 1 },
	{ "console=", fake_console, 0 },
	{ "foo", fake_early_foo, 1 },
	{ "foo", fake_early_foo2, 1 },
	{ "foo", fake_late_foo, 0 },
	{ "old=", nullptr, 0 },
	{ "keep", fake_keep, 0 },
};

static const struct {
	const char *param;
	const char *val;
	const char *calls;
	int complaints;
} early_cases[] = {
	// "console" is offered to the early console; the regular one waits.
	{ "console", "ttyAMA0", "earlycon(ttyAMA0) ", 0 },
	// Every early entry of the name runs; each failure is reported.
	{ "foo", "1", "early_foo(1) early_foo2(1) ", 1 },
	{ "keep", nullptr, "", 0 },
};

KTEST_TABLE(cmdline_options, early_pass_walks_the_whole_table, early_cases, c)
{
	char param[16], val[16];
	strscpy(param, c.param, sizeof(param));
	if (c.val)
		strscpy(val, c.val, sizeof(val));
	calls[0] = '\0';

	ktest_capture_start();
	early_options_apply(fake_table, fake_table + ARRAY_SIZE(fake_table), param,
			    c.val ? val : nullptr);
	ktest_capture_stop();
	EXPECT_STREQ(calls, c.calls);
	EXPECT_EQ(ktest_capture_count("Malformed early option"), c.complaints);
}

static const struct {
	const char *word;
	bool consumed;
	const char *calls;
	const char *message;
} classic_cases[] = {
	// In the main pass the regular console option gets the word.
	{ "console=ttyAMA0", true, "console(ttyAMA0) ", nullptr },
	// An early name taken already; the late entry of that name still runs.
	{ "foo", true, "late_foo() ", nullptr },
	{ "foo=2", true, "late_foo(=2) ", nullptr },
	// Longer than the early name: only the late prefix entry matches.
	{ "foox", false, "late_foo(x) ", nullptr },
	{ "old=1", true, "", "Parameter old= is obsolete, ignored\n" },
	{ "keep-going", true, "keep(-going) ", nullptr },
	{ "nothing", false, "", nullptr },
};

KTEST_TABLE(cmdline_options, classic_options_on_the_main_pass, classic_cases, c)
{
	char word[32];
	strscpy(word, c.word, sizeof(word));
	calls[0] = '\0';

	ktest_capture_start();
	bool consumed = obsolete_checksetup_in(fake_table, fake_table + ARRAY_SIZE(fake_table), word);
	ktest_capture_stop();
	EXPECT_EQ(consumed, c.consumed);
	EXPECT_STREQ(calls, c.calls);
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

/* ------------------------------------------------- this boot's passes */

KTEST(cmdline_options, boot_line_went_through_both_passes)
{
	char buf[16];
	unsigned long long level;

	// The runner always asks for an immediate restart: a core parameter.
	if (ktest_param("panic", buf, sizeof(buf)) && !strcmp(buf, "-1"))
		EXPECT_EQ(panic_timeout, -1);
	else
		ktest_skip(t, "no panic=-1 on this command line");
	// An early option, applied during setup_arch.
	if (ktest_param_ull("loglevel", &level))
		EXPECT_EQ(console_loglevel, static_cast<int>(level));
	// ktest.* words name no built-in component: neither argument nor environment.
	for (int i = 0; argv_init[i]; i++)
		EXPECT_TRUE(strncmp(argv_init[i], "ktest.", 6) != 0);
	for (int i = 0; envp_init[i]; i++)
		EXPECT_TRUE(strncmp(envp_init[i], "ktest.", 6) != 0);
	EXPECT_STREQ(argv_init[0], "init");
}
