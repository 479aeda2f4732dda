/*
 * The kmsg device: one record per read in the extended form, the lost-
 * records notice, writes with their level prefix and rate limit, seeks,
 * poll, the open checks and the device-write policy.
 */
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/printk.h>
#include <tovek/string.h>
#include <uapi/tovek/eventpoll.h>
#include <uapi/tovek/fcntl.h>
#include <uapi/tovek/fs.h>

#include "../kmsg.h"
#include "reader_fixtures.h"

namespace {

/* An open kmsg file for the scope of a test. */
struct kmsg_file {
	struct devkmsg_file file;
	int open_rc;

	explicit kmsg_file(unsigned int f_flags = O_RDONLY | O_NONBLOCK) : file{ f_flags, nullptr }
	{
		open_rc = devkmsg_open(&file);
	}
	~kmsg_file() { devkmsg_release(&file); }
	kmsg_file(const kmsg_file &) = delete;
	kmsg_file &operator=(const kmsg_file &) = delete;

	u64 seq() const { return static_cast<u64>(atomic64_read(&file.private_data->seq)); }
};

/* The device-write policy as it was, put back after a test that changes it. */
struct devkmsg_policy {
	int saved = devkmsg_log;
	explicit devkmsg_policy(int log) { devkmsg_log = log; }
	~devkmsg_policy() { devkmsg_log = saved; }
};

bool ends_with(const char *s, const char *tail)
{
	size_t n = strlen(s), m = strlen(tail);

	return n >= m && !strcmp(s + n - m, tail);
}

} // namespace

KTEST(kmsg, read_returns_one_record_in_extended_form)
{
	devkmsg_policy policy(0);
	el0_user_pages up;
	log_view view;
	kmsg_file f;
	char want[64];

	ASSERT_EQ(f.open_rc, 0);
	EXPECT_EQ(devkmsg_llseek(&f.file, 0, SEEK_END), 0);
	EXPECT_EQ(devkmsg_read(&f.file, ubuf(), 256), static_cast<ssize_t>(-EAGAIN));

	u64 seq = prb_next_seq(prb);
	printk(KERN_ERR "kmsg-one\n");
	printk(KERN_INFO "kmsg-two\x1b\n");
	ssize_t n = devkmsg_read(&f.file, ubuf(), 256);
	ASSERT_TRUE(n > 0);
	const char *text = user_text(n);
	snprintf(want, sizeof(want), "3,%llu,", static_cast<unsigned long long>(seq));
	EXPECT_EQ(strncmp(text, want, strlen(want)), 0);
	EXPECT_TRUE(ends_with(text, ",-;kmsg-one\n"));

	n = devkmsg_read(&f.file, ubuf(), 256);
	EXPECT_TRUE(n > 0 && ends_with(user_text(n), ",-;kmsg-two\\x1b\n"));
	EXPECT_EQ(devkmsg_read(&f.file, ubuf(), 256), static_cast<ssize_t>(-EAGAIN));
}

namespace {

/*
 * A failed read: a buffer too short for the record refuses it and the
 * reader goes on after it; a copy that faults leaves the record for the
 * next read.
 */
const struct {
	const char *first, *second; // printed in this order; second may be nullptr
	unsigned long uaddr;
	size_t len;
	ssize_t err;
	const char *next_read_ends; // what the read after the failed one returns
} failed_read_cases[] = {
	{ "too-long-for-the-buffer", "next", EL0_DATA_VA, 8, -EINVAL, ";next\n" },
	// The buffer's end lies in the unmapped page after the data page.
	{ "kmsg-fault-kept", nullptr, EL0_DATA_END - 4, 256, -EFAULT, ";kmsg-fault-kept\n" },
};

} // namespace

KTEST_TABLE(kmsg, failed_read_skips_or_keeps_record, failed_read_cases, c)
{
	devkmsg_policy policy(0);
	el0_user_pages up;
	log_view view;
	kmsg_file f;

	ASSERT_EQ(f.open_rc, 0);
	devkmsg_llseek(&f.file, 0, SEEK_END);
	printk(KERN_INFO "%s\n", c.first);
	if (c.second)
		printk(KERN_INFO "%s\n", c.second);
	EXPECT_EQ(devkmsg_read(&f.file, el0_user_pages::user(c.uaddr), c.len), c.err);
	ssize_t n = devkmsg_read(&f.file, ubuf(), 256);
	EXPECT_TRUE(n > 0 && ends_with(user_text(n), c.next_read_ends));
}

