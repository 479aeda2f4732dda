/*
 * The syslog actions on the real log: argument checks, the destructive
 * read in whole records and in pieces, the whole-log read that keeps the
 * newest records, the clear mark, the console-level controls, the sizes,
 * the permission check and the system-call entry.
 */
#include <asm/ptrace.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/printk.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/syscalls.h>
#include <tovek/syslog.h>

#include "reader_fixtures.h"

namespace {

const struct {
	int type;
	bool with_buf;
	int len;
	int want;
} bad_argument_cases[] = {
	{ 11, true, 10, -EINVAL },
	{ -1, true, 10, -EINVAL },
	{ SYSLOG_ACTION_READ, false, 10, -EINVAL },
	{ SYSLOG_ACTION_READ, true, -1, -EINVAL },
	{ SYSLOG_ACTION_READ, true, 0, 0 }, // returns at once, no wait
	{ SYSLOG_ACTION_READ_ALL, false, 10, -EINVAL },
	{ SYSLOG_ACTION_READ_ALL, true, -5, -EINVAL },
	{ SYSLOG_ACTION_READ_ALL, true, 0, 0 },
	{ SYSLOG_ACTION_READ_CLEAR, false, 10, -EINVAL },
	{ SYSLOG_ACTION_READ_CLEAR, true, 0, 0 },
	{ SYSLOG_ACTION_CONSOLE_LEVEL, true, 9, -EINVAL },
	{ SYSLOG_ACTION_CONSOLE_LEVEL, true, 0, -EINVAL },
	{ SYSLOG_ACTION_CLOSE, false, 0, 0 },
	{ SYSLOG_ACTION_OPEN, false, 0, 0 },
};

} // namespace

KTEST_TABLE(syslog, bad_arguments, bad_argument_cases, c)
{
	el0_user_pages up;
	log_view view;
	int level = console_loglevel;

	EXPECT_EQ(do_syslog(c.type, c.with_buf ? ubuf() : nullptr, c.len, SYSLOG_FROM_READER), c.want);
	EXPECT_EQ(console_loglevel, level);
}

/* A kernel address is no user buffer, however valid it is. */
KTEST(syslog, kernel_buffer_is_refused)
{
	static char kbuf[64];
	el0_user_pages up; // the address limit of a system call
	log_view view;

	printk(KERN_INFO "syslog-kbuf\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, kbuf, sizeof(kbuf), SYSLOG_FROM_READER), -EFAULT);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, kbuf, sizeof(kbuf), SYSLOG_FROM_READER), -EFAULT);
	EXPECT_EQ(kbuf[0], '\0');
}

KTEST(syslog, read_takes_whole_records)
{
	el0_user_pages up;
	log_view view;

	printk(KERN_INFO "rec-one\n");
	printk(KERN_ERR "rec-two\n");
	printk(KERN_INFO "rec-three\n");
	// Room for two and a half: the third stays for the next read.
	int n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 25, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>rec-one\n<3>rec-two\n");
	n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 100, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>rec-three\n");
}

/* A record longer than the read comes in pieces, all in the format it began with. */
KTEST(syslog, partial_read_keeps_format)
{
	el0_user_pages up;
	log_view view;
	char first[16];

	printk(KERN_INFO "partial-record-0123456789\n");
	int n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 10, SYSLOG_FROM_READER);
	ASSERT_EQ(n, 10);
	memcpy(first, user_text(n), 10);
	first[10] = '\0';
	EXPECT_STREQ(first, "<6>partial");

	// Unread bytes count the piece already taken.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
		  static_cast<int>(strlen("<6>partial-record-0123456789\n")) - 10);

	printk_time = true;
	n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 100, SYSLOG_FROM_READER);
	printk_time = false;
	EXPECT_STREQ(user_text(n), "-record-0123456789\n");
}

/*
 * A copy that faults gives the record back: the next read returns it
 * instead of losing it.
 */
