/*
 * Dynamic debug: the tables of debug-message descriptors, the query
 * language that changes their flags, the control file's handlers and the
 * start-up options "dyndbg", "<module>.dyndbg" and "ddebug_query".
 */
#define pr_fmt(fmt) KBUILD_MODNAME ":%s: " fmt, __func__

#include <tovek/bug.h>
#include <tovek/ctype.h>
#include <tovek/device.h>
#include <tovek/dynamic_debug.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kstrtox.h>
#include <tovek/list.h>
#include <tovek/moduleparam.h>
#include <tovek/mutex.h>
#include <tovek/parser.h>
#include <tovek/pid.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/seq_file.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/string_helpers.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "dynamic_debug."

/* One module's descriptors, or one run of built-in ones with the same module name. */
struct ddebug_table {
	struct list_head link;
	const char *mod_name;
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};

struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	unsigned int first_lineno, last_lineno; // 0: no bound
};

extern "C" {
DEFINE_MUTEX(ddebug_lock);
}

static struct list_head ddebug_tables __guarded_by(ddebug_lock) = LIST_HEAD_INIT(ddebug_tables);
/* The built-in tables are in: the control file may appear (with debugfs). */
static int ddebug_init_success;
static int verbose;
module_param(verbose, int, 0644);

#define DDEBUG_STRING_SIZE 1024
static char ddebug_setup_string[DDEBUG_STRING_SIZE] __initdata;

/* A control-file write must fit in one page with its terminator. */
#define USER_BUF_PAGE 4096

/* The information messages a nonzero dynamic_debug.verbose asks for. */
#define vpr_info(fmt, ...)                          \
	do {                                        \
		if (verbose)                        \
			pr_info(fmt, ##__VA_ARGS__); \
	} while (0)

/* ----------------------------------------------------------- flags */

static constexpr struct {
	unsigned int flag;
	char opt_char;
} opt_array[] = {
	{ _DPRINTK_FLAGS_PRINT, 'p' },
	{ _DPRINTK_FLAGS_INCL_MODNAME, 'm' },
	{ _DPRINTK_FLAGS_INCL_FUNCNAME, 'f' },
	{ _DPRINTK_FLAGS_INCL_LINENO, 'l' },
	{ _DPRINTK_FLAGS_INCL_TID, 't' },
	{ _DPRINTK_FLAGS_NONE, '_' },
};

struct flagsbuf {
	char buf[ARRAY_SIZE(opt_array) + 1];
};

/* The letters of the set flags in table order, or "_" for none. */
static const char *ddebug_describe_flags(unsigned int flags, struct flagsbuf *fb)
{
	char *p = fb->buf;

	for (const auto &o : opt_array) {
		if (flags & o.flag)
			*p++ = o.opt_char;
	}
	if (p == fb->buf)
		*p++ = '_';
	*p = '\0';
	return fb->buf;
}

/* ----------------------------------------------------------- queries */

static const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

static void vpr_info_dq(const struct ddebug_query *query, const char *msg)
{
	if (!verbose)
		return;
	const char *fmt = query->format ? query->format : "";
	int fmtlen = static_cast<int>(strlen(fmt));

	// A format ends in a newline more often than not; it would split the line.
	if (fmtlen && fmt[fmtlen - 1] == '\n')
		fmtlen--;
	pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u\n", msg,
		query->function ? query->function : "", query->filename ? query->filename : "",
		query->module ? query->module : "", fmtlen, fmt, query->first_lineno,
		query->last_lineno);
}

/* Applies flags and mask to every site the query selects: the count selected. */
static int ddebug_change(const struct ddebug_query *query, unsigned int flags, unsigned int mask)
	__must_not_hold(ddebug_lock)
{
	struct ddebug_table *dt;
	struct flagsbuf fbuf;
	int nfound = 0;

	mutex_lock(&ddebug_lock);
	list_for_each_entry(dt, &ddebug_tables, link) {
		if (query->module && !match_wildcard(query->module, dt->mod_name))
			continue;
		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			struct _ddebug *dp = &dt->ddebugs[i];

			if (query->filename && !match_wildcard(query->filename, dp->filename) &&
			    !match_wildcard(query->filename, kbasename(dp->filename)))
				continue;
			if (query->function && !match_wildcard(query->function, dp->function))
				continue;
			if (query->format && !strstr(dp->format, query->format))
				continue;
			if (query->first_lineno && dp->lineno < query->first_lineno)
				continue;
			if (query->last_lineno && dp->lineno > query->last_lineno)
				continue;

			nfound++;
			unsigned int newflags = (dp->flags & mask) | flags;
			if (newflags == dp->flags)
				continue;
			// The key and 'p' change together, so the site runs exactly while it prints.
			if (newflags & _DPRINTK_FLAGS_PRINT) {
				if (!(dp->flags & _DPRINTK_FLAGS_PRINT))
					static_branch_enable(&dp->key.dd_key_true);
			} else if (dp->flags & _DPRINTK_FLAGS_PRINT) {
				static_branch_disable(&dp->key.dd_key_true);
			}
			dp->flags = newflags & 0xff;
			vpr_info("changed %s:%d [%s]%s =%s\n", dp->filename, dp->lineno, dt->mod_name,
				 dp->function, ddebug_describe_flags(dp->flags, &fbuf));
		}
	}
	mutex_unlock(&ddebug_lock);

	if (!nfound && verbose)
		pr_info("no matches for query\n");
	return nfound;
}

