/*
 * The kmsg device: every open file has its own position in the log, a
 * read returns one record in the extended form, and a write injects one
 * message (from user space, so it is marked with the user facility).
 */
#define pr_fmt(fmt) "printk: " fmt

#include "kmsg.h"
#include <asm/uaccess.h>
#include <tovek/errno.h>
#include <tovek/kstrtox.h>
#include <tovek/printk.h>
#include <tovek/ratelimit.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/syslog.h>
#include <uapi/tovek/eventpoll.h>
#include <uapi/tovek/fcntl.h>
#include <uapi/tovek/fs.h>

/* The facility user space gets unless it names another. */
#define LOG_USER_FACILITY 1

/* A reader's state: 16,576 bytes, with its 32-byte mutex. */
static_assert(sizeof(struct devkmsg_user) == 16576);

extern "C" {

/* 0: writes are rate-limited; the bits are DEVKMSG_LOG_MASK_*. */
int devkmsg_log;
char devkmsg_log_str[10] = "ratelimit";

/* Applies a keyword; returns its length, or -EINVAL when there is none. */
int __control_devkmsg(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strncmp(str, "on", 2)) {
		devkmsg_log = DEVKMSG_LOG_MASK_ON;
		return 2;
	}
	if (!strncmp(str, "off", 3)) {
		devkmsg_log = DEVKMSG_LOG_MASK_OFF;
		return 3;
	}
	if (!strncmp(str, "ratelimit", 9)) {
		devkmsg_log = 0;
		return 9;
	}
	return -EINVAL;
}

// PENDING(sysctl): devkmsg_sysctl_set_loglvl, the handler of "printk_devkmsg",
// once the sysctl table and proc_dostring exist.

} // extern "C"

namespace {

/* vprintk_emit takes a va_list: this makes one for the written line. */
int devkmsg_emit(int facility, int level, const char *fmt, ...) __printf(3, 4);
int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int r = vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
	return r;
}

/*
 * "<N>" in front of a written line: the low 3 bits are the level, the
 * rest the facility. A facility of 0 would pass the text off as the
 * kernel's, and so would one that does not fit the record's 8 bits: user
 * text keeps the user facility then. Returns the text after the prefix.
 */
const char *parse_user_prefix(const char *text, int *facility, int *level)
{
	if (text[0] != '<')
		return text;

	char *endp = nullptr;
	unsigned int u = static_cast<unsigned int>(simple_strtoul(text + 1, &endp, 10));
	if (!endp || endp[0] != '>')
		return text;

	unsigned int fac = u >> 3;
	*level = static_cast<int>(u & 7);
	if (fac != 0 && fac <= 0xff)
		*facility = static_cast<int>(fac);
	return endp + 1;
}

bool readable(const struct devkmsg_file *file)
{
	return (file->f_flags & O_ACCMODE) != O_WRONLY;
}

bool writable(const struct devkmsg_file *file)
{
	return (file->f_flags & O_ACCMODE) != O_RDONLY;
}

/* A record at or after the reader's position; ring reads stay printk-safe. */
bool record_ready(struct devkmsg_user *user)
{
	unsigned long flags;
	bool ready;

	printk_safe_enter_irqsave(flags);
	ready = prb_read_valid(prb, static_cast<u64>(atomic64_read(&user->seq)), nullptr);
	printk_safe_exit_irqrestore(flags);
	return ready;
}

} // namespace

