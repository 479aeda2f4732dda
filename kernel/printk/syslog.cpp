/*
 * The syslog interface to the kernel log: one destructive reader with a
 * shared position, non-destructive reads of the whole log from the clear
 * mark, and the console-level controls. The procfs kmsg file reaches the
 * same actions with its own source.
 */
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"
#include <asm/uaccess.h>
#include <tovek/capability.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/security.h>
#include <tovek/slab.h>
#include <tovek/syscalls.h>
#include <tovek/syslog.h>

extern "C" {

/* Guards the destructive reader's position and writes of clear_seq. */
DEFINE_RAW_SPINLOCK(syslog_lock);
u64 syslog_seq;
size_t syslog_partial;
bool syslog_time __guarded_by(syslog_lock);

/* The first record after the last clear; read without syslog_lock. */
struct latched_seq clear_seq = { .latch = 0, .val = { 0, 0 } };

/* PENDING(sysctl): the "dmesg_restrict" sysctl, once the sysctl table exists. */
int dmesg_restrict;

u64 latched_seq_read_nolock(struct latched_seq *ls)
{
	unsigned long seq;
	u64 val;

	do {
		seq = READ_ONCE(ls->latch);
		smp_rmb();
		val = ls->val[seq & 1];
		smp_rmb();
	} while (READ_ONCE(ls->latch) != seq);
	return val;
}

void latched_seq_write(struct latched_seq *ls, u64 val)
{
	// Readers use the copy the latch points at while the other changes.
	smp_wmb();
	WRITE_ONCE(ls->latch, ls->latch + 1);
	smp_wmb();
	ls->val[0] = val;
	smp_wmb();
	WRITE_ONCE(ls->latch, ls->latch + 1);
	smp_wmb();
	ls->val[1] = val;
}

/*
 * The first record from start_seq such that it and every later record
 * before max_seq fit into size bytes rendered: the oldest records are
 * dropped so that the newest fit. Records that arrive meanwhile are not
 * counted; the caller's copy loop stops at them.
 */
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
	struct printk_info info;
	unsigned int line_count;
	size_t len = 0;
	u64 seq;

	prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
		if (info.seq >= max_seq)
			break;
		len += get_record_print_text_size(&info, line_count, syslog, time);
	}

	// Never subtract sizes that the first walk did not add.
	if (seq < max_seq)
		max_seq = seq;

	prb_for_each_info(start_seq, prb, seq, &info, &line_count) {
		if (len <= size || info.seq >= max_seq)
			break;
		len -= get_record_print_text_size(&info, line_count, syslog, time);
	}
	return seq;
}

} // extern "C"

