/*
 * Dynamic debug: the start-up options, queries over a table of hand-built
 * sites and over the built-in module "foo" (dynamic_debug_foo.cpp), the
 * control file's handlers, and the prefixes the printing routines write.
 */
#include "dynamic_debug_foo.h"
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <tovek/bottom_half.h>
#include <tovek/device.h>
#include <tovek/dynamic_debug.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/moduleparam.h>
#include <tovek/mutex.h>
#include <tovek/sched.h>
#include <tovek/seq_file.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

constexpr u32 A64_NOP = 0xd503201f;

bool is_branch(u32 insn)
{
	return (insn & 0xfc000000) == 0x14000000; // B imm26
}

/* Runs queries from a writable copy, as the control file would. */
int query(const char *text)
{
	char buf[512];
	strscpy(buf, text, sizeof(buf));
	return ddebug_exec_queries(buf, nullptr);
}

/* The letters of a site's flags, as the listing shows them. */
void describe(unsigned int flags, char *out)
{
	static const char letters[] = "pmflt";
	char *p = out;
	for (int i = 0; letters[i]; i++) {
		if (flags & (1U << i))
			*p++ = letters[i];
	}
	if (p == out)
		*p++ = '_';
	*p = '\0';
}

bool key_on(struct _ddebug *dp)
{
	return static_key_enabled(&dp->key.dd_key_true.key);
}

/* Whether the site was built printing (its key's declared value). */
bool built_on(const struct _ddebug *dp)
{
	return dp->key.dd_key_true.key.type & JUMP_TYPE_TRUE;
}

template <typename Fn> void for_each_builtin(Fn fn)
{
	for (struct _ddebug *dp = __start___verbose; dp < __stop___verbose; dp++)
		fn(dp);
}

int count_builtin(const char *modname)
{
	int n = 0;
	for_each_builtin([&](struct _ddebug *dp) { n += !strcmp(dp->modname, modname); });
	return n;
}

struct _ddebug *foo_site(const char *format)
{
	struct _ddebug *found = nullptr;
	for_each_builtin([&](struct _ddebug *dp) {
		if (!strcmp(dp->modname, "foo") && !strcmp(dp->format, format))
			found = dp;
	});
	return found;
}

/*
 * The instruction of every site that tests the descriptor's key: A64_NOP
 * while all are off, the branch while on; 0 when they disagree or none exists.
 */
u32 site_insn(struct _ddebug *dp)
{
	u32 insn = 0;
	for (struct jump_entry *e = __start___jump_table; e < __stop___jump_table; e++) {
		if (jump_entry_key(e) != &dp->key.dd_key_true.key)
			continue;
		u32 now = *reinterpret_cast<const u32 *>(jump_entry_code(e));
		if (insn && now != insn)
			return 0;
		insn = now;
	}
	return insn;
}

/*
 * The whole listing, driven through the iterator as the sequential-file
 * layer reads it, from position pos on; a buffer that overflows is tried
 * again twice as large. kfree the result.
 */
char *read_listing(loff_t pos = 0)
{
	for (size_t size = 16384; size <= (1UL << 20); size *= 2) {
		auto *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!buf)
			return nullptr;
		struct ddebug_iter iter = {};
		struct seq_file m = { buf, size, 0, 0, &ddebug_proc_seqops, &iter };
		loff_t at = pos;
		void *p = m.op->start(&m, &at);
		while (p) {
			m.op->show(&m, p);
			if (seq_has_overflowed(&m))
				break;
			p = m.op->next(&m, p, &at);
		}
		m.op->stop(&m, p);
		if (!seq_has_overflowed(&m)) {
			buf[m.count] = '\0';
			return buf;
		}
		kfree(buf);
	}
	return nullptr;
}

int count_lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

/* Whether text holds line (given without its newline) as a whole line. */
bool has_line(const char *text, const char *line)
{
	size_t n = strlen(line);
	for (const char *p = text; (p = strstr(p, line)); p++) {
		if ((p == text || p[-1] == '\n') && p[n] == '\n')
			return true;
	}
	return false;
}

int occurrences(const char *text, const char *what)
{
	int n = 0;
	for (const char *p = text; (p = strstr(p, what)); p++)
		n++;
	return n;
}

