/*
 * Storing messages: level and continuation prefixes, who the caller is,
 * the length limit and the truncation of what the ring cannot take, and
 * the small helpers around printk.
 */
#include "../internal.h"
#include "test_ring.h"
#include <tovek/jiffies.h>
#include <tovek/init.h>
#include <tovek/ktest.h>
#include <tovek/panic.h>
#include <tovek/preempt.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/string.h>

/* The printk CPU lock's state, which no header shares. */
extern "C" {
extern atomic_t printk_cpulock_owner;
extern atomic_t printk_cpulock_nested;
}

namespace {

/* A copy of one record of the log in use. */
struct record_copy {
	struct printk_info info;
	char text[CONSOLE_LOG_MAX];
	bool ok;
};

/* The record `back` places before the newest readable one (0: the newest). */
record_copy read_back(unsigned int back)
{
	record_copy c = {};
	u64 next = prb_next_seq(prb);

	if (next >= back + 1)
		c.ok = read_record(prb, next - 1 - back, &c.info, c.text, sizeof(c.text));
	return c;
}

/* Messages printed from a (pretend) hard-interrupt handler. */
__printf(1, 2) int printk_in_hardirq(const char *fmt, ...)
{
	va_list args;

	__preempt_count_add(HARDIRQ_OFFSET);
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	__preempt_count_sub(HARDIRQ_OFFSET);
	return r;
}

__printf(1, 2) int store(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int r = vprintk_store(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
	va_end(args);
	return r;
}

__printf(4, 5) int emit(int facility, int level, const struct dev_printk_info *dev_info,
			const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dev_info, fmt, args);
	va_end(args);
	return r;
}

} // namespace

static const struct {
	const char *msg;
	int level;
	const char *text;
	u8 flags;
} prefix_cases[] = {
	{ KERN_ERR "ktest: an error\n", 3, "ktest: an error", LOG_NEWLINE },
	{ "ktest: no level\n", MESSAGE_LOGLEVEL_DEFAULT, "ktest: no level", LOG_NEWLINE },
	// The first level wins; every prefix is removed.
	{ KERN_INFO KERN_ERR "ktest: two levels\n", 6, "ktest: two levels", LOG_NEWLINE },
	// Nothing open to continue: a record of its own that keeps the mark.
	{ KERN_CONT KERN_NOTICE "ktest: lone continuation\n", 5, "ktest: lone continuation",
	  LOG_NEWLINE | LOG_CONT },
	// A prefix whose second byte is no level ends the scan and stays in the text.
	{ KERN_SOH "x" "ktest: odd prefix\n", MESSAGE_LOGLEVEL_DEFAULT, KERN_SOH "x" "ktest: odd prefix",
	  LOG_NEWLINE },
	// The level is looked for in the first 7 bytes only, yet all prefixes go.
	{ KERN_CONT KERN_CONT KERN_CONT KERN_ERR "ktest: late level\n", MESSAGE_LOGLEVEL_DEFAULT,
	  "ktest: late level", LOG_NEWLINE | LOG_CONT },
};

KTEST_TABLE(printk, level_and_flags_from_prefix, prefix_cases, c)
{
	printk("%s", c.msg);
	record_copy r = read_back(0);
	ASSERT_TRUE(r.ok);
	EXPECT_STREQ(r.text, c.text);
	EXPECT_EQ(r.info.level, c.level);
	EXPECT_EQ(r.info.flags, c.flags);
	EXPECT_EQ(r.info.facility, 0);
}

static const struct dev_printk_info ktest_dev_info = { "ktest", "+ktest:dev0" };