KTEST(syslog, read_fault_keeps_record)
{
	el0_user_pages up;
	log_view view;

	printk(KERN_INFO "fault-kept\n");
	// The buffer's end lies in the unmapped page after the data page.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ, el0_user_pages::user(EL0_DATA_END - 4), 64,
			    SYSLOG_FROM_READER),
		  -EFAULT);
	int n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 64, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>fault-kept\n");
}

KTEST(syslog, read_all_returns_newest_that_fit)
{
	el0_user_pages up;
	log_view view;

	printk(KERN_INFO "all-A\n");
	printk(KERN_INFO "all-B\n");
	printk(KERN_INFO "all-C\n");
	// Each record is 9 bytes: 20 hold the two newest, complete.
	int n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 20, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>all-B\n<6>all-C\n");
	n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 100, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>all-A\n<6>all-B\n<6>all-C\n");
	// Not even one fits: nothing, rather than a cut record.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 5, SYSLOG_FROM_READER), 0);
	// Reading all is not destructive: the reader still has them.
	n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 100, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>all-A\n<6>all-B\n<6>all-C\n");
}

KTEST(syslog, read_clear_then_read_all_sees_only_new)
{
	el0_user_pages up;
	log_view view;

	printk(KERN_INFO "before-clear\n");
	int n = do_syslog(SYSLOG_ACTION_READ_CLEAR, ubuf(), 100, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>before-clear\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 100, SYSLOG_FROM_READER), 0);
	printk(KERN_INFO "after-clear\n");
	n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 100, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>after-clear\n");

	// Clear (5) moves the mark the same way.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 100, SYSLOG_FROM_READER), 0);
}

/*
 * A copy fault in read-and-clear sets the mark at the record whose copy
 * failed: the records before it were returned, that one was not.
 */
KTEST(syslog, read_clear_fault_keeps_unreturned_record)
{
	el0_user_pages up;
	log_view view;

	printk(KERN_INFO "clr-A\n");
	printk(KERN_INFO "clr-B\n");
	// 12 bytes before the unmapped page: the first record (9 bytes) fits.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_READ_CLEAR, el0_user_pages::user(EL0_DATA_END - 12), 64,
			    SYSLOG_FROM_READER),
		  -EFAULT);
	int n = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 100, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>clr-B\n");
}

/*
 * A destructive reader overrun by more than the ring holds goes on with
 * the oldest record left, and a pending partial read is dropped: its
 * record is gone.
 */
KTEST(syslog, overrun_reader_moves_to_oldest)
{
	el0_user_pages up;
	log_view view;
	u64 first_valid = 0, next_seq = 0, seq_after = ~0ULL;
	size_t partial_after = ~0UL;
	int unread = -1, n = -1;
	bool added = true;
	char text[32], want[32];

	{
		log_on_ring log(small_ring.init());

		for (int i = 0; i < 40; i++) {
			snprintf(text, sizeof(text), "fill-%d", i);
			added &= small_ring_add(text);
		}
		first_valid = prb_first_valid_seq(prb);
		next_seq = prb_next_seq(prb);
		raw_spin_lock_irq(&syslog_lock);
		syslog_seq = 0;
		syslog_partial = 3;
		raw_spin_unlock_irq(&syslog_lock);

		unread = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);
		seq_after = racy_read(syslog_seq);
		partial_after = racy_read(syslog_partial);

		raw_spin_lock_irq(&syslog_lock);
		syslog_seq = 0;
		syslog_partial = 3;
		raw_spin_unlock_irq(&syslog_lock);
		n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 11, SYSLOG_FROM_READER);
	}
	ASSERT_TRUE(added);
	ASSERT_TRUE(first_valid > 10);
	EXPECT_EQ(seq_after, first_valid);
	EXPECT_EQ(partial_after, 0u);
	// Every survivor renders as "<6>fill-NN\n".
	EXPECT_EQ(unread, static_cast<int>((next_seq - first_valid) * 11));
	snprintf(want, sizeof(want), "<6>fill-%llu\n", static_cast<unsigned long long>(first_valid));
	EXPECT_STREQ(user_text(n), want);
}