/*
 * Hand-built sites of the module "ddq", registered for a test's scope and
 * reset to no flags at both ends. Files and lines as the queries need them.
 */
struct _ddebug ddq_sites[] = {
	{ "ddq", "probe", "sub/drv.c", "probe %d\n", 5, 0, {} },
	{ "ddq", "probe", "sub/drv.c", "hello world\n", 10, 0, {} },
	{ "ddq", "probe_one", "sub/drv.c", "line one\nline two\t\"q\"\r", 15, 0, {} },
	{ "ddq", "remove", "sub/drv.c", "remove\n", 20, 0, {} },
	{ "ddq", "remove", "sub/drv.c", "late\n", 25, 0, {} },
	{ "ddq", "probe", "other/drv.c", "other %d\n", 15, 0, {} },
};

struct ddq_table {
	bool ok;
	ddq_table()
	{
		ok = ddebug_add_module(ddq_sites, ARRAY_SIZE(ddq_sites), "ddq") == 0;
		query("module ddq =_");
	}
	~ddq_table()
	{
		query("module ddq =_");
		ddebug_remove_module("ddq");
	}
	ddq_table(const ddq_table &) = delete;
	ddq_table &operator=(const ddq_table &) = delete;

	/* Every site's flags, space-separated in table order ("p _ pl ..."). */
	static const char *flags()
	{
		static char out[64];
		char *p = out;
		for (size_t i = 0; i < ARRAY_SIZE(ddq_sites); i++) {
			if (i)
				*p++ = ' ';
			describe(ddq_sites[i].flags, p);
			p += strlen(p);
		}
		return out;
	}

	/* Whether each site's key follows its 'p'. */
	static bool keys_follow_flags()
	{
		for (auto &dp : ddq_sites) {
			if (key_on(&dp) != !!(dp.flags & _DPRINTK_FLAGS_PRINT))
				return false;
		}
		return true;
	}
};

} // namespace

/* ---------------------------------------------------------- start-up */

/* These run first: the other cases change flags of built-in sites. */
KTEST(dynamic_debug, bare_dyndbg_on_the_command_line_enables_every_site)
{
	unsigned long long on;
	if (!ktest_param_ull("ktest.expect.dyndbg_all", &on))
		return ktest_skip(t, "boot without a bare dyndbg");
	int sites = 0, printing = 0;
	for_each_builtin([&](struct _ddebug *dp) {
		sites++;
		printing += (dp->flags & _DPRINTK_FLAGS_PRINT) && key_on(dp);
	});
	EXPECT_GE(sites, 1);
	EXPECT_EQ(printing, sites);
}

KTEST(dynamic_debug, module_dyndbg_on_the_command_line_applies_to_builtin_foo)
{
	unsigned long long on;
	if (!ktest_param_ull("ktest.expect.dyndbg_foo", &on))
		return ktest_skip(t, "boot without foo.dyndbg=+p");
	int foo = 0, foo_printing = 0, others_changed = 0;
	for_each_builtin([&](struct _ddebug *dp) {
		bool p = dp->flags & _DPRINTK_FLAGS_PRINT;
		if (!strcmp(dp->modname, "foo")) {
			foo++;
			foo_printing += p && key_on(dp);
		} else {
			others_changed += p != built_on(dp);
		}
	});
	EXPECT_EQ(foo, count_builtin("foo"));
	EXPECT_GE(foo, 2);
	EXPECT_EQ(foo_printing, foo);
	EXPECT_EQ(others_changed, 0);
}

/* Whatever the boot options did: a site runs exactly while it prints. */
KTEST(dynamic_debug, every_builtin_site_key_follows_its_print_flag)
{
	int sites = 0, mismatched = 0;
	for_each_builtin([&](struct _ddebug *dp) {
		sites++;
		mismatched += key_on(dp) != !!(dp->flags & _DPRINTK_FLAGS_PRINT);
	});
	EXPECT_GE(sites, 1);
	EXPECT_EQ(mismatched, 0);
}

/* Start-up registered every built-in site once: the listing has one line each. */
KTEST(dynamic_debug, start_up_registers_every_builtin_site_once)
{
	char *text = read_listing();
	ASSERT_TRUE(text != nullptr);
	EXPECT_EQ(count_lines(text), 1 + static_cast<int>(__stop___verbose - __start___verbose));
	// A built-in file's sites carry its base name as their module.
	EXPECT_GE(count_builtin("kobject"), 1);
	EXPECT_EQ(occurrences(text, "lib/kobject.cpp:"), occurrences(text, "[kobject]"));
	EXPECT_EQ(count_builtin("dynamic_debug_foo"), 0); // the file names itself foo
	kfree(text);
}

