/*
 * Fixtures for the tests of the log readers: a view of the log that holds
 * only the test's own records, an unprivileged caller, and a small ring
 * that readers fall behind in.
 */
#pragma once

#include "../internal.h"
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

/*
 * The boot task seen as a task with a user address space: capable() is
 * false for it until the scope ends.
 */
struct unprivileged_caller {
	struct mm_struct fake_mm;
	struct mm_struct *saved_mm;

	unprivileged_caller() : fake_mm(), saved_mm(current->mm) { current->mm = &fake_mm; }
	~unprivileged_caller() { current->mm = saved_mm; }
	unprivileged_caller(const unprivileged_caller &) = delete;
	unprivileged_caller &operator=(const unprivileged_caller &) = delete;
};

/* 16 records and 1 KB of text: a reader falls behind after a few writes. */
constexpr unsigned int SMALL_DESCBITS = 4, SMALL_TEXTBITS = 10;
inline char small_text[1U << SMALL_TEXTBITS] __aligned(8);
inline struct prb_desc small_descs[1U << SMALL_DESCBITS];
inline struct printk_info small_infos[1U << SMALL_DESCBITS];
inline struct printk_ringbuffer small_ring;

/*
 * The small ring in place of the log for the scope of a test. Messages
 * printed meanwhile land in it, so checks come after the scope.
 */
struct small_log {
	struct printk_ringbuffer *saved = prb;

	small_log()
	{
		prb_init(&small_ring, small_text, SMALL_TEXTBITS, small_descs, SMALL_DESCBITS, small_infos);
		prb = &small_ring;
	}
	~small_log() { prb = saved; }
	small_log(const small_log &) = delete;
	small_log &operator=(const small_log &) = delete;
};

/* A final record of the given text at info level, straight into the small ring. */
inline bool small_log_add(const char *text)
{
	struct prb_reserved_entry e;
	struct printk_record r;
	size_t len = strlen(text);

	prb_rec_init_wr(&r, static_cast<unsigned int>(len));
	if (!prb_reserve(&e, &small_ring, &r))
		return false;
	memcpy(r.text_buf, text, len);
	r.info->text_len = static_cast<u16>(len);
	r.info->level = LOGLEVEL_INFO;
	r.info->flags = LOG_NEWLINE;
	prb_final_commit(&e);
	return true;
}