KTEST(syslog, console_off_off_on_restores_first_level)
{
	int saved = console_loglevel, saved_min = minimum_console_loglevel;

	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 5, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 5);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, minimum_console_loglevel);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 5);
	// Nothing saved any more: a second on changes nothing.
	console_loglevel = 6;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 6);

	// Setting a level ends a console-off; below the minimum it is raised.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER), 0);
	minimum_console_loglevel = 3;
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 2, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 3);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(console_loglevel, 3);

	minimum_console_loglevel = saved_min;
	console_loglevel = saved;
}

KTEST(syslog, sizes)
{
	el0_user_pages up;
	log_view view;

	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER),
		  static_cast<int>(log_buf_len));
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);

	printk(KERN_INFO "size-1\n");
	printk(KERN_INFO "two\nlines\n");
	// A prefix per line, the text and its final newline.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER),
		  static_cast<int>(strlen("<6>size-1\n<6>two\n<6>lines\n")));
	// The procfs file's poll asks for records, not bytes.
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
	int n = do_syslog(SYSLOG_ACTION_READ, ubuf(), 200, SYSLOG_FROM_READER);
	EXPECT_STREQ(user_text(n), "<6>size-1\n<6>two\n<6>lines\n");
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER), 0);
}

/*
 * A task without CAP_SYSLOG gets no restricted action. Read-all and
 * size-of-buffer pass the capability check, but the interim security hook
 * refuses every unprivileged caller, so they are refused too.
 * PENDING(lsm): expect them to pass once security_syslog is the security
 * modules' hook.
 */
KTEST(syslog, unprivileged_caller_is_refused)
{
	el0_user_pages up;
	log_view view;
	int level = console_loglevel;
	int restricted[6], open_rc, read_all, size_buf, proc_read;

	{
		unprivileged_caller u;
		restricted[0] = do_syslog(SYSLOG_ACTION_READ, ubuf(), 10, SYSLOG_FROM_READER);
		restricted[1] = do_syslog(SYSLOG_ACTION_READ_CLEAR, ubuf(), 10, SYSLOG_FROM_READER);
		restricted[2] = do_syslog(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER);
		restricted[3] = do_syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0, SYSLOG_FROM_READER);
		restricted[4] = do_syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 3, SYSLOG_FROM_READER);
		restricted[5] = do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_READER);
		open_rc = do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
		read_all = do_syslog(SYSLOG_ACTION_READ_ALL, ubuf(), 10, SYSLOG_FROM_READER);
		size_buf = do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER);
		proc_read = check_syslog_permissions(SYSLOG_ACTION_READ, SYSLOG_FROM_PROC);
	}
	for (int rc : restricted)
		EXPECT_EQ(rc, -EPERM);
	EXPECT_EQ(open_rc, -EPERM);
	EXPECT_EQ(read_all, -EPERM);
	EXPECT_EQ(size_buf, -EPERM);
	EXPECT_EQ(proc_read, -EPERM);
	EXPECT_EQ(console_loglevel, level);

	// The same calls from a kernel task pass.
	EXPECT_EQ(check_syslog_permissions(SYSLOG_ACTION_CLEAR, SYSLOG_FROM_READER), 0);
	EXPECT_EQ(check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER), 0);
}

/* The system call reaches do_syslog with its three arguments, x0 cut to an int. */
KTEST(syslog, system_call_entry)
{
	struct pt_regs regs;

	EXPECT_TRUE(sys_call_table[__NR_syslog] == __arm64_sys_syslog);
	memset(&regs, 0, sizeof(regs));
	regs.regs[0] = 0xffffffff00000000ULL | SYSLOG_ACTION_SIZE_BUFFER;
	EXPECT_EQ(__arm64_sys_syslog(&regs), static_cast<long>(log_buf_len));
	regs.regs[0] = 42;
	EXPECT_EQ(__arm64_sys_syslog(&regs), static_cast<long>(-EINVAL));
	regs.regs[0] = SYSLOG_ACTION_CONSOLE_LEVEL;
	regs.regs[2] = 9;
	EXPECT_EQ(__arm64_sys_syslog(&regs), static_cast<long>(-EINVAL));
}