/* ---------------------------------------------------------- queries */

static const struct {
	const char *query;
	int ret;
	const char *flags; // of ddq_sites afterwards
	const char *message;
} query_cases[] = {
	{ "module ddq +p", 6, "p p p p p p", nullptr },
	{ "file sub/drv.c line 10-20 =pl", 3, "_ pl pl pl _ _", nullptr },
	// The last component matches too, so other/drv.c is in.
	{ "file drv.c line 10-20 =pl", 4, "_ pl pl pl _ pl", nullptr },
	{ "module ddq line 10- +p", 5, "_ p p p p p", nullptr },
	{ "module ddq line -20 +p", 5, "p p p p _ p", nullptr },
	{ "module ddq line 15 +p", 2, "_ _ p _ _ p", nullptr },
	{ "module ddq func probe* +p", 4, "p p p _ _ p", nullptr },
	{ "module ddq func probe +p", 3, "p p _ _ _ p", nullptr },
	{ "module d?q file */drv.c func rem* +mf", 2, "_ _ _ mf mf _", nullptr },
	// Quoting keeps the space; an octal escape stands for it too.
	{ "module ddq format \"hello world\" +p", 1, "_ p _ _ _ _", nullptr },
	{ "module ddq format 'hello world' +p", 1, "_ p _ _ _ _", nullptr },
	{ "module ddq format hello\\040world +p", 1, "_ p _ _ _ _", nullptr },
	{ "module ddq format one\\nline +t", 1, "_ _ t _ _ _", nullptr },
	{ "module ddq =p # a comment ends the query", 6, "p p p p p p", nullptr },
	{ "module nosuch +p", 0, "_ _ _ _ _ _", nullptr },
	{ "# only a comment", 0, "_ _ _ _ _ _", nullptr },
	// Refused queries change nothing.
	{ "module ddq line 20-10 +p", -EINVAL, "_ _ _ _ _ _",
	  "dynamic_debug:ddebug_parse_query: last-line:10 < 1st-line:20\n" },
	{ "a b c d e f g h i j", -EINVAL, "_ _ _ _ _ _",
	  "dynamic_debug:ddebug_tokenize: too many words, legal max <=9\n" },
	{ "module ddq p", -EINVAL, "_ _ _ _ _ _", "dynamic_debug:ddebug_parse_flags: bad flag-op p, at start of p\n" },
	{ "module ddq +px", -EINVAL, "_ _ _ _ _ _", "dynamic_debug:ddebug_parse_flags: unknown flag 'x' in \"x\"\n" },
	{ "module ddq func +p", -EINVAL, "_ _ _ _ _ _",
	  "dynamic_debug:ddebug_parse_query: expecting pairs of match-spec <value>\n" },
	{ "module ddq module x +p", -EINVAL, "_ _ _ _ _ _",
	  "dynamic_debug:check_set: match-spec:module val:ddq overridden by x\n" },
	{ "module ddq color red +p", -EINVAL, "_ _ _ _ _ _",
	  "dynamic_debug:ddebug_parse_query: unknown keyword \"color\"\n" },
	{ "module ddq line x +p", -EINVAL, "_ _ _ _ _ _", "dynamic_debug:parse_lineno: bad line-number: x\n" },
	{ "module ddq line 1 line 2 +p", -EINVAL, "_ _ _ _ _ _",
	  "dynamic_debug:ddebug_parse_query: match-spec: line used 2x\n" },
	{ "module 'ddq +p", -EINVAL, "_ _ _ _ _ _", "dynamic_debug:ddebug_tokenize: unclosed quote: ddq +p\n" },
	// One bad query does not stop the next; the result is the error.
	{ "module ddq line 20-10 +p; module ddq +m", -EINVAL, "m m m m m m",
	  "dynamic_debug:ddebug_exec_query: query parse failed\n" },
	{ "module ddq func probe +p\nmodule ddq func remove +l", 5, "p p _ l l p", nullptr },
};