static const struct {
	int facility, level;
	bool dev;
	const char *msg;
	int want_level;
	const char *text;
} emit_cases[] = {
	// A level passed in wins over the prefix, which is still removed.
	{ 0, LOGLEVEL_NOTICE, false, KERN_ERR "ktest: level given\n", 5, "ktest: level given" },
	// Other facilities (user space writers) keep their text as it is.
	{ 1, LOGLEVEL_INFO, false, KERN_ERR "ktest: user facility\n", 6, KERN_ERR "ktest: user facility" },
	// Device information closes the record even without a newline.
	{ 0, LOGLEVEL_DEFAULT, true, "ktest: device line", MESSAGE_LOGLEVEL_DEFAULT, "ktest: device line" },
	// The scheduler's level takes the prefix like the default one.
	{ 0, LOGLEVEL_SCHED, false, KERN_ERR "ktest: from the scheduler\n", 3, "ktest: from the scheduler" },
};

KTEST_TABLE(printk, emit_level_facility_and_device, emit_cases, c)
{
	int n = emit(c.facility, c.level, c.dev ? &ktest_dev_info : nullptr, "%s", c.msg);
	record_copy r = read_back(0);

	ASSERT_TRUE(r.ok);
	EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
	EXPECT_STREQ(r.text, c.text);
	EXPECT_EQ(r.info.level, c.want_level);
	EXPECT_EQ(r.info.facility, c.facility);
	EXPECT_EQ(r.info.flags, LOG_NEWLINE);
	EXPECT_STREQ(r.info.dev_info.subsystem, c.dev ? "ktest" : "");
	EXPECT_STREQ(r.info.dev_info.device, c.dev ? "+ktest:dev0" : "");
}

KTEST(printk, suppressed_after_panic_stores_nothing)
{
	u64 next = prb_next_seq(prb);

	WRITE_ONCE(suppress_printk, 1);
	int n = printk(KERN_ERR "ktest: suppressed\n");
	WRITE_ONCE(suppress_printk, 0);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(prb_next_seq(prb), next);
}

KTEST(printk, continuation_extends_own_open_record)
{
	printk(KERN_INFO "ktest: a");
	printk(KERN_CONT "b");
	printk(KERN_CONT "c\n");
	record_copy r = read_back(0);
	ASSERT_TRUE(r.ok);
	EXPECT_STREQ(r.text, "ktest: abc");
	// The level and flags are those of the first part, plus the final newline.
	EXPECT_EQ(r.info.level, 6);
	EXPECT_EQ(r.info.flags, LOG_NEWLINE);
}

KTEST(printk, continuation_after_another_caller_is_own_record)
{
	printk(KERN_INFO "ktest: a");
	printk_in_hardirq(KERN_INFO "ktest: from an interrupt\n");
	printk(KERN_CONT "b\n");

	record_copy first = read_back(2), irq = read_back(1), last = read_back(0);
	ASSERT_TRUE(first.ok && irq.ok && last.ok);
	EXPECT_STREQ(first.text, "ktest: a");
	EXPECT_STREQ(irq.text, "ktest: from an interrupt");
	EXPECT_STREQ(last.text, "b");
	EXPECT_EQ(last.info.level, MESSAGE_LOGLEVEL_DEFAULT);
	EXPECT_EQ(last.info.flags, LOG_NEWLINE | LOG_CONT);
}

KTEST(printk, continuation_beyond_992_bytes_is_own_record)
{
	static char part[701];

	memset(part, 'p', 700);
	part[700] = '\0';
	printk(KERN_INFO "%s", part);
	printk(KERN_CONT "%s\n", part);

	record_copy first = read_back(1), last = read_back(0);
	ASSERT_TRUE(first.ok && last.ok);
	// The open record is left as it was.
	EXPECT_EQ(first.info.text_len, 700);
	EXPECT_EQ(first.info.level, 6);
	EXPECT_EQ(last.info.text_len, 700);
	EXPECT_EQ(last.info.level, MESSAGE_LOGLEVEL_DEFAULT);
	EXPECT_EQ(last.info.flags, LOG_NEWLINE | LOG_CONT);
}