/* A reader overrun by more than the ring holds is told once, then reads the oldest left. */
KTEST(kmsg, overrun_reader_gets_epipe_once)
{
	el0_user_pages up;
	ssize_t lost = 0, next = 0, again = 0;
	unsigned int poll_before = 0, poll_after = 0;
	u64 first_valid = 0, read_seq = 0;
	bool added = true;
	char text[64];
	int open_rc;

	{
		devkmsg_policy policy(0);
		log_on_ring log(small_ring.init());
		kmsg_file f;

		added &= small_ring_add("oldest");
		open_rc = f.open_rc;
		if (f.open_rc == 0) {
			for (int i = 0; i < 40; i++) {
				snprintf(text, sizeof(text), "fill-%d", i);
				added &= small_ring_add(text);
			}
			first_valid = prb_first_valid_seq(prb);
			poll_before = devkmsg_poll(&f.file);
			lost = devkmsg_read(&f.file, ubuf(), 256);
			read_seq = f.seq();
			poll_after = devkmsg_poll(&f.file);
			next = devkmsg_read(&f.file, ubuf(), 256);
			again = devkmsg_read(&f.file, ubuf(), 256);
		}
	}
	ASSERT_EQ(open_rc, 0);
	EXPECT_TRUE(added);
	EXPECT_TRUE(first_valid > 1);
	EXPECT_EQ(poll_before, static_cast<unsigned int>(EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI));
	EXPECT_EQ(lost, static_cast<ssize_t>(-EPIPE));
	EXPECT_EQ(read_seq, first_valid);
	EXPECT_EQ(poll_after, static_cast<unsigned int>(EPOLLIN | EPOLLRDNORM));
	EXPECT_TRUE(next > 0);
	EXPECT_TRUE(again > 0); // one notice, then records again
}

namespace {

const struct {
	const char *write; // ending its line, so the record is final at once
	int facility, level; // level -1: the default message level
	const char *stored;
} write_cases[] = {
	{ "<14>hi\n", 1, 6, "hi" },
	{ "<6>x\n", 1, 6, "x" },
	{ "no prefix\n", 1, -1, "no prefix" },
	{ "<11>err\n", 1, 3, "err" },
	{ "<8>user emerg\n", 1, 0, "user emerg" },
	{ "<30>daemon\n", 3, 6, "daemon" },
	// Facility 0 would pass the text off as the kernel's.
	{ "<2054>spoof\n", 1, 6, "spoof" },
	{ "<abc>t\n", 1, -1, "<abc>t" },
	{ "<3\n", 1, -1, "<3" },
};

} // namespace

KTEST_TABLE(kmsg, write_prefix_sets_level_and_facility, write_cases, c)
{
	el0_user_pages up;
	devkmsg_policy policy(0);
	kmsg_file f(O_WRONLY);
	struct printk_info info;
	char text[64];

	ASSERT_EQ(f.open_rc, 0);
	size_t len = strlen(c.write);
	const char *src = el0_user_pages::put(c.write);
	u64 seq = prb_next_seq(prb);
	EXPECT_EQ(devkmsg_write(&f.file, src, len), static_cast<ssize_t>(len));
	ASSERT_TRUE(read_record(prb, seq, &info, text, sizeof(text)));
	EXPECT_STREQ(text, c.stored);
	EXPECT_EQ(info.facility, c.facility);
	EXPECT_EQ(info.level, c.level < 0 ? default_message_loglevel : c.level);
}