KTEST_TABLE(dynamic_debug, queries_select_and_change_sites, query_cases, c)
{
	ddq_table tab;
	ASSERT_TRUE(tab.ok);
	ktest_capture_start();
	EXPECT_EQ(query(c.query), c.ret);
	ktest_capture_stop();
	EXPECT_STREQ(ddq_table::flags(), c.flags);
	EXPECT_TRUE(ddq_table::keys_follow_flags());
	if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

KTEST(dynamic_debug, refusals_name_the_failed_step)
{
	ddq_table tab;
	ASSERT_TRUE(tab.ok);
	ktest_capture_start();
	EXPECT_EQ(query("a b c d e f g h i j"), -EINVAL);
	EXPECT_EQ(query("module ddq p"), -EINVAL);
	EXPECT_EQ(query("module ddq line 20-10 +p"), -EINVAL);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("dynamic_debug:ddebug_exec_query: tokenize failed\n"), 1);
	EXPECT_EQ(ktest_capture_count("dynamic_debug:ddebug_exec_query: flags parse failed\n"), 1);
	EXPECT_EQ(ktest_capture_count("dynamic_debug:ddebug_exec_query: query parse failed\n"), 1);

	// A single query given nothing at all is refused; a text of them is not.
	char empty[] = "";
	EXPECT_EQ(ddebug_exec_query(empty, nullptr), -EINVAL);
	EXPECT_EQ(query(" ;\n; "), 0);
}

/* The parameter dynamic_debug.verbose, set for a scope as the command line would. */
struct scoped_verbose {
	const struct kernel_param *kp = nullptr;
	scoped_verbose()
	{
		for (const struct kernel_param *p = __start___param; p < __stop___param; p++) {
			if (!strcmp(p->name, "dynamic_debug.verbose"))
				kp = p;
		}
		if (kp)
			kp->ops->set("1", kp);
	}
	~scoped_verbose()
	{
		if (kp)
			kp->ops->set("0", kp);
	}
	scoped_verbose(const scoped_verbose &) = delete;
	scoped_verbose &operator=(const scoped_verbose &) = delete;
};

KTEST(dynamic_debug, verbose_reports_each_step_and_change)
{
	ddq_table tab;
	ASSERT_TRUE(tab.ok);
	ktest_capture_start();
	{
		scoped_verbose v;
		ASSERT_TRUE(v.kp != nullptr);
		EXPECT_EQ(query("module ddq line 5 +pl; module nosuch +p"), 1);
	}
	EXPECT_EQ(query("module ddq line 5 -p"), 1); // quiet again
	ktest_capture_stop();
	static const char *const lines[] = {
		"dynamic_debug:ddebug_exec_queries: query 0: \"module ddq line 5 +pl\"\n",
		"dynamic_debug:ddebug_tokenize: split into words: \"module\" \"ddq\" \"line\" \"5\" \"+pl\"\n",
		"dynamic_debug:ddebug_parse_flags: flags=0x9\n",
		"dynamic_debug:ddebug_parse_flags: *flagsp=0x9 *maskp=0xffffffff\n",
		"dynamic_debug:vpr_info_dq: parsed: func=\"\" file=\"\" module=\"ddq\" format=\"\" lineno=5-5\n",
		"dynamic_debug:ddebug_change: changed sub/drv.c:5 [ddq]probe =pl\n",
		"dynamic_debug:vpr_info_dq: applied: func=\"\" file=\"\" module=\"ddq\" format=\"\" lineno=5-5\n",
		"dynamic_debug:ddebug_change: no matches for query\n",
		"dynamic_debug:vpr_info_dq: no-match: func=\"\" file=\"\" module=\"nosuch\" format=\"\" lineno=0-0\n",
		"dynamic_debug:ddebug_exec_queries: processed 2 queries, with 1 matches, 0 errs\n",
	};
	for (const char *line : lines)
		EXPECT_EQ(ktest_capture_count(line), 1);
	EXPECT_EQ(ktest_capture_count("dynamic_debug:ddebug_parse_flags: op='+'\n"), 2);
	EXPECT_EQ(ktest_capture_count("changed sub/drv.c:5 [ddq]probe =l"), 0);
}