/*
 * Splits buf in place into at most maxwords words: white space separates,
 * a quote runs to its match (no escapes), '#' starting a word ends the
 * text. The count of words, or -EINVAL.
 */
static int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		char *end;

		buf = skip_spaces(buf);
		if (!*buf || *buf == '#')
			break;
		if (*buf == '"' || *buf == '\'') {
			int quote = *buf++;
			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}

		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}

	if (verbose) {
		pr_info("split into words:");
		for (int i = 0; i < nwords; i++)
			pr_cont(" \"%s\"", words[i]);
		pr_cont("\n");
	}
	return nwords;
}

/* A decimal line number; an empty one is no bound (0). */
static int parse_lineno(const char *str, unsigned int *val)
{
	if (*str == '\0') {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

static int check_set(const char **dest, char *src, const char *name)
{
	int rc = 0;

	if (*dest) {
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, src);
		rc = -EINVAL;
	}
	*dest = src;
	return rc;
}

/* The keyword and value pairs before the flags. */
static int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query,
			      const char *modname)
{
	bool have_lines = false;

	if (nwords % 2 != 0) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}
	for (int i = 0; i < nwords; i += 2) {
		char *keyword = words[i];
		char *arg = words[i + 1];
		int rc;

		if (!strcmp(keyword, "func")) {
			rc = check_set(&query->function, arg, "func");
		} else if (!strcmp(keyword, "file")) {
			rc = check_set(&query->filename, arg, "file");
		} else if (!strcmp(keyword, "module")) {
			rc = check_set(&query->module, arg, "module");
		} else if (!strcmp(keyword, "format")) {
			// So that a newline or an octal-escaped space can be searched for.
			string_unescape_inplace(arg, UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_SPECIAL);
			rc = check_set(&query->format, arg, "format");
		} else if (!strcmp(keyword, "line")) {
			// Tracked apart from the bounds: "line 0" sets none of them.
			if (have_lines) {
				pr_err("match-spec: line used 2x\n");
				return -EINVAL;
			}
			have_lines = true;
			// N, N-M, N- or -M; an upper bound of 0 is none.
			char *last = strchr(arg, '-');
			if (last)
				*last++ = '\0';
			if (parse_lineno(arg, &query->first_lineno) < 0)
				return -EINVAL;
			if (!last) {
				query->last_lineno = query->first_lineno;
				continue;
			}
			if (parse_lineno(last, &query->last_lineno) < 0)
				return -EINVAL;
			if (query->last_lineno == 0)
				query->last_lineno = ~0U;
			if (query->last_lineno < query->first_lineno) {
				pr_err("last-line:%u < 1st-line:%u\n", query->last_lineno,
				       query->first_lineno);
				return -EINVAL;
			}
			rc = 0;
		} else {
			pr_err("unknown keyword \"%s\"\n", keyword);
			return -EINVAL;
		}
		if (rc)
			return rc;
	}
	if (!query->module && modname)
		query->module = modname;

	vpr_info_dq(query, "parsed");
	return 0;
}

/* An operation, then letters: the flags to or in and the mask to and with. */
static int ddebug_parse_flags(const char *str, unsigned int *flagsp, unsigned int *maskp)
{
	char op = *str;

	if (op != '+' && op != '-' && op != '=') {
		pr_err("bad flag-op %c, at start of %s\n", op, str);
		return -EINVAL;
	}
	vpr_info("op='%c'\n", op);

	unsigned int flags = 0;
	for (str++; *str; str++) {
		bool known = false;
		for (const auto &o : opt_array) {
			if (*str == o.opt_char) {
				flags |= o.flag;
				known = true;
				break;
			}
		}
		if (!known) {
			pr_err("unknown flag '%c' in \"%s\"\n", *str, str);
			return -EINVAL;
		}
	}
	vpr_info("flags=0x%x\n", flags);

	switch (op) {
	case '=':
		*maskp = 0;
		break;
	case '+':
		*maskp = ~0U;
		break;
	default:
		*maskp = ~flags;
		flags = 0;
		break;
	}
	*flagsp = flags;
	vpr_info("*flagsp=0x%x *maskp=0x%x\n", *flagsp, *maskp);
	return 0;
}