KTEST(kmsg, write_length_limit)
{
	el0_user_pages up;
	devkmsg_policy policy(DEVKMSG_LOG_MASK_ON);
	kmsg_file f(O_WRONLY);
	struct printk_info info;
	char text[LOG_LINE_MAX + 8];

	ASSERT_EQ(f.open_rc, 0);
	memset(el0_user_pages::kernel_view(EL0_DATA_VA), 'w', LOG_LINE_MAX + 1);
	u64 seq = prb_next_seq(prb);
	EXPECT_EQ(devkmsg_write(&f.file, ubuf(), LOG_LINE_MAX + 1), static_cast<ssize_t>(-EINVAL));
	EXPECT_EQ(prb_next_seq(prb), seq);
	EXPECT_EQ(devkmsg_write(&f.file, ubuf(), LOG_LINE_MAX), static_cast<ssize_t>(LOG_LINE_MAX));
	ASSERT_TRUE(read_record(prb, seq, &info, text, sizeof(text)));
	// The store keeps at most LOG_LINE_MAX - 1 text bytes.
	EXPECT_GE(info.text_len, LOG_LINE_MAX - 1);

	// Bad user memory: refused, nothing stored.
	seq = prb_next_seq(prb);
	EXPECT_EQ(devkmsg_write(&f.file, el0_user_pages::user(EL0_DATA_END - 2), 8),
		  static_cast<ssize_t>(-EFAULT));
	EXPECT_EQ(prb_next_seq(prb), seq);
}

/* Ten writes pass per interval; the rest are dropped but reported as written, and counted on release. */
KTEST(kmsg, write_rate_limit)
{
	el0_user_pages up;
	devkmsg_policy policy(0);
	struct printk_info info;
	char text[128];
	const char *src = el0_user_pages::put("<6>burst\n");
	u64 seq = prb_next_seq(prb);

	{
		kmsg_file f(O_WRONLY);
		ASSERT_EQ(f.open_rc, 0);
		for (int i = 0; i < 12; i++)
			EXPECT_EQ(devkmsg_write(&f.file, src, 9), 9);
	}
	EXPECT_EQ(prb_next_seq(prb) - seq, 11u);
	ASSERT_TRUE(read_record(prb, seq + 10, &info, text, sizeof(text)));
	EXPECT_TRUE(ends_with(text, ": 2 output lines suppressed due to ratelimiting"));
	EXPECT_EQ(strncmp(text, "printk: ", 8), 0);

	// "on": never limited, nothing to report.
	devkmsg_log = DEVKMSG_LOG_MASK_ON;
	seq = prb_next_seq(prb);
	{
		kmsg_file f(O_WRONLY);
		for (int i = 0; i < 12; i++)
			devkmsg_write(&f.file, src, 9);
	}
	EXPECT_EQ(prb_next_seq(prb) - seq, 12u);

	// "off": accepted and dropped (the open is refused first, so use a file opened before).
	kmsg_file f(O_WRONLY);
	devkmsg_log = DEVKMSG_LOG_MASK_OFF;
	seq = prb_next_seq(prb);
	EXPECT_EQ(devkmsg_write(&f.file, src, 9), 9);
	EXPECT_EQ(prb_next_seq(prb), seq);
}

KTEST(kmsg, seek_rules)
{
	devkmsg_policy policy(0);
	log_view view;
	kmsg_file f;

	ASSERT_EQ(f.open_rc, 0);
	EXPECT_EQ(f.seq(), prb_first_valid_seq(prb));
	EXPECT_EQ(devkmsg_llseek(&f.file, 1, SEEK_SET), -ESPIPE);
	EXPECT_EQ(devkmsg_llseek(&f.file, -1, SEEK_END), -ESPIPE);
	EXPECT_EQ(devkmsg_llseek(&f.file, 0, SEEK_CUR), -EINVAL);
	EXPECT_EQ(devkmsg_llseek(&f.file, 0, SEEK_HOLE), -EINVAL);
	EXPECT_EQ(devkmsg_llseek(&f.file, 0, SEEK_END), 0);
	EXPECT_EQ(f.seq(), prb_next_seq(prb));
	printk(KERN_INFO "seek-data\n");
	EXPECT_EQ(devkmsg_llseek(&f.file, 0, SEEK_SET), 0);
	EXPECT_EQ(f.seq(), prb_first_valid_seq(prb));
	// SEEK_DATA: the clear mark, which log_view put before the record above.
	EXPECT_EQ(devkmsg_llseek(&f.file, 0, SEEK_DATA), 0);
	EXPECT_EQ(f.seq(), latched_seq_read_nolock(&clear_seq));
	EXPECT_EQ(f.seq() + 1, prb_next_seq(prb));
}

