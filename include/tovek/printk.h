/* Kernel messages: a level prefix of SOH and a digit, then the text. */
#pragma once

#include <tovek/compiler.h>
#include <stdarg.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_CONT KERN_SOH "c"
#define KERN_DEFAULT ""

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

extern "C" {
int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);

struct console;
void register_console(struct console *con);

/* PENDING: log levels; every message reaches the consoles until they exist. */
extern int console_loglevel;

/* The header line of a stack or register dump: CPU, task, taint, release. */
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
}

#define CONSOLE_LOGLEVEL_MOTORMOUTH 15

/* Crash reports must reach the console whatever the level was. */
static inline void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

/* A console as the early boot path needs it: a name and a writer. */
struct console {
	char name[16];
	void (*write)(struct console *con, const char *s, unsigned int n);
	struct console *next;
};

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

/*
 * Rate-limited messages: each call site has its own state, at most 10
 * messages in 5 seconds, the rest counted and reported at the next one.
 */
#include <tovek/ratelimit_types.h>

#define printk_ratelimited(fmt, ...)                                                    \
	({                                                                              \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL,          \
					      DEFAULT_RATELIMIT_BURST);                 \
		if (__ratelimit(&_rs))                                                  \
			printk(fmt, ##__VA_ARGS__);                                     \
	})

#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