#define MAXWORDS 9

extern "C" int ddebug_exec_query(char *query_string, const char *modname)
{
	struct ddebug_query query = {};
	unsigned int flags = 0, mask = 0;
	char *words[MAXWORDS];

	int nwords = ddebug_tokenize(query_string, words, MAXWORDS);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_flags(words[nwords - 1], &flags, &mask)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}

	int nfound = ddebug_change(&query, flags, mask);
	vpr_info_dq(&query, nfound ? "applied" : "no-match");
	return nfound;
}

extern "C" int ddebug_exec_queries(char *query, const char *modname)
{
	int i = 0, errs = 0, exitcode = 0, nfound = 0;
	char *split;

	for (; query; query = split) {
		split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';
		query = skip_spaces(query);
		if (!*query || *query == '#')
			continue;

		vpr_info("query %d: \"%s\"\n", i, query);
		int rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
	}
	vpr_info("processed %d queries, with %d matches, %d errs\n", i, nfound, errs);
	return exitcode ? exitcode : nfound;
}

/* ----------------------------------------------------------- printing */

#define PREFIX_SIZE 64

static size_t remaining(int pos)
{
	return pos < PREFIX_SIZE ? static_cast<size_t>(PREFIX_SIZE - pos) : 0;
}

/* Where the next piece goes: past the end it gets no room and is only counted. */
static char *at(char *buf, int pos)
{
	return pos < PREFIX_SIZE ? buf + pos : buf;
}

static char *__dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	unsigned int flags = desc->flags;
	int pos = 0;

	if (flags & _DPRINTK_FLAGS_INCL_TID) {
		if (in_interrupt())
			pos += snprintf(at(buf, pos), remaining(pos), "<intr> ");
		else
			pos += snprintf(at(buf, pos), remaining(pos), "[%d] ", task_pid_vnr(current));
	}
	int pos_after_tid = pos;
	if (flags & _DPRINTK_FLAGS_INCL_MODNAME)
		pos += snprintf(at(buf, pos), remaining(pos), "%s:", desc->modname);
	if (flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		pos += snprintf(at(buf, pos), remaining(pos), "%s:", desc->function);
	// The line closes the chain: "foo:bar:42 ", not "foo:bar:42: ".
	if (flags & _DPRINTK_FLAGS_INCL_LINENO)
		pos += snprintf(at(buf, pos), remaining(pos), "%d", static_cast<int>(desc->lineno));
	if (pos - pos_after_tid)
		pos += snprintf(at(buf, pos), remaining(pos), " ");
	if (pos >= PREFIX_SIZE)
		buf[PREFIX_SIZE - 1] = '\0';
	return buf;
}

static char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	if (desc->flags & _DPRINTK_FLAGS_INCL_ANY)
		return __dynamic_emit_prefix(desc, buf);
	buf[0] = '\0';
	return buf;
}

extern "C" void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	char buf[PREFIX_SIZE];

	BUG_ON(!descriptor);
	BUG_ON(!fmt);

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	printk(KERN_DEBUG "%s%pV", dynamic_emit_prefix(descriptor, buf), &vaf);
	va_end(args);
}

/* PENDING(driver-core): the bus and class names when the device has no driver. */
static const char *dev_driver_string(const struct device *dev)
{
	return dev->driver && dev->driver->name ? dev->driver->name : "";
}

extern "C" void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev,
				  const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	BUG_ON(!descriptor);
	BUG_ON(!fmt);

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (!dev) {
		printk(KERN_DEBUG "(NULL device *): %pV", &vaf);
	} else {
		char buf[PREFIX_SIZE];
		// PENDING(driver-core): dev_printk_emit, which also files the
		// device's subsystem and name with the record.
		printk(KERN_DEBUG "%s%s %s: %pV", dynamic_emit_prefix(descriptor, buf),
		       dev_driver_string(dev), dev_name(dev), &vaf);
	}
	va_end(args);
}

/* ----------------------------------------------------------- parameters */