KTEST(kmsg, poll_readiness)
{
	devkmsg_policy policy(0);
	kmsg_file f;
	struct devkmsg_file closed = { O_RDONLY, nullptr };

	ASSERT_EQ(f.open_rc, 0);
	devkmsg_llseek(&f.file, 0, SEEK_END);
	EXPECT_EQ(devkmsg_poll(&f.file), 0u);
	printk(KERN_INFO "poll-me\n");
	EXPECT_EQ(devkmsg_poll(&f.file), static_cast<unsigned int>(EPOLLIN | EPOLLRDNORM));
	EXPECT_EQ(devkmsg_poll(&closed), static_cast<unsigned int>(EPOLLERR | EPOLLNVAL));
	EXPECT_EQ(devkmsg_read(&closed, nullptr, 0), static_cast<ssize_t>(-EBADF));
	EXPECT_EQ(devkmsg_llseek(&closed, 0, SEEK_SET), -EBADF);
}

/* Reading needs the syslog permission, writing does not; each direction needs its open mode. */
KTEST(kmsg, open_checks)
{
	el0_user_pages up;
	int rd_rc, rdwr_rc, wr_rc;
	ssize_t read_wronly, write_rdonly;
	devkmsg_policy open_policy(0);

	{
		unprivileged_caller u;
		kmsg_file rd(O_RDONLY), rdwr(O_RDWR), wr(O_WRONLY);
		rd_rc = rd.open_rc;
		rdwr_rc = rdwr.open_rc;
		wr_rc = wr.open_rc;
		read_wronly = devkmsg_read(&wr.file, ubuf(), 256);
	}
	EXPECT_EQ(rd_rc, -EPERM);
	EXPECT_EQ(rdwr_rc, -EPERM);
	EXPECT_EQ(wr_rc, 0);
	EXPECT_EQ(read_wronly, static_cast<ssize_t>(-EBADF));

	{
		kmsg_file rd(O_RDONLY);
		write_rdonly = devkmsg_write(&rd.file, ubuf(), 1);
	}
	EXPECT_EQ(write_rdonly, static_cast<ssize_t>(-EBADF));

	// "off" refuses every open, write-only ones too.
	devkmsg_policy policy(DEVKMSG_LOG_MASK_OFF);
	kmsg_file rd(O_RDONLY), wr(O_WRONLY);
	EXPECT_EQ(rd.open_rc, -EPERM);
	EXPECT_EQ(wr.open_rc, -EPERM);
}

namespace {

const struct {
	const char *str;
	int ret, log; // log -1: unchanged
} control_cases[] = {
	{ "on", 2, DEVKMSG_LOG_MASK_ON },
	{ "off", 3, DEVKMSG_LOG_MASK_OFF },
	{ "ratelimit", 9, 0 },
	{ "on\n", 2, DEVKMSG_LOG_MASK_ON },
	{ "offline", 3, DEVKMSG_LOG_MASK_OFF },
	{ "bogus", -EINVAL, -1 },
	{ "", -EINVAL, -1 },
	{ "o", -EINVAL, -1 },
	{ nullptr, -EINVAL, -1 },
};

} // namespace

KTEST_TABLE(kmsg, control_devkmsg_keywords, control_cases, c)
{
	devkmsg_policy policy(0x55);
	char buf[16];
	char *arg = nullptr;

	if (c.str) {
		strcpy(buf, c.str);
		arg = buf;
	}
	EXPECT_EQ(__control_devkmsg(arg), c.ret);
	EXPECT_EQ(devkmsg_log, c.log < 0 ? 0x55 : c.log);
}

/* Boot with printk.devkmsg=off and ktest.expect.devkmsg_off=1: locked off. */
KTEST(kmsg, boot_option_off_refuses_open)
{
	unsigned long long expect = 0;

	if (!ktest_param_ull("ktest.expect.devkmsg_off", &expect) || !expect) {
		ktest_skip(t, "boot without printk.devkmsg=off");
		return;
	}
	EXPECT_EQ(devkmsg_log, DEVKMSG_LOG_MASK_OFF | DEVKMSG_LOG_MASK_LOCK);
	EXPECT_STREQ(devkmsg_log_str, "off");
	kmsg_file rd(O_RDONLY), wr(O_WRONLY);
	EXPECT_EQ(rd.open_rc, -EPERM);
	EXPECT_EQ(wr.open_rc, -EPERM);
}