KTEST(dynamic_debug, module_query_enables_every_site_of_the_module)
{
	query("module foo =_");
	auto others_printing = [] {
		int n = 0;
		for_each_builtin([&](struct _ddebug *dp) {
			n += strcmp(dp->modname, "foo") && (dp->flags & _DPRINTK_FLAGS_PRINT);
		});
		return n;
	};
	int others = others_printing();
	int n = count_builtin("foo");
	EXPECT_GE(n, 2);
	EXPECT_EQ(query("module foo +p"), n);
	int printing = 0;
	for_each_builtin([&](struct _ddebug *dp) {
		if (!strcmp(dp->modname, "foo"))
			printing += (dp->flags & _DPRINTK_FLAGS_PRINT) && key_on(dp);
	});
	EXPECT_EQ(printing, n);
	EXPECT_EQ(others_printing(), others);

	ktest_capture_start();
	ddebug_foo_say(7);
	ddebug_foo_other();
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("foo says 7\n"), 1);
	EXPECT_EQ(ktest_capture_count("foo again\n"), 1);

	EXPECT_EQ(query("module foo func ddebug_foo_o* -p"), 1);
	EXPECT_FALSE(foo_site("foo again\n")->flags & _DPRINTK_FLAGS_PRINT);
	query("module foo =_");
}

/* The listing's line of a site of foo, or NULL; kfree *text after. */
static const char *foo_line(char **text, const char *function)
{
	*text = read_listing();
	if (!*text)
		return nullptr;
	char what[64];
	snprintf(what, sizeof(what), "[foo]%s =", function);
	return strstr(*text, what);
}

static bool listed_as(const char *function, const char *flags)
{
	char *text;
	const char *line = foo_line(&text, function);
	char want[80];
	snprintf(want, sizeof(want), "[foo]%s =%s \"", function, flags);
	bool ok = line && !strncmp(line, want, strlen(want));
	kfree(text);
	return ok;
}

KTEST(dynamic_debug, print_flag_patches_the_site_and_prefix_flags_keep_it_printing)
{
	struct _ddebug *dp = foo_site("foo says %d\n");
	ASSERT_TRUE(dp != nullptr);
	query("module foo =_");
	EXPECT_EQ(site_insn(dp), A64_NOP);
	ktest_capture_start();
	ddebug_foo_say(1);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("foo says 1"), 0);

	EXPECT_EQ(query("module foo func ddebug_foo_say +p"), 1);
	EXPECT_TRUE(is_branch(site_insn(dp)));
	EXPECT_TRUE(listed_as("ddebug_foo_say", "p"));
	ktest_capture_start();
	ddebug_foo_say(2);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("foo says 2\n"), 1);

	// A prefix letter leaves the key as it is.
	EXPECT_EQ(query("module foo func ddebug_foo_say +m"), 1);
	EXPECT_TRUE(listed_as("ddebug_foo_say", "pm"));
	EXPECT_TRUE(is_branch(site_insn(dp)));
	ktest_capture_start();
	ddebug_foo_say(3);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("foo: foo says 3\n"), 1);

	EXPECT_EQ(query("module foo func ddebug_foo_say -m"), 1);
	EXPECT_TRUE(listed_as("ddebug_foo_say", "p"));

	EXPECT_EQ(query("module foo func ddebug_foo_say =m"), 1);
	EXPECT_TRUE(listed_as("ddebug_foo_say", "m"));
	EXPECT_EQ(site_insn(dp), A64_NOP);
	EXPECT_FALSE(key_on(dp));
	ktest_capture_start();
	ddebug_foo_say(4);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("foo says 4"), 0);
	query("module foo =_");
}

KTEST(dynamic_debug, module_parameter_callback_runs_dyndbg_for_its_module)
{
	ddq_table tab;
	ASSERT_TRUE(tab.ok);
	static const struct {
		const char *param, *val;
		int ret;
		const char *flags;
	} cases[] = {
		{ "dyndbg", "+p", 0, "p p p p p p" },
		{ "dyndbg", nullptr, 0, "p p p p p p" }, // no value: +p
		{ "dyndbg", "func remove +l", 0, "_ _ _ l l _" },
		{ "dyndbg", "bogus", 0, "_ _ _ _ _ _" }, // a bad query does not stop a load
		{ "debug", "+p", -ENOENT, "_ _ _ _ _ _" },
	};
	for (const auto &c : cases) {
		query("module ddq =_");
		char param[16], val[32];
		strscpy(param, c.param, sizeof(param));
		if (c.val)
			strscpy(val, c.val, sizeof(val));
		EXPECT_EQ(ddebug_dyndbg_module_param_cb(param, c.val ? val : nullptr, "ddq"), c.ret);
		EXPECT_STREQ(ddq_table::flags(), c.flags);
	}
}