/* "dyndbg" and "<module>.dyndbg": always 0 once it is ours, whatever the queries did. */
static int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char plus_p[] = "+p";
	char *sep = strchr(param, '.');

	if (sep) {
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return on_err;
	// A bad query never stops a module from loading.
	ddebug_exec_queries(val ? val : plus_p, modname);
	return 0;
}

static int __init ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg)
{
	vpr_info("%s=\"%s\"\n", param, val);
	return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

extern "C" int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname)
{
	vpr_info("module: %s %s=\"%s\"\n", modname, param, val);
	return ddebug_dyndbg_param_cb(param, val, modname, -ENOENT);
}

/* Only taken off the line here, so that the first program does not get it; applied at start-up. */
static int __init dyndbg_setup(char *str)
{
	return 1;
}
__setup("dyndbg=", dyndbg_setup);

static int __init ddebug_setup_query(char *str)
{
	if (strlen(str) >= DDEBUG_STRING_SIZE) {
		pr_warn("ddebug boot param string too large\n");
		return 1;
	}
	strscpy(ddebug_setup_string, str, DDEBUG_STRING_SIZE);
	return 1;
}
__setup("ddebug_query=", ddebug_setup_query);

/* ----------------------------------------------------------- tables */

extern "C" int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name)
{
	auto *dt = static_cast<struct ddebug_table *>(kzalloc(sizeof(struct ddebug_table), GFP_KERNEL));

	if (!dt) {
		pr_err("error adding module: %s\n", name);
		return -ENOMEM;
	}
	dt->mod_name = name;
	dt->num_ddebugs = n;
	dt->ddebugs = tab;

	mutex_lock(&ddebug_lock);
	list_add_tail(&dt->link, &ddebug_tables);
	mutex_unlock(&ddebug_lock);
	return 0;
}

static void ddebug_table_free(struct ddebug_table *dt) __must_hold(ddebug_lock)
{
	list_del_init(&dt->link);
	kfree(dt);
}

extern "C" int ddebug_remove_module(const char *mod_name)
{
	struct ddebug_table *dt, *nextdt;
	int ret = -ENOENT;

	mutex_lock(&ddebug_lock);
	list_for_each_entry_safe(dt, nextdt, &ddebug_tables, link) {
		if (!strcmp(dt->mod_name, mod_name)) {
			ddebug_table_free(dt);
			ret = 0;
		}
	}
	mutex_unlock(&ddebug_lock);
	return ret;
}

/* ----------------------------------------------------------- the control file */

extern "C" ssize_t ddebug_proc_write(struct file *file, const char *ubuf, size_t len, loff_t *offp)
{
	if (len == 0)
		return 0;
	if (len > USER_BUF_PAGE - 1) {
		pr_warn("expected <%d bytes into control\n", USER_BUF_PAGE);
		return -E2BIG;
	}
	char *tmpbuf = static_cast<char *>(memdup_user_nul(ubuf, len));
	if (IS_ERR(tmpbuf))
		return PTR_ERR(tmpbuf);
	vpr_info("read %d bytes from userspace\n", static_cast<int>(len));

	int ret = ddebug_exec_queries(tmpbuf, nullptr);
	kfree(tmpbuf);
	if (ret < 0)
		return ret;
	*offp += static_cast<loff_t>(len);
	return static_cast<ssize_t>(len);
}

/* The first site of the first table from dt on that has any. */
static struct _ddebug *ddebug_iter_from(struct ddebug_iter *iter, struct list_head *pos)
	__must_hold(ddebug_lock)
{
	for (; pos != &ddebug_tables; pos = pos->next) {
		auto *dt = list_entry(pos, struct ddebug_table, link);
		if (dt->num_ddebugs) {
			iter->table = dt;
			iter->idx = 0;
			return &dt->ddebugs[0];
		}
	}
	iter->table = nullptr;
	iter->idx = 0;
	return nullptr;
}

static struct _ddebug *ddebug_iter_first(struct ddebug_iter *iter) __must_hold(ddebug_lock)
{
	return ddebug_iter_from(iter, ddebug_tables.next);
}

static struct _ddebug *ddebug_iter_next(struct ddebug_iter *iter) __must_hold(ddebug_lock)
{
	if (!iter->table)
		return nullptr;
	if (++iter->idx < iter->table->num_ddebugs)
		return &iter->table->ddebugs[iter->idx];
	return ddebug_iter_from(iter, iter->table->link.next);
}