extern "C" int devkmsg_open(struct devkmsg_file *file)
{
	unsigned long flags;

	file->private_data = nullptr;
	if (READ_ONCE(devkmsg_log) & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;

	// A writer sees nothing of the log, so it needs no permission.
	if (readable(file)) {
		int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}

	struct devkmsg_user *user = static_cast<struct devkmsg_user *>(kmalloc(sizeof(*user), GFP_KERNEL));
	if (!user)
		return -ENOMEM;

	ratelimit_state_init(&user->rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_set_flags(&user->rs, RATELIMIT_MSG_ON_RELEASE);
	mutex_init(&user->lock);
	prb_rec_init_rd(&user->record, &user->info, &user->text_buf[0], sizeof(user->text_buf));

	printk_safe_enter_irqsave(flags);
	atomic64_set(&user->seq, static_cast<s64>(prb_first_valid_seq(prb)));
	printk_safe_exit_irqrestore(flags);

	file->private_data = user;
	return 0;
}

extern "C" ssize_t devkmsg_read(struct devkmsg_file *file, char *buf, size_t count)
{
	struct devkmsg_user *user = file->private_data;
	unsigned long flags;
	ssize_t ret;

	if (!user || !readable(file))
		return -EBADF;

	// A signal ends the wait for another reader; the call is restarted.
	if (mutex_lock_interruptible(&user->lock))
		return -ERESTARTSYS;
	struct printk_record *r = &user->record;

	// The position is read once per try: a seek may move it meanwhile.
	u64 want_seq;
	for (;;) {
		want_seq = static_cast<u64>(atomic64_read(&user->seq));
		printk_safe_enter_irqsave(flags);
		if (prb_read_valid(prb, want_seq, r))
			break;
		printk_safe_exit_irqrestore(flags);
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		ret = wait_event_interruptible(log_wait, record_ready(user));
		if (ret)
			goto out;
	}

	if (r->info->seq != want_seq) {
		// Older records were overwritten: say so once, then go on
		// with the oldest one left.
		atomic64_set(&user->seq, static_cast<s64>(r->info->seq));
		printk_safe_exit_irqrestore(flags);
		ret = -EPIPE;
		goto out;
	}

	{
		size_t len = record_print_ext_text(user->buf, sizeof(user->buf), r);
		u64 seq = r->info->seq;

		atomic64_set(&user->seq, static_cast<s64>(seq + 1));
		printk_safe_exit_irqrestore(flags);

		// A reader whose buffer is too short for one record skips it.
		if (len > count) {
			ret = -EINVAL;
			goto out;
		}
		if (copy_to_user(buf, user->buf, len)) {
			// The record never reached the reader: keep it for the next
			// read unless a seek moved the position meanwhile.
			atomic64_cmpxchg(&user->seq, static_cast<s64>(seq + 1), static_cast<s64>(seq));
			ret = -EFAULT;
			goto out;
		}
		ret = static_cast<ssize_t>(len);
	}
out:
	mutex_unlock(&user->lock);
	return ret;
}

extern "C" ssize_t devkmsg_write(struct devkmsg_file *file, const char *buf, size_t len)
{
	struct devkmsg_user *user = file->private_data;
	int level = default_message_loglevel;
	int facility = LOG_USER_FACILITY;
	ssize_t ret = static_cast<ssize_t>(len);

	if (!writable(file))
		return -EBADF;
	if (!user || len > LOG_LINE_MAX)
		return -EINVAL;

	// Writes are accepted and dropped while user logging is off.
	if (READ_ONCE(devkmsg_log) & DEVKMSG_LOG_MASK_OFF)
		return ret;

	// Dropped writes still count as written: the writer must not retry.
	if (!(READ_ONCE(devkmsg_log) & DEVKMSG_LOG_MASK_ON)) {
		if (!___ratelimit(&user->rs, current->comm))
			return ret;
	}

	char *text = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	text[len] = '\0';
	if (copy_from_user(text, buf, len)) {
		kfree(text);
		return -EFAULT;
	}

	const char *line = parse_user_prefix(text, &facility, &level);
	devkmsg_emit(facility, level, "%s", line);
	kfree(text);
	return ret;
}

extern "C" loff_t devkmsg_llseek(struct devkmsg_file *file, loff_t offset, int whence)
{
	struct devkmsg_user *user = file->private_data;
	unsigned long flags;
	loff_t ret = 0;

	if (!user)
		return -EBADF;
	// Positions are records, not bytes: only the three marks exist.
	if (offset)
		return -ESPIPE;

	printk_safe_enter_irqsave(flags);
	switch (whence) {
	case SEEK_SET:
		atomic64_set(&user->seq, static_cast<s64>(prb_first_valid_seq(prb)));
		break;
	case SEEK_DATA:
		// What "read all" would start with; nothing is cleared.
		atomic64_set(&user->seq, static_cast<s64>(latched_seq_read_nolock(&clear_seq)));
		break;
	case SEEK_END:
		atomic64_set(&user->seq, static_cast<s64>(prb_next_seq(prb)));
		break;
	default:
		ret = -EINVAL;
	}
	printk_safe_exit_irqrestore(flags);
	return ret;
}

extern "C" unsigned int devkmsg_poll(struct devkmsg_file *file)
{
	struct devkmsg_user *user = file->private_data;
	struct printk_info info;
	unsigned long flags;
	unsigned int ret = 0;

	if (!user)
		return EPOLLERR | EPOLLNVAL;

	// PENDING(vfs): poll_wait on log_wait, with the VFS poll table.
	// One read of the position: a read or seek meanwhile must not pass for a lost record.
	u64 seq = static_cast<u64>(atomic64_read(&user->seq));
	printk_safe_enter_irqsave(flags);
	if (prb_read_valid_info(prb, seq, &info, nullptr)) {
		if (info.seq != seq)
			ret = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
		else
			ret = EPOLLIN | EPOLLRDNORM;
	}
	printk_safe_exit_irqrestore(flags);
	return ret;
}

extern "C" int devkmsg_release(struct devkmsg_file *file)
{
	struct devkmsg_user *user = file->private_data;

	if (!user)
		return 0;
	if (user->rs.missed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm,
			user->rs.missed);
	kfree(user);
	file->private_data = nullptr;
	return 0;
}

// PENDING(vfs): kmsg_fops (llseek, read, write_iter, poll, open, release over
// the functions above) and the memory-device registration once the VFS
// exists.