KTEST(dynamic_debug, tables_are_removed_by_name)
{
	static struct _ddebug sites[] = { { "ddr", "f", "ddr.c", "x\n", 1, 0, {} } };
	ASSERT_EQ(ddebug_add_module(sites, 1, "ddr"), 0);
	ASSERT_EQ(ddebug_add_module(sites, 1, "ddr"), 0);
	EXPECT_EQ(query("module ddr +p"), 2); // the same site in two tables
	EXPECT_EQ(query("module ddr -p"), 2);
	char name[] = "ddr"; // another copy of the name: compared as text
	EXPECT_EQ(ddebug_remove_module(name), 0);
	EXPECT_EQ(query("module ddr +p"), 0);
	EXPECT_EQ(ddebug_remove_module(name), -ENOENT);

	// A module without sites is listed as nothing and does not end the listing.
	ASSERT_EQ(ddebug_add_module(sites, 0, "dde"), 0);
	ASSERT_EQ(ddebug_add_module(sites, 1, "ddr"), 0);
	char *text = read_listing();
	ASSERT_TRUE(text != nullptr);
	EXPECT_EQ(occurrences(text, "[dde]"), 0);
	EXPECT_EQ(occurrences(text, "ddr.c:1 [ddr]f =_ \"x\\012\"\n"), 1);
	kfree(text);
	EXPECT_EQ(ddebug_remove_module("dde"), 0);
	EXPECT_EQ(ddebug_remove_module("ddr"), 0);
}

/* ---------------------------------------------------------- the control file */

KTEST(dynamic_debug, control_write_takes_queries_from_user_memory)
{
	ddq_table tab;
	ASSERT_TRUE(tab.ok);
	el0_user_pages pages;
	loff_t pos = 100;

	EXPECT_EQ(ddebug_proc_write(nullptr, el0_user_pages::user(EL0_DATA_VA), 0, &pos), 0);
	ktest_capture_start();
	EXPECT_EQ(ddebug_proc_write(nullptr, el0_user_pages::user(EL0_DATA_VA), 4096, &pos), -E2BIG);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("dynamic_debug:ddebug_proc_write: expected <4096 bytes into control\n"), 1);
	EXPECT_EQ(pos, 100);

	// The longest write there is: the query and white space up to 4,095 bytes.
	memset(el0_user_pages::kernel_view(EL0_DATA_VA), ' ', 4095);
	memcpy(el0_user_pages::kernel_view(EL0_DATA_VA), "module ddq +p", 13);
	EXPECT_EQ(ddebug_proc_write(nullptr, el0_user_pages::user(EL0_DATA_VA), 4095, &pos), 4095);
	EXPECT_EQ(pos, 100 + 4095);
	EXPECT_STREQ(ddq_table::flags(), "p p p p p p");

	const char *bad = el0_user_pages::put("module ddq line 2-1 =_");
	EXPECT_EQ(ddebug_proc_write(nullptr, bad, strlen("module ddq line 2-1 =_"), &pos), -EINVAL);
	EXPECT_EQ(pos, 100 + 4095);
	// The end of the data page: one more byte is not mapped.
	const char *last = el0_user_pages::put("module ddq -p");
	EXPECT_EQ(ddebug_proc_write(nullptr, last, 14, &pos), -EFAULT);
	EXPECT_STREQ(ddq_table::flags(), "p p p p p p");
	// Kernel memory is not user memory.
	EXPECT_EQ(ddebug_proc_write(nullptr, "module ddq -p", 13, &pos), -EFAULT);
	EXPECT_STREQ(ddq_table::flags(), "p p p p p p");
}