extern "C" void *ddebug_proc_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = static_cast<struct ddebug_iter *>(m->private_);

	vpr_info("called m=%p *pos=%lld\n", m, static_cast<long long>(*pos));
	mutex_lock(&ddebug_lock);
	if (!*pos)
		return SEQ_START_TOKEN;
	if (*pos < 0)
		return nullptr;

	struct _ddebug *dp = ddebug_iter_first(iter);
	for (loff_t n = *pos; dp && --n > 0;)
		dp = ddebug_iter_next(iter);
	return dp;
}

extern "C" void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos)
{
	auto *iter = static_cast<struct ddebug_iter *>(m->private_);
	struct _ddebug *dp;

	vpr_info("called m=%p p=%p *pos=%lld\n", m, p, static_cast<long long>(*pos));
	if (p == SEQ_START_TOKEN)
		dp = ddebug_iter_first(iter);
	else
		dp = ddebug_iter_next(iter);
	++*pos;
	return dp;
}

extern "C" int ddebug_proc_show(struct seq_file *m, void *p)
{
	auto *iter = static_cast<struct ddebug_iter *>(m->private_);
	auto *dp = static_cast<struct _ddebug *>(p);
	struct flagsbuf flags;

	vpr_info("called m=%p p=%p\n", m, p);
	if (p == SEQ_START_TOKEN) {
		seq_puts(m, "# filename:lineno [module]function flags format\n");
		return 0;
	}
	seq_printf(m, "%s:%u [%s]%s =%s \"", dp->filename, static_cast<unsigned int>(dp->lineno),
		   iter->table->mod_name, dp->function, ddebug_describe_flags(dp->flags, &flags));
	seq_escape(m, dp->format, "\t\r\n\"");
	seq_puts(m, "\"\n");
	return 0;
}

extern "C" void ddebug_proc_stop(struct seq_file *m, void *p)
{
	vpr_info("called m=%p p=%p\n", m, p);
	mutex_unlock(&ddebug_lock);
}

extern "C" {
const struct seq_operations ddebug_proc_seqops = {
	.start = ddebug_proc_start,
	.stop = ddebug_proc_stop,
	.next = ddebug_proc_next,
	.show = ddebug_proc_show,
};
}

/* ----------------------------------------------------------- start-up */

static int __init dynamic_debug_init(void)
{
	struct _ddebug *iter, *iter_start;
	const char *modname;
	int n = 0, entries = 0, modct = 0, verbose_bytes = 0;

	if (+__start___verbose == +__stop___verbose) {
		pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}

	// The link keeps each object's descriptors together, so a run of one name is one table.
	iter_start = __start___verbose;
	modname = iter_start->modname;
	for (iter = __start___verbose; iter < __stop___verbose; iter++) {
		entries++;
		verbose_bytes += static_cast<int>(strlen(iter->modname) + strlen(iter->function) +
						  strlen(iter->filename) + strlen(iter->format));
		if (strcmp(modname, iter->modname)) {
			if (ddebug_add_module(iter_start, static_cast<unsigned int>(n), modname))
				goto out_err;
			modct++;
			n = 0;
			modname = iter->modname;
			iter_start = iter;
		}
		n++;
	}
	if (ddebug_add_module(iter_start, static_cast<unsigned int>(n), modname))
		goto out_err;
	modct++;

	ddebug_init_success = 1;
	vpr_info("%d modules, %d entries and %d bytes in ddebug tables, %d bytes in (readonly) verbose section\n",
		 modct, entries, static_cast<int>(modct * sizeof(struct ddebug_table)),
		 verbose_bytes + static_cast<int>(reinterpret_cast<char *>(__stop___verbose) -
						  reinterpret_cast<char *>(__start___verbose)));

	if (ddebug_setup_string[0] != '\0') {
		pr_warn("ddebug_query param name is deprecated, change it to dyndbg\n");
		int ret = ddebug_exec_queries(ddebug_setup_string, nullptr);
		if (ret < 0)
			pr_warn("Invalid ddebug boot param %s\n", ddebug_setup_string);
		else
			pr_info("%d changes by ddebug_query\n", ret);
	}

	// Every "dyndbg" and "<module>.dyndbg" now that the tables exist; a word
	// for a module that is not built in matches nothing.
	{
		char *cmdline = kstrdup(saved_command_line, GFP_KERNEL);
		if (cmdline) {
			parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, nullptr,
				   ddebug_dyndbg_boot_param_cb);
			kfree(cmdline);
		}
	}
	return 0;

out_err:
	{
		struct ddebug_table *dt, *next;
		mutex_lock(&ddebug_lock);
		list_for_each_entry_safe(dt, next, &ddebug_tables, link)
			ddebug_table_free(dt);
		mutex_unlock(&ddebug_lock);
	}
	return 0;
}
early_initcall(dynamic_debug_init);
