/* Kernel messages: a level prefix of SOH and a digit, then the text. */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>
#include <tovek/console.h>
#include <tovek/dynamic_debug.h>
#include <tovek/ratelimit_types.h>
#include <asm/irqflags.h>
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

/*
 * Log levels inside the kernel: 0 to 7 as the prefixes; LOGLEVEL_DEFAULT
 * takes the default message level; LOGLEVEL_SCHED does the same for a
 * caller that holds scheduler locks (console output is deferred).
 */
#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define CONSOLE_LOGLEVEL_QUIET 4
#define MESSAGE_LOGLEVEL_DEFAULT 4

struct dev_printk_info;

extern "C" {
/* Console level, default message level, minimum and default console level. */
extern int console_printk[4];

int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);
int vprintk_default(const char *fmt, va_list args);
int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
		 const char *fmt, va_list args);
int printk_deferred(const char *fmt, ...) __printf(1, 2);
int vprintk_deferred(const char *fmt, va_list args);
void defer_console_output(void);
void wake_up_klogd(void);

int __printk_ratelimit(const char *func);
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

void __printk_safe_enter(void);
void __printk_safe_exit(void);
void printk_nmi_enter(void);
void printk_nmi_exit(void);
void printk_nmi_direct_enter(void);
void printk_nmi_direct_exit(void);
void printk_safe_flush(void);
void printk_safe_flush_on_panic(void);
bool printk_percpu_data_ready(void);

int __printk_cpu_trylock(void);
void __printk_wait_on_cpu_lock(void);
void __printk_cpu_unlock(void);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);

/* The header line of a stack or register dump: CPU, task, taint, release. */
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
}

#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define printk_ratelimit() __printk_ratelimit(__func__)

/* Crash reports must reach the console whatever the level was. */
static inline void console_verbose(void)
{
	if (console_loglevel)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

/*
 * Serialise a multi-line dump (a backtrace) against other CPUs' dumps;
 * the owner may take it again.
 */
#define printk_cpu_lock_irqsave(flags)                    \
	for (;;) {                                        \
		(flags) = arch_local_irq_save();          \
		if (__printk_cpu_trylock())               \
			break;                            \
		arch_local_irq_restore(flags);            \
		__printk_wait_on_cpu_lock();              \
	}

#define printk_cpu_unlock_irqrestore(flags)       \
	do {                                      \
		__printk_cpu_unlock();            \
		arch_local_irq_restore(flags);    \
	} while (0)

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
/* Off until a query turns the site on (lib/dynamic_debug.cpp). */
#define pr_debug(fmt, ...) dynamic_pr_debug(fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

/*
 * Rate-limited messages: each call site has its own state, at most 10
 * messages in 5 seconds, the rest counted and reported at the next one.
 */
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