KTEST(dynamic_debug, listing_shows_header_flags_and_escaped_formats)
{
	ddq_table tab;
	ASSERT_TRUE(tab.ok);
	EXPECT_EQ(query("module ddq line 5 +pmflt"), 1);
	char *text = read_listing();
	ASSERT_TRUE(text != nullptr);
	EXPECT_EQ(strncmp(text, "# filename:lineno [module]function flags format\n", 48), 0);
	EXPECT_EQ(occurrences(text, "\nsub/drv.c:5 [ddq]probe =pmflt \"probe %d\\012\"\n"), 1);
	EXPECT_EQ(occurrences(text, "\nsub/drv.c:15 [ddq]probe_one =_ \"line one\\012line two\\011\\042q\\042\\015\"\n"), 1);
	// Registration order: the test's table comes after every built-in one.
	const char *ddq = strstr(text, "[ddq]");
	const char *builtin = strstr(text, "[kobject]");
	EXPECT_TRUE(ddq && builtin && builtin < ddq);
	EXPECT_EQ(count_lines(ddq), static_cast<int>(ARRAY_SIZE(ddq_sites)));

	// Reading again from a position gives the rest: position n is site n.
	int lines = count_lines(text);
	char *rest = read_listing(lines - 2);
	ASSERT_TRUE(rest != nullptr);
	EXPECT_EQ(count_lines(rest), 2);
	EXPECT_TRUE(strstr(text, rest) != nullptr);
	kfree(rest);
	rest = read_listing(lines);
	ASSERT_TRUE(rest != nullptr);
	EXPECT_STREQ(rest, "");
	kfree(rest);
	kfree(text);
}

/* ---------------------------------------------------------- printing */

static char long_name[] = "a_module_name_that_is_much_longer_than_any_prefix_buffer_can_hold_";

static const struct {
	const char *modname;
	unsigned int flags;
	const char *line;
} prefix_cases[] = {
	{ "foo", _DPRINTK_FLAGS_PRINT, "hello 7" },
	{ "foo", 0x0f, "foo:bar:42 hello 7" },
	{ "foo", _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_MODNAME, "foo: hello 7" },
	{ "foo", _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_FUNCNAME, "bar: hello 7" },
	{ "foo", _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_LINENO, "42 hello 7" },
	// The prefix is cut to 63 characters.
	{ long_name, 0x0f, "a_module_name_that_is_much_longer_than_any_prefix_buffer_can_hohello 7" },
};

KTEST_TABLE(dynamic_debug, prefix_follows_the_flags, prefix_cases, c)
{
	struct _ddebug d = { c.modname, "bar", "foo.c", "hello %d\n", 42, c.flags, {} };
	ktest_capture_start();
	__dynamic_pr_debug(&d, "hello %d\n", 7);
	EXPECT_TRUE(has_line(ktest_capture_stop(), c.line));
}

KTEST(dynamic_debug, thread_prefix_is_the_pid_or_intr)
{
	struct _ddebug d = { "foo", "bar", "foo.c", "tid\n", 1,
			     _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_TID, {} };
	char want[32];
	snprintf(want, sizeof(want), "[%d] tid\n", current->pid);
	ktest_capture_start();
	__dynamic_pr_debug(&d, "tid\n");
	local_bh_disable();
	__dynamic_pr_debug(&d, "tid\n");
	local_bh_enable();
	d.flags |= _DPRINTK_FLAGS_INCL_LINENO;
	__dynamic_pr_debug(&d, "tid\n");
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count(want), 1);
	EXPECT_EQ(ktest_capture_count("<intr> tid\n"), 1);
	snprintf(want, sizeof(want), "[%d] 1 tid\n", current->pid);
	EXPECT_EQ(ktest_capture_count(want), 1);
}

KTEST(dynamic_debug, device_messages_name_driver_and_device)
{
	static const struct device_driver drv = { "pl011", nullptr };
	struct device dev = {};
	dev.init_name = "uart0";
	dev.driver = &drv;
	struct _ddebug d = { "foo", "bar", "foo.c", "up %d\n", 3,
			     _DPRINTK_FLAGS_PRINT | _DPRINTK_FLAGS_INCL_MODNAME, {} };
	ktest_capture_start();
	__dynamic_dev_dbg(&d, &dev, "up %d\n", 1);
	__dynamic_dev_dbg(&d, nullptr, "up %d\n", 2);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("foo: pl011 uart0: up 1\n"), 1);
	EXPECT_EQ(ktest_capture_count("(NULL device *): up 2\n"), 1);
}