namespace {

/* printk-safe: a message printed while syslog_lock is held must not come back for it. */
void syslog_lock_safe(unsigned long *flags) __acquires(syslog_lock)
{
	printk_safe_enter_irqsave(*flags);
	raw_spin_lock(&syslog_lock);
}

void syslog_unlock_safe(unsigned long flags) __releases(syslog_lock)
{
	raw_spin_unlock(&syslog_lock);
	printk_safe_exit_irqrestore(flags);
}

/*
 * read_seq is the record a read at syslog_seq found: when they differ,
 * the reader's record was overwritten and it goes on with the oldest one
 * left, from its start.
 */
void syslog_skip_overwritten(u64 read_seq) __must_hold(syslog_lock)
{
	if (read_seq != syslog_seq) {
		syslog_seq = read_seq;
		syslog_partial = 0;
	}
}

/* The level console-off saved, or -1: a second console-off keeps the first. */
int saved_console_loglevel = LOGLEVEL_DEFAULT;

bool syslog_action_restricted(int type)
{
	if (READ_ONCE(dmesg_restrict))
		return true;
	// Everyone may read the whole log and ask its size.
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

bool record_at_syslog_seq(void)
{
	unsigned long flags;
	bool found;

	syslog_lock_safe(&flags);
	found = prb_read_valid(prb, syslog_seq, nullptr);
	syslog_unlock_safe(flags);
	return found;
}

/*
 * The destructive read: as many whole records as fit, or, when not even
 * the first one fits, its first part (the rest comes with the next read,
 * rendered with the same time-prefix setting).
 */
int syslog_print(char *buf, int size)
{
	struct printk_info info;
	struct printk_record r;
	unsigned long flags;
	int len = 0;

	char *text = static_cast<char *>(kmalloc(CONSOLE_LOG_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	prb_rec_init_rd(&r, &info, text, CONSOLE_LOG_MAX);

	while (size > 0) {
		size_t n, skip;
		u64 old_seq, new_seq;
		size_t old_partial;

		syslog_lock_safe(&flags);
		if (!prb_read_valid(prb, syslog_seq, &r)) {
			syslog_unlock_safe(flags);
			break;
		}
		syslog_skip_overwritten(r.info->seq);
		old_seq = syslog_seq;
		old_partial = syslog_partial;

		// A record read in pieces keeps the format it started with.
		if (!syslog_partial)
			syslog_time = printk_time;

		skip = syslog_partial;
		n = record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= static_cast<size_t>(size)) {
			syslog_seq = r.info->seq + 1;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			n = static_cast<size_t>(size);
			syslog_partial += n;
		} else {
			n = 0;
		}
		new_seq = syslog_seq;
		syslog_unlock_safe(flags);

		if (!n)
			break;

		if (copy_to_user(buf, text + skip, n)) {
			// The text never reached the reader: give it back unless
			// another reader has moved on meanwhile.
			syslog_lock_safe(&flags);
			if (syslog_seq == new_seq &&
			    syslog_partial == (new_seq == old_seq ? old_partial + n : 0)) {
				syslog_seq = old_seq;
				syslog_partial = old_partial;
			}
			syslog_unlock_safe(flags);
			if (!len)
				len = -EFAULT;
			break;
		}
		len += static_cast<int>(n);
		size -= static_cast<int>(n);
		buf += n;
	}

	kfree(text);
	return len;
}

/*
 * The whole log from the clear mark, newest records first to go in: the
 * oldest are left out so that the newest fit, and every record returned
 * is complete.
 */
int syslog_print_all(char *buf, int size, bool clear)
{
	struct printk_info info;
	struct printk_record r;
	unsigned long flags;
	int len = 0;
	u64 seq;

	char *text = static_cast<char *>(kmalloc(CONSOLE_LOG_MAX, GFP_KERNEL));
	if (!text)
		return -ENOMEM;

	bool time = printk_time;
	printk_safe_enter_irqsave(flags);
	seq = find_first_fitting_seq(latched_seq_read_nolock(&clear_seq), -1,
				     static_cast<size_t>(size), true, time);

	prb_rec_init_rd(&r, &info, text, CONSOLE_LOG_MAX);
	prb_for_each_record(seq, prb, seq, &r) {
		int textlen = static_cast<int>(record_print_text(&r, true, time));

		// A record that arrived after the sizing: leave it (and the
		// last one returned) for the next read.
		if (len + textlen > size) {
			seq--;
			break;
		}

		printk_safe_exit_irqrestore(flags);
		if (copy_to_user(buf + len, text, static_cast<size_t>(textlen)))
			len = -EFAULT;
		else
			len += textlen;
		printk_safe_enter_irqsave(flags);

		if (len < 0)
			break;
	}

	if (clear) {
		raw_spin_lock(&syslog_lock);
		latched_seq_write(&clear_seq, seq);
		raw_spin_unlock(&syslog_lock);
	}
	printk_safe_exit_irqrestore(flags);

	kfree(text);
	return len;
}

void syslog_clear(void)
{
	unsigned long flags;

	syslog_lock_safe(&flags);
	latched_seq_write(&clear_seq, prb_next_seq(prb));
	syslog_unlock_safe(flags);
}

/* Bytes (or, for the procfs file's poll, records) the destructive reader has left. */
int syslog_size_unread(int source)
{
	struct printk_info info;
	unsigned long flags;
	int error = 0;

	syslog_lock_safe(&flags);
	if (!prb_read_valid_info(prb, syslog_seq, &info, nullptr)) {
		syslog_unlock_safe(flags);
		return 0;
	}
	syslog_skip_overwritten(info.seq);
	if (source == SYSLOG_FROM_PROC) {
		error = static_cast<int>(prb_next_seq(prb) - syslog_seq);
	} else {
		// The record being read in pieces keeps its format.
		bool time = syslog_partial ? syslog_time : printk_time;
		unsigned int line_count;
		u64 seq;

		prb_for_each_info(syslog_seq, prb, seq, &info, &line_count) {
			error += static_cast<int>(get_record_print_text_size(&info, line_count,
									     true, time));
			time = printk_time;
		}
		error -= static_cast<int>(syslog_partial);
	}
	syslog_unlock_safe(flags);
	return error;
}

/* The checks every reading action makes before it touches the log. */
int check_read_args(char *buf, int len)
{
	if (!buf || len < 0)
		return -EINVAL;
	if (!len)
		return 0;
	if (!access_ok(buf, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 1;
}

} // namespace

extern "C" {

int check_syslog_permissions(int type, int source)
{
	static bool warned_sys_admin;

	// The procfs file checked at open; later actions ride on that.
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return security_syslog(type);

	if (syslog_action_restricted(type)) {
		if (capable(CAP_SYSLOG))
			return security_syslog(type);
		// Older tools were given the log for CAP_SYS_ADMIN; keep that,
		// once with a warning.
		if (capable(CAP_SYS_ADMIN)) {
			if (!READ_ONCE(warned_sys_admin)) {
				WRITE_ONCE(warned_sys_admin, true);
				pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
					current->comm, current->pid);
			}
			return security_syslog(type);
		}
		return -EPERM;
	}
	return security_syslog(type);
}

int do_syslog(int type, char *buf, int len, int source)
{
	bool clear = false;
	int error = check_syslog_permissions(type, source);

	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		break;
	case SYSLOG_ACTION_READ:
		error = check_read_args(buf, len);
		if (error <= 0)
			return error;
		// An interruptible sleep on log_wait: -ERESTARTSYS on a signal.
		error = wait_event_interruptible(log_wait, record_at_syslog_seq());
		if (error)
			return error;
		error = syslog_print(buf, len);
		break;
	case SYSLOG_ACTION_READ_CLEAR:
		clear = true;
		[[fallthrough]];
	case SYSLOG_ACTION_READ_ALL:
		error = check_read_args(buf, len);
		if (error <= 0)
			return error;
		error = syslog_print_all(buf, len, clear);
		break;
	case SYSLOG_ACTION_CLEAR:
		syslog_clear();
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		break;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		break;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		// Setting a level ends a console-off.
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		break;
	case SYSLOG_ACTION_SIZE_UNREAD:
		error = syslog_size_unread(source);
		break;
	case SYSLOG_ACTION_SIZE_BUFFER:
		error = static_cast<int>(log_buf_len);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

long sys_syslog(int type, char *buf, int len)
{
	return do_syslog(type, buf, len, SYSLOG_FROM_READER);
}

} // extern "C"

SYSCALL_WRAPPER(syslog, sys_syslog)