KTEST(printk, caller_id_names_task_or_cpu)
{
	printk(KERN_INFO "ktest: from the task\n");
	record_copy task = read_back(0);
	printk_in_hardirq(KERN_INFO "ktest: from an interrupt\n");
	record_copy irq = read_back(0);

	ASSERT_TRUE(task.ok && irq.ok);
	EXPECT_EQ(task.info.caller_id, static_cast<u32>(current->pid));
	EXPECT_EQ(irq.info.caller_id, 0x80000000U + raw_smp_processor_id());
}

KTEST(printk, time_stamp_taken_at_the_call)
{
	u64 before = local_clock();
	printk(KERN_INFO "ktest: stamped\n");
	u64 after = local_clock();
	record_copy r = read_back(0);

	ASSERT_TRUE(r.ok);
	EXPECT_LE(before, r.info.ts_nsec);
	EXPECT_LE(r.info.ts_nsec, after);
}

KTEST(printk, long_message_cut_to_991_bytes)
{
	static char big[2001];

	memset(big, 'x', 2000);
	big[2000] = '\0';
	// No level prefix: a prefix would take its two bytes of the 992 too.
	EXPECT_EQ(printk("%s\n", big), 991);
	// The newline fell beyond the cut, yet the record is closed and readable at once.
	record_copy r = read_back(0);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.info.text_len, 991);
	EXPECT_EQ(strspn(r.text, "x"), static_cast<size_t>(991));
	EXPECT_EQ(r.info.flags, LOG_NEWLINE);
}

/* A ring too small for some messages: 16 records, 512 bytes of text. */
static test_ring<4, 9> small_text_ring;

KTEST(printk, message_too_big_for_ring_truncated_to_a_quarter)
{
	static char big[601];
	int stored, fits;

	memset(big, 'y', 600);
	big[600] = '\0';
	// Only this CPU writes; interrupts off keep anything else out of the small ring.
	unsigned long flags = arch_local_irq_save();
	{
		log_on_ring log(small_text_ring.init());
		stored = store("%s\n", big);
		fits = store("ktest: fits\n");
	}
	arch_local_irq_restore(flags);

	// A quarter of 512 bytes, the terminating zero and the marker included.
	EXPECT_EQ(stored, 127);
	EXPECT_EQ(fits, 11);

	struct printk_info info;
	char text[256];
	ASSERT_TRUE(read_record(&small_text_ring.rb, 0, &info, text, sizeof(text)));
	EXPECT_EQ(info.seq, 0u);
	ASSERT_EQ(info.text_len, 127);
	EXPECT_EQ(strspn(text, "y"), static_cast<size_t>(116));
	EXPECT_EQ(memcmp(text + 116, "<truncated>", 11), 0);
	// Closed, like any cut message.
	EXPECT_EQ(info.flags, LOG_NEWLINE);
}

/*
 * Scheduler messages leave the consoles alone: the record waits for the
 * lazy work or, while there is none, for the next direct message.
 */
KTEST(printk, deferred_output_waits)
{
	bool saved_ready = __printk_percpu_data_ready;

	printk_deferred(KERN_DEBUG "ktest: deferred\n");
	// Without the console lock: where the consoles got to between this case's own prints.
	u64 stored = prb_next_seq(prb), printed = racy_read(console_seq);
	printk(KERN_DEBUG "ktest: direct\n");
	u64 stored_direct = prb_next_seq(prb), printed_direct = racy_read(console_seq);
	EXPECT_LT(printed, stored);
	EXPECT_EQ(printed_direct, stored_direct);

	// With per-CPU data ready the work is marked, and running it prints.
	__printk_percpu_data_ready = true;
	printk_deferred(KERN_DEBUG "ktest: deferred\n");
	stored = prb_next_seq(prb);
	printed = racy_read(console_seq);
	wake_up_klogd_work_func(nullptr);
	u64 printed_by_work = racy_read(console_seq);
	__printk_percpu_data_ready = saved_ready;

	EXPECT_LT(printed, stored);
	EXPECT_EQ(printed_by_work, stored);
}

