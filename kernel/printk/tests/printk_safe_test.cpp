/*
 * printk in NMI and inside printk-safe sections: the text waits in a
 * per-CPU buffer and reaches the ring, line by line, when flushed.
 */
#include "../internal.h"
#include "test_ring.h"
#include <tovek/cpumask.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

static char rec_text[LOG_LINE_MAX + 1];

/* The text of the record seq (zero-terminated in rec_text), or nullptr. */
static const char *record_at(u64 seq, struct printk_info *info)
{
	return read_record(prb, seq, info, rec_text, sizeof(rec_text)) ? rec_text : nullptr;
}

/* Starts from empty buffers; returns where the ring will store next. */
static u64 clean_start(void)
{
	printk_safe_flush();
	return prb_next_seq(prb);
}

static int printk_in_nmi(const char *text)
{
	printk_nmi_enter();
	int n = printk("%s", text);
	printk_nmi_exit();
	return n;
}

struct expected_line {
	int level; // -1: the default message level
	const char *text;
	bool newline;
};

static const struct {
	const char *in;
	struct expected_line out[3];
} flush_cases[] = {
	{ KERN_ERR "one\n" KERN_INFO "two\n", { { 3, "one", true }, { 6, "two", true } } },
	// A prefix inside a line ends the text before it.
	{ "abc" KERN_INFO "def\n", { { -1, "abc", false }, { 6, "def", true } } },
	// A partial last line is closed by a continuation newline.
	{ KERN_ERR "partial", { { 3, "partial", true } } },
	{ "x\ny", { { -1, "x", true }, { -1, "y", true } } },
	{ KERN_INFO KERN_ERR "first level wins\n", { { 6, "first level wins", true } } },
};

KTEST_TABLE(printk_safe, nmi_text_reaches_the_ring_only_when_flushed, flush_cases, c)
{
	struct printk_info info;
	u64 seq = clean_start();

	int n = printk_in_nmi(c.in);
	u64 before_flush = prb_next_seq(prb);
	EXPECT_EQ(n, static_cast<int>(strlen(c.in)));
	EXPECT_EQ(before_flush, seq);

	printk_safe_flush();
	for (const struct expected_line &l : c.out) {
		if (!l.text)
			break;
		const char *text = record_at(seq++, &info);
		if (!EXPECT_TRUE(text))
			return;
		EXPECT_STREQ(text, l.text);
		EXPECT_EQ(info.level, l.level < 0 ? default_message_loglevel : l.level);
		EXPECT_EQ(!!(info.flags & LOG_NEWLINE), l.newline);
	}
	EXPECT_EQ(prb_next_seq(prb), seq);
}

static char line[1021];

KTEST(printk_safe, full_buffer_counts_lost_messages)
{
	struct printk_info info;
	int stored = 0, returns[10];
	u64 seq = clean_start();

	// Seven lines of 1,020 bytes and one of 1,019 fill the buffer to
	// 8,159 bytes (one is kept for the terminating zero); the last two
	// messages find no room. Debug lines: the consoles need not show them.
	memcpy(line, KERN_DEBUG, 2);
	memset(line + 2, 'x', sizeof(line) - 4);
	line[sizeof(line) - 2] = '\n';
	printk_nmi_enter();
	for (int i = 0; i < 10; i++)
		returns[i] = printk(i == 7 ? "%.1018s\n" : "%s", line);
	printk_nmi_exit();

	for (int i = 0; i < 8; i++)
		stored += returns[i];
	EXPECT_EQ(stored, 8159);
	EXPECT_EQ(returns[8], 0);
	EXPECT_EQ(returns[9], 0);

	printk_safe_flush();
	// Each line is cut to what one record holds (less its prefix); then
	// the report.
	for (u64 i = 0; i < 8; i++) {
		ASSERT_TRUE(record_at(seq + i, &info));
		EXPECT_EQ(info.text_len, LOG_LINE_MAX - 1 - 2);
		EXPECT_EQ(info.level, 7);
	}
	EXPECT_STREQ(record_at(seq + 8, &info), "Lost 2 message(s)!");
	EXPECT_EQ(prb_next_seq(prb), seq + 9);

	// The buffer takes text again.
	EXPECT_EQ(printk_in_nmi("again\n"), 6);
	printk_safe_flush();
	EXPECT_STREQ(record_at(seq + 9, &info), "again");
}

