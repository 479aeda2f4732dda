/*
 * Dynamic debug: every debug message (pr_debug) is built with a
 * descriptor, a _ddebug record in the section "__verbose", that says
 * where it is and which flags it has; a query switches messages on and
 * off at run time, singly or by module, file, function, line range or
 * format text, and picks the prefix they print.
 *
 * A site costs one instruction while off: the descriptor's static key
 * gates it, and a query that sets or clears 'p' patches the site. The
 * printing routines take no lock: they read the flags and strings in
 * place, and a change racing with a message may or may not be seen by it.
 *
 * PENDING(debugfs): the "control" file in "dynamic_debug" (ddebug_proc_fops,
 * ddebug_proc_open with its private sequential file, and the file-system
 * initcall dynamic_debug_init_debugfs); its handlers below work already.
 * PENDING(net): netdev_dbg and the RDMA-device form (__dynamic_netdev_dbg,
 * __dynamic_ibdev_dbg), with network and RDMA devices.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/jump_label.h>
#include <tovek/types.h>
#include <stdarg.h>

struct device;
struct file;
struct mutex;
struct seq_file;

/* Flag bits; printed and parsed as the letters p m f l t, '_' for none. */
#define _DPRINTK_FLAGS_NONE 0
#define _DPRINTK_FLAGS_PRINT (1 << 0)	      // p: print the message
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1)  // m: prefix the module name
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2) // f: prefix the function name
#define _DPRINTK_FLAGS_INCL_LINENO (1 << 3)   // l: prefix the line number
#define _DPRINTK_FLAGS_INCL_TID (1 << 4)      // t: prefix the thread id
#define _DPRINTK_FLAGS_INCL_ANY                                                  \
	(_DPRINTK_FLAGS_INCL_MODNAME | _DPRINTK_FLAGS_INCL_FUNCNAME |            \
	 _DPRINTK_FLAGS_INCL_LINENO | _DPRINTK_FLAGS_INCL_TID)

/* A file built with DEBUG defined starts with its messages on. */
#ifdef DEBUG
#define _DPRINTK_FLAGS_DEFAULT _DPRINTK_FLAGS_PRINT
#else
#define _DPRINTK_FLAGS_DEFAULT 0
#endif

struct _ddebug {
	const char *modname;  // the file's would-be module
	const char *function;
	const char *filename; // as recorded at build time
	const char *format;
	unsigned int lineno : 18;
	unsigned int flags : 8;
	/* On exactly while flags has 'p'; the true form for sites built on. */
	union {
		struct static_key_true dd_key_true;
		struct static_key_false dd_key_false;
	} key;
} __aligned(8);

extern "C" {
/* The built-in descriptors, grouped by object file in link order. */
extern struct _ddebug __start___verbose[];
extern struct _ddebug __stop___verbose[];

/* Serialises the table list, flag changes and listings (from start to stop). */
extern struct mutex ddebug_lock;

/* What an enabled site calls; a null descriptor or format is a bug. */
void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...) __printf(2, 3);
void __dynamic_dev_dbg(struct _ddebug *descriptor, const struct device *dev, const char *fmt, ...)
	__printf(3, 4);

/*
 * Registers n descriptors from tab as module name (kept by the caller): 0
 * or -ENOMEM. Removes every table of that name: 0, or -ENOENT for none.
 */
int ddebug_add_module(struct _ddebug *tab, unsigned int n, const char *name) __must_not_hold(ddebug_lock);
int ddebug_remove_module(const char *mod_name) __must_not_hold(ddebug_lock);

/*
 * Runs the queries of query (split at ';' and newlines, written in place),
 * with modname standing for an absent "module" keyword: the total count
 * of sites matched, or the last error when any query failed.
 */
int ddebug_exec_queries(char *query, const char *modname) __must_not_hold(ddebug_lock);
/* One query: the count matched, or -EINVAL. */
int ddebug_exec_query(char *query, const char *modname) __must_not_hold(ddebug_lock);

/* An unknown parameter of a module being loaded: "dyndbg" is ours (0), else -ENOENT. */
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname)
	__must_not_hold(ddebug_lock);

/* The control file: queries written from user memory, and its listing. */
ssize_t ddebug_proc_write(struct file *file, const char *ubuf, size_t len, loff_t *offp)
	__must_not_hold(ddebug_lock);
void *ddebug_proc_start(struct seq_file *m, loff_t *pos) __acquires(ddebug_lock);
void *ddebug_proc_next(struct seq_file *m, void *p, loff_t *pos) __must_hold(ddebug_lock);
int ddebug_proc_show(struct seq_file *m, void *p) __must_hold(ddebug_lock);
void ddebug_proc_stop(struct seq_file *m, void *p) __releases(ddebug_lock);

/* The listing's cursor: the private data of its sequential file. */
struct ddebug_table;
struct ddebug_iter {
	struct ddebug_table *table;
	unsigned int idx;
};
extern const struct seq_operations ddebug_proc_seqops;
}

#define __ddebug_concat(a, b) a##b
#define __ddebug_id(n) __ddebug_concat(__ddebug_site_, n)

#ifdef DEBUG
#define _DPRINTK_KEY_INIT .key = { .dd_key_true = STATIC_KEY_TRUE_INIT }
#define DYNAMIC_DEBUG_BRANCH(descriptor) static_branch_likely(&(descriptor).key.dd_key_true)
#else
#define _DPRINTK_KEY_INIT .key = { .dd_key_false = STATIC_KEY_FALSE_INIT }
#define DYNAMIC_DEBUG_BRANCH(descriptor) static_branch_unlikely(&(descriptor).key.dd_key_false)
#endif

#define DEFINE_DYNAMIC_DEBUG_METADATA(name, fmt)                                            \
	static struct _ddebug name __used __section("__verbose") __aligned(8) = {          \
		.modname = KBUILD_MODNAME, .function = __func__, .filename = __FILE__,      \
		.format = (fmt), .lineno = __LINE__, .flags = _DPRINTK_FLAGS_DEFAULT,       \
		_DPRINTK_KEY_INIT }

#define __dynamic_func_call(id, fmt, func, ...)                    \
	do {                                                       \
		DEFINE_DYNAMIC_DEBUG_METADATA(id, fmt);            \
		if (DYNAMIC_DEBUG_BRANCH(id))                      \
			func(&id, ##__VA_ARGS__);                  \
	} while (0)

#define _dynamic_func_call(fmt, func, ...) \
	__dynamic_func_call(__ddebug_id(__COUNTER__), fmt, func, ##__VA_ARGS__)

/* The descriptor keeps the bare format; the message is printed with pr_fmt. */
#define dynamic_pr_debug(fmt, ...) _dynamic_func_call(fmt, __dynamic_pr_debug, pr_fmt(fmt), ##__VA_ARGS__)
/* PENDING(driver-core): dev_dbg itself, with the driver core's dev_printk family. */
#define dynamic_dev_dbg(dev, fmt, ...) _dynamic_func_call(fmt, __dynamic_dev_dbg, dev, fmt, ##__VA_ARGS__)