static const struct {
	int level;
	const char *msg;
	bool waits;
} boot_delay_cases[] = {
	{ LOGLEVEL_ERR, "ktest: visible\n", true },
	{ LOGLEVEL_DEBUG, "ktest: below the console level\n", false },
	// Not resolved yet: the default level always counts as visible.
	{ LOGLEVEL_DEFAULT, KERN_DEBUG "ktest: level from the prefix\n", true },
};

KTEST_TABLE(printk, boot_delay_only_for_visible_messages, boot_delay_cases, c)
{
	ktest_timed(t, 3, [&](struct ktest *t) {
		const int delay_ms = 100;

		if (system_state >= SYSTEM_RUNNING) {
			ktest_skip(t, "boot is over");
			return;
		}
		int saved_delay = boot_delay, saved_level = console_loglevel;
		unsigned long long saved_loops = loops_per_msec;
		bool saved_ignore = ignore_loglevel;

		boot_delay = delay_ms;
		loops_per_msec = 1ULL << 40; // the tick count ends the wait
		console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
		ignore_loglevel = false;
		u64 t0 = local_clock();
		emit(0, c.level, nullptr, "%s", c.msg);
		u64 took_ms = (local_clock() - t0) / 1000000;
		boot_delay = saved_delay;
		loops_per_msec = saved_loops;
		console_loglevel = saved_level;
		ignore_loglevel = saved_ignore;

		if (c.waits)
			EXPECT_GE(took_ms, static_cast<u64>(delay_ms - 10));
		else
			EXPECT_LT(took_ms, static_cast<u64>(delay_ms / 2));
	});
}

KTEST(printk, print_delay_after_each_message)
{
	int saved = printk_delay_msec;

	printk_delay_msec = 30;
	u64 t0 = local_clock();
	printk(KERN_DEBUG "ktest: delayed\n");
	u64 took_ms = (local_clock() - t0) / 1000000;
	printk_delay_msec = saved;
	EXPECT_GE(took_ms, 30u);
}

KTEST(printk, timed_ratelimit_first_call_passes)
{
	unsigned long stamp = 0;

	EXPECT_TRUE(printk_timed_ratelimit(&stamp, 10000));
	EXPECT_NE(stamp, 0ul);
	EXPECT_TRUE(time_before_eq(stamp, jiffies));
	// Within the interval of the stored time: refused, the time kept.
	unsigned long kept = stamp;
	EXPECT_FALSE(printk_timed_ratelimit(&stamp, 10000));
	EXPECT_EQ(stamp, kept);
	// Long past: allowed again.
	stamp = jiffies - msecs_to_jiffies(20000);
	EXPECT_TRUE(printk_timed_ratelimit(&stamp, 10000));
}

KTEST(printk, cpu_lock_nests_on_its_owner)
{
	unsigned long flags = arch_local_irq_save();
	int cpu = static_cast<int>(raw_smp_processor_id());

	EXPECT_EQ(__printk_cpu_trylock(), 1);
	EXPECT_EQ(__printk_cpu_trylock(), 1);
	__printk_cpu_unlock();
	// One unlock less than locks: still this CPU's.
	EXPECT_EQ(atomic_read(&printk_cpulock_owner), cpu);
	__printk_cpu_unlock();
	EXPECT_EQ(atomic_read(&printk_cpulock_owner), -1);
	EXPECT_EQ(atomic_read(&printk_cpulock_nested), 0);

	// Held by another CPU: refused, nothing counted.
	atomic_set(&printk_cpulock_owner, cpu + 1);
	EXPECT_EQ(__printk_cpu_trylock(), 0);
	EXPECT_EQ(atomic_read(&printk_cpulock_nested), 0);
	atomic_set(&printk_cpulock_owner, -1);
	arch_local_irq_restore(flags);
}
