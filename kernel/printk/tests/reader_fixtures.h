/*
 * Fixtures for the tests of the log readers: a view of the log that holds
 * only the test's own records, an unprivileged caller, a small ring that
 * readers fall behind in, and the user buffer reads copy to.
 */
#pragma once

#include "../../../arch/arm64/kernel/tests/el0_harness.h"
#include "../../tests/cred_fixture.h"
#include "../internal.h"
#include "test_ring.h"
#include <tovek/mm_types.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>

/*
 * The clear mark and the destructive reader at the end of the log, and
 * plain text without time stamps, for the scope of a test; all put back
 * afterwards.
 */
struct log_view {
	u64 saved_clear, saved_syslog_seq;
	size_t saved_partial;
	bool saved_time;

	log_view()
	{
		unsigned long flags;

		saved_time = printk_time;
		printk_time = false;
		raw_spin_lock_irqsave(&syslog_lock, flags);
		saved_clear = latched_seq_read_nolock(&clear_seq);
		saved_syslog_seq = syslog_seq;
		saved_partial = syslog_partial;
		latched_seq_write(&clear_seq, prb_next_seq(prb));
		syslog_seq = prb_next_seq(prb);
		syslog_partial = 0;
		raw_spin_unlock_irqrestore(&syslog_lock, flags);
	}
	~log_view()
	{
		unsigned long flags;

		raw_spin_lock_irqsave(&syslog_lock, flags);
		latched_seq_write(&clear_seq, saved_clear);
		syslog_seq = saved_syslog_seq;
		syslog_partial = saved_partial;
		raw_spin_unlock_irqrestore(&syslog_lock, flags);
		printk_time = saved_time;
	}
	log_view(const log_view &) = delete;
	log_view &operator=(const log_view &) = delete;
};

/* The runner on credentials without any capability: capable() is false until the scope ends. */
struct unprivileged_caller : unprivileged_scope {};

/* 16 records and 1 KB of text: a reader falls behind after a few writes. */
inline test_ring<4, 10> small_ring;

/*
 * A final record of the given text at info level, straight into the small
 * ring: filling it takes no printk, so nothing else lands in between.
 */
inline bool small_ring_add(const char *text)
{
	struct printk_info meta = {};

	meta.level = LOGLEVEL_INFO;
	meta.flags = LOG_NEWLINE;
	return add_record(&small_ring.rb, text, meta);
}

/* A user address in the data page of el0_user_pages. */
inline char *ubuf(unsigned long off = 0)
{
	return el0_user_pages::user(EL0_DATA_VA + off);
}

/* The first len bytes a read left in the data page, as the kernel sees them (terminated). */
inline const char *user_text(ssize_t len)
{
	char *view = reinterpret_cast<char *>(el0_user_pages::kernel_view(EL0_DATA_VA));

	view[len > 0 ? len : 0] = '\0';
	return view;
}
