/*
 * What the files of the kernel log share: the ring in use, record flags
 * and limits, the printk-safe sections, the reader positions and the
 * record renderers.
 */
#pragma once

#include "printk_ringbuffer.h"
#include <tovek/percpu.h>
#include <tovek/spinlock.h>
#include <tovek/wait.h>
#include <stdarg.h>

/* Room readers add in front of a line: a syslog and a time prefix. */
#define PREFIX_MAX 32
/* The longest text one record stores. */
#define LOG_LINE_MAX (1024 - PREFIX_MAX)
#define CONSOLE_LOG_MAX 1024
#define CONSOLE_EXT_LOG_MAX 8192
#define DROPPED_TEXT_MAX 64

enum log_flags {
	LOG_NEWLINE = 2, // the text ended a line: the record is final
	LOG_CONT = 8,    // the text continues the previous record
};

/* Bits of this CPU's printk_context. */
#define PRINTK_SAFE_CONTEXT_MASK 0x3fffffff
#define PRINTK_NMI_DIRECT_CONTEXT_MASK 0x40000000
#define PRINTK_NMI_CONTEXT_MASK 0x80000000

/*
 * A sequence number that lock-free readers can read while one writer,
 * under syslog_lock, changes it: readers take copy (latch & 1) and retry
 * while the latch moved.
 */
struct latched_seq {
	unsigned long latch;
	u64 val[2];
};
static_assert(sizeof(struct latched_seq) == 24);
static_assert(__builtin_offsetof(struct latched_seq, val) == 8);

/*
 * PENDING(printk-deferred): a struct irq_work, once the log's deferred work goes
 * through irq_work. The flush work of a per-CPU buffer keeps its place:
 * the queue node and flag words, then the function the work runs.
 */
struct printk_safe_work {
	unsigned long node[2];
	void (*func)(struct printk_safe_work *work);
};

/*
 * Text printed where the console path must not be entered (in NMI, inside
 * a printk-safe section) waits here until a flush stores it in the ring.
 */
#define SAFE_LOG_BUF_LEN ((1 << 13) - 2 * sizeof(atomic_t) - sizeof(struct printk_safe_work))

struct printk_safe_seq_buf {
	atomic_t len;          // bytes used
	atomic_t message_lost; // messages dropped while the buffer was full
	struct printk_safe_work work;
	unsigned char buffer[SAFE_LOG_BUF_LEN];
};
static_assert(sizeof(struct printk_safe_seq_buf) == 8192);
static_assert(SAFE_LOG_BUF_LEN == 8160);

struct irq_work;

extern "C" {

/* The ring every writer and reader uses, and its text array (log_buf.cpp). */
extern struct printk_ringbuffer *prb;
extern struct printk_ringbuffer printk_rb_static;
extern char *log_buf;
extern u32 log_buf_len;
/* The larger ring set up once boot memory exists, and its helpers. */
extern unsigned long new_log_buf_len;
extern struct printk_ringbuffer printk_rb_dynamic;
void log_buf_len_update(u64 size);
void log_buf_add_cpus(unsigned int possible_cpus);
unsigned int add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r);

/* Message store and output (printk.cpp). */
int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
		  const char *fmt, va_list args);
extern struct wait_queue_head log_wait;
extern int printk_delay_msec;
extern int boot_delay;
extern unsigned long long loops_per_msec;
void wake_up_klogd_work_func(struct irq_work *work);

/* printk-safe sections and the per-CPU buffers (printk_safe.cpp). */
DECLARE_PER_CPU(int, printk_context);
DECLARE_PER_CPU(struct printk_safe_seq_buf, nmi_print_seq);
extern raw_spinlock_t safe_read_lock;
extern bool __printk_percpu_data_ready;
void printk_safe_init(void);

/* Consoles (console.cpp). */
extern bool printk_time;
extern bool ignore_loglevel;
extern int keep_bootcon;
extern bool console_suspend_enabled;
enum con_msg_format_flags {
	MSG_FORMAT_DEFAULT = 0,
	MSG_FORMAT_SYSLOG = (1 << 0),
};
extern int console_msg_format;
int console_setup(char *str);
int __add_preferred_console(char *name, int idx, char *options, bool user_specified);
/* console_trylock, or wait for the holder to hand the lock over after its record. */
int console_trylock_spinning(void) __cond_acquires(true, console_sem);
/* The preferred consoles; an entry is free while its name is empty. */
#define MAX_CMDLINECONSOLES 8
struct console_cmdline {
	char name[16];
	int index;
	bool user_specified; // from "console=", not from the platform
	char *options;
};
extern struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_console;
extern bool has_preferred_console;
/* The next record to print and the records lost before printing. */
extern u64 console_seq __guarded_by(console_sem);
extern unsigned long console_dropped __guarded_by(console_sem);

/* Readers (syslog.cpp, kmsg.cpp, kmsg_dump.cpp). */
extern raw_spinlock_t syslog_lock;
extern u64 syslog_seq __guarded_by(syslog_lock);
extern size_t syslog_partial __guarded_by(syslog_lock);
extern struct latched_seq clear_seq;
u64 latched_seq_read_nolock(struct latched_seq *ls);
/* The latch has one writer at a time. */
void latched_seq_write(struct latched_seq *ls, u64 val) __must_hold(syslog_lock);
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time);
extern int devkmsg_log;
extern char devkmsg_log_str[10];
int __control_devkmsg(char *str);
extern bool always_kmsg_dump;

/* Record text forms (record_text.cpp). */
size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
size_t record_print_text(struct printk_record *r, bool syslog, bool time);
size_t get_record_print_text_size(struct printk_info *info, unsigned int line_count,
				  bool syslog, bool time);
size_t info_print_ext_header(char *buf, size_t size, struct printk_info *info);
size_t msg_print_ext_body(char *buf, size_t size, char *text, size_t text_len,
			  struct dev_printk_info *dev_info);
size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len,
			unsigned char endc);
size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val);
/* A whole record in the extended form: header, escaped text, dictionary. */
size_t record_print_ext_text(char *buf, size_t size, struct printk_record *r);

}

/* Messages less urgent than the console level stay in the log, off the consoles. */
static inline bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

#define DEVKMSG_LOG_MASK_ON 1
#define DEVKMSG_LOG_MASK_OFF 2
#define DEVKMSG_LOG_MASK_LOCK 4

/* A printk-safe section with local interrupts off. */
#define printk_safe_enter_irqsave(flags)         \
	do {                                     \
		(flags) = arch_local_irq_save(); \
		__printk_safe_enter();           \
	} while (0)

#define printk_safe_exit_irqrestore(flags)       \
	do {                                     \
		__printk_safe_exit();            \
		arch_local_irq_restore(flags);   \
	} while (0)