KTEST(printk_safe, nmi_direct_goes_straight_to_the_ring)
{
	struct printk_info info;
	u64 seq = clean_start();

	printk_nmi_enter();
	printk_nmi_direct_enter();
	int n = printk(KERN_ERR "direct\n");
	u64 after = prb_next_seq(prb);
	printk_nmi_direct_exit();
	printk_nmi_exit();

	EXPECT_EQ(n, 6); // the stored text, without prefix and newline
	EXPECT_EQ(after, seq + 1);
	EXPECT_STREQ(record_at(seq, &info), "direct");
	EXPECT_EQ(info.level, 3);
}

KTEST(printk_safe, nmi_direct_needs_nmi_context)
{
	printk_nmi_direct_enter();
	int ctx = this_cpu_read(printk_context);
	printk_nmi_direct_exit();
	EXPECT_EQ(ctx & PRINTK_NMI_DIRECT_CONTEXT_MASK, 0);
}

/* NMI is tested before the safe count; each buffer is flushed NMI first. */
KTEST(printk_safe, nmi_wins_over_a_safe_section)
{
	struct printk_info info;
	unsigned long flags;
	u64 seq = clean_start();

	printk_safe_enter_irqsave(flags);
	printk("in safe\n");
	printk_nmi_enter();
	printk("in nmi\n");
	printk_nmi_exit();
	printk_safe_exit_irqrestore(flags);
	u64 before_flush = prb_next_seq(prb);

	printk_safe_flush();
	EXPECT_EQ(before_flush, seq);
	EXPECT_STREQ(record_at(seq, &info), "in nmi");
	EXPECT_STREQ(record_at(seq + 1, &info), "in safe");
}

/* Without the flush work, the next safe printk stores what waited. */
KTEST(printk_safe, waiting_text_follows_the_next_direct_message)
{
	struct printk_info info;
	unsigned long flags;
	u64 seq = clean_start();

	printk_safe_enter_irqsave(flags);
	printk("waited\n");
	printk_safe_exit_irqrestore(flags);
	printk("direct\n");

	EXPECT_STREQ(record_at(seq, &info), "direct");
	EXPECT_STREQ(record_at(seq + 1, &info), "waited");
}

/* A broken length is reported once and the buffer is usable again. */
KTEST(printk_safe, flush_recovers_from_a_bad_length)
{
	struct printk_info info;
	struct printk_safe_seq_buf *s = this_cpu_ptr(&nmi_print_seq);
	u64 seq = clean_start();

	atomic_set(&s->len, 9000);
	printk_safe_flush();
	EXPECT_STREQ(record_at(seq, &info), "printk_safe_flush: internal error");
	EXPECT_EQ(atomic_read(&s->len), 0);

	EXPECT_EQ(printk_in_nmi("fine\n"), 5);
	printk_safe_flush();
	EXPECT_STREQ(record_at(seq + 1, &info), "fine");
}

/*
 * A flusher that stopped for the panic holds the lock: with no other CPU
 * running it is taken over, else the flush would wait for ever.
 */
KTEST(printk_safe, flush_on_panic_takes_over_a_held_lock)
	__no_lock_check("the panic flush takes over the lock this case holds, as it would a stopped CPU's")
{
	struct printk_info info;
	unsigned long flags;

	if (cpumask_weight(cpu_online_mask) != 1) {
		ktest_skip(t, "more than one CPU online");
		return;
	}
	u64 seq = clean_start();

	EXPECT_EQ(printk_in_nmi("at panic\n"), 9);
	flags = arch_local_irq_save();
	raw_spin_lock(&safe_read_lock);
	printk_safe_flush_on_panic();
	bool still_locked = raw_spin_is_locked(&safe_read_lock);
	arch_local_irq_restore(flags);

	EXPECT_FALSE(still_locked);
	EXPECT_STREQ(record_at(seq, &info), "at panic");
}
