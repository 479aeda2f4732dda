/*
 * The log buffer set-up: size requests, the CPU share, copying records
 * into a new ring, and (in the boot with "log_buf_len=") the switch.
 */
#include "../../../lib/tests/dynamic_debug_fixture.h"
#include "../internal.h"
#include "test_ring.h"
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/memblock.h>
#include "../../../mm/tests/memblock_fixture.h"
#include <tovek/clocksource/arm_arch_timer.h>
#include <asm/irqflags.h>
#include <asm/memory.h>
#include <asm/sysreg.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/syslog.h>

/* Runs fn with log_buf_len at the static 1 MiB and no size requested. */
template <typename Fn>
static unsigned long requested_size(Fn fn)
{
	unsigned long saved_new = new_log_buf_len;
	u32 saved_len = log_buf_len;

	new_log_buf_len = 0;
	log_buf_len = SZ_1M;
	fn();
	unsigned long got = new_log_buf_len;
	log_buf_len = saved_len;
	new_log_buf_len = saved_new;
	return got;
}

static const struct {
	u64 size;
	unsigned long want; // 0: nothing requested
	bool over_2g;
} len_cases[] = {
	{ 3 * SZ_1M, 4 * SZ_1M, false },
	{ 4 * SZ_1M, 4 * SZ_1M, false },
	{ 2 * SZ_1M + 1, 4 * SZ_1M, false },
	{ 512 * 1024, 0, false },       // smaller than the static ring
	{ SZ_1M, 0, false },            // not larger than it
	{ 5ULL << 30, 1UL << 31, true }, // capped
	{ 1ULL << 31, 1UL << 31, false },
	{ 0, 0, false },
};

KTEST_TABLE(log_buf, len_update_rounds_caps_and_ignores, len_cases, c)
{
	ktest_capture_start();
	unsigned long got = requested_size([&] { log_buf_len_update(c.size); });
	ktest_capture_stop();

	EXPECT_EQ(got, c.want);
	EXPECT_EQ(ktest_capture_count("printk: log_buf over 2G is not supported.\n"),
		  c.over_2g ? 1 : 0);
}

static const struct {
	unsigned int cpus;
	unsigned long want;
	const char *total; // the contribution message, or nullptr
} cpu_cases[] = {
	{ 1, 0, nullptr },
	{ 64, 0, nullptr },
	{ 129, 0, nullptr }, // 524,288 bytes: exactly half, not above
	{ 130, 2 * SZ_1M, "log_buf_len total cpu_extra contributions: 528384 bytes\n" },
	// 2,093,056 bytes: the next power of two is 2 MiB.
	{ 256, 2 * SZ_1M, "log_buf_len total cpu_extra contributions: 1044480 bytes\n" },
	{ 258, 4 * SZ_1M, "log_buf_len total cpu_extra contributions: 1052672 bytes\n" },
};

KTEST_TABLE(log_buf, cpu_share_grows_only_past_half_the_ring, cpu_cases, c)
{
	ktest_capture_start();
	unsigned long got = requested_size([&] { log_buf_add_cpus(c.cpus); });
	const char *out = ktest_capture_stop();

	EXPECT_EQ(got, c.want);
	if (c.total) {
		EXPECT_TRUE(strstr(out, "log_buf_len individual max cpu contribution: 4096 bytes\n"));
		EXPECT_TRUE(strstr(out, c.total));
		EXPECT_TRUE(strstr(out, "log_buf_len min size: 1048576 bytes\n"));
	} else {
		EXPECT_EQ(ktest_capture_count("log_buf_len"), 0);
	}
}

/* Two rings of 32 records and 4 KiB of text, and one of 4 records and 64 bytes. */
static test_ring<5, 12> src_ring, dst_ring;
static test_ring<2, 6> tiny_ring;

/* A final record with every field set, so that a copy that drops one shows. */
static void write_record(struct printk_ringbuffer *rb, const char *text, u8 level, u64 ts)
{
	struct printk_info meta = {};

	meta.level = level;
	meta.facility = 3;
	meta.flags = LOG_NEWLINE;
	meta.ts_nsec = ts;
	meta.caller_id = 0x80000000U | level;
	strcpy(meta.dev_info.subsystem, "virtio");
	strcpy(meta.dev_info.device, "+virtio:virtio0");
	add_record(rb, text, meta);
}

/* The texts of a record and of its copy in another ring, as readers get them. */
static char orig_text[LOG_LINE_MAX];
static char copy_text[LOG_LINE_MAX];

KTEST(log_buf, add_to_rb_copies_every_field_and_renumbers)
{
	struct printk_info info, copy;
	struct printk_record r, rc;
	char text[16];
	u64 seq;

	struct printk_ringbuffer *src_rb = src_ring.init(), *dst_rb = dst_ring.init();

	// 40 records in 32 slots: the source's oldest readable record is 8.
	for (unsigned int i = 0; i < 40; i++) {
		scnprintf(text, sizeof(text), "rec %u", i);
		if (i == 20)
			text[0] = '\0'; // an empty record copies as one
		write_record(src_rb, text, static_cast<u8>(i % 8), 1000 + i);
	}
	ASSERT_EQ(prb_first_valid_seq(src_rb), 8ULL);

	unsigned int copied = 0;
	prb_rec_init_rd(&r, &info, orig_text, sizeof(orig_text));
	prb_for_each_record(0, src_rb, seq, &r) {
		unsigned int space = add_to_rb(dst_rb, &r);
		// A block is the text and the owner's 8-byte id, in 8-byte steps.
		EXPECT_EQ(space, info.text_len ? ALIGN(info.text_len + 8U, 8U) : 0U);
		copied++;
	}
	EXPECT_EQ(copied, 32U);

	prb_rec_init_rd(&rc, &copy, copy_text, sizeof(copy_text));
	for (u64 i = 0; i < copied; i++) {
		ASSERT_TRUE(prb_read_valid(src_rb, i + 8, &r));
		ASSERT_TRUE(prb_read_valid(dst_rb, i, &rc));
		EXPECT_EQ(copy.seq, i);
		EXPECT_EQ(copy.text_len, info.text_len);
		EXPECT_EQ(memcmp(copy_text, orig_text, info.text_len), 0);
		EXPECT_EQ(copy.level, info.level);
		EXPECT_EQ(copy.facility, info.facility);
		EXPECT_EQ(copy.flags, info.flags);
		EXPECT_EQ(copy.ts_nsec, info.ts_nsec);
		EXPECT_EQ(copy.caller_id, info.caller_id);
		EXPECT_STREQ(copy.dev_info.subsystem, "virtio");
		EXPECT_STREQ(copy.dev_info.device, "+virtio:virtio0");
	}
	EXPECT_EQ(prb_next_seq(dst_rb), 32ULL);
}

KTEST(log_buf, add_to_rb_returns_0_when_the_record_cannot_fit)
{
	struct printk_info info;
	struct printk_record r;
	char big[100];

	struct printk_ringbuffer *src_rb = src_ring.init(), *tiny_rb = tiny_ring.init();
	memset(big, 'x', sizeof(big) - 1);
	big[sizeof(big) - 1] = '\0';
	write_record(src_rb, big, 6, 1);

	prb_rec_init_rd(&r, &info, orig_text, sizeof(orig_text));
	ASSERT_TRUE(prb_read_valid(src_rb, 0, &r));
	EXPECT_EQ(add_to_rb(tiny_rb, &r), 0U);
	EXPECT_FALSE(prb_read_valid(tiny_rb, 0, &r));
}

/*
 * A 2 MiB request has 65,536 records: 2 MiB of text, 1.5 MiB of
 * descriptors and 5.5 MiB of metadata, allocated in that order.
 */
static const struct {
	unsigned long request;
	size_t memory_left; // boot memory the case leaves free
	const char *message;
} setup_failure_cases[] = {
	{ 16, SZ_1M, "new_log_buf_len: 16 too small\n" },
	{ 2 * SZ_1M, SZ_1M, "log_buf_len: 2097152 text bytes not available\n" },
	{ 2 * SZ_1M, 3 * SZ_1M, "log_buf_len: 1572864 desc bytes not available\n" },
	{ 2 * SZ_1M, 8 * SZ_1M, "log_buf_len: 5767168 info bytes not available\n" },
};

/* A failed switch keeps the static ring and gives back what it allocated. */
KTEST_TABLE(log_buf, setup_failure_keeps_the_static_ring, setup_failure_cases, c)
{
	if (prb != &printk_rb_static) {
		ktest_skip(t, "the ring was replaced at boot");
		return;
	}
	// Boot memory of exactly this size and nothing else.
	scoped_memblock boot_memory(c.memory_left);
	ASSERT_TRUE(boot_memory.ok());
	char *buf = log_buf_addr_get();
	u32 len = log_buf_len_get();
	unsigned long saved_request = new_log_buf_len;

	new_log_buf_len = c.request;
	ktest_capture_start();
	setup_log_buf(1);
	ktest_capture_stop();
	new_log_buf_len = saved_request;

	EXPECT_EQ(ktest_capture_count(c.message), 1);
	EXPECT_EQ(ktest_capture_count("early log buf free"), 0);
	EXPECT_TRUE(prb == &printk_rb_static);
	EXPECT_TRUE(log_buf_addr_get() == buf);
	EXPECT_EQ(log_buf_len_get(), len);
	// Everything allocated was given back.
	EXPECT_EQ(memblock_reserved_size(), 0ULL);
}

/* ------------------------------------------------- the log's options */

enum log_option_var {
	OPT_BOOT_DELAY,
	OPT_IGNORE_LOGLEVEL,
	OPT_KEEP_BOOTCON,
	OPT_MSG_FORMAT,
	OPT_SUSPEND,
	OPT_DEVKMSG,
	OPT_REQUEST,
};

/* The option variables as ints; the boot's values are put back at the end. */
struct log_option_vars {
	int delay = boot_delay;
	bool ignore = ignore_loglevel;
	int keep = keep_bootcon;
	int format = console_msg_format;
	bool suspend = console_suspend_enabled;
	int devkmsg = devkmsg_log;
	char devkmsg_str[sizeof(devkmsg_log_str)];
	unsigned long request = new_log_buf_len;

	log_option_vars() { memcpy(devkmsg_str, devkmsg_log_str, sizeof(devkmsg_str)); }
	~log_option_vars()
	{
		boot_delay = delay;
		ignore_loglevel = ignore;
		keep_bootcon = keep;
		console_msg_format = format;
		console_suspend_enabled = suspend;
		devkmsg_log = devkmsg;
		memcpy(devkmsg_log_str, devkmsg_str, sizeof(devkmsg_str));
		new_log_buf_len = request;
	}
	static long read(enum log_option_var v)
	{
		switch (v) {
		case OPT_BOOT_DELAY: return boot_delay;
		case OPT_IGNORE_LOGLEVEL: return ignore_loglevel;
		case OPT_KEEP_BOOTCON: return keep_bootcon;
		case OPT_MSG_FORMAT: return console_msg_format;
		case OPT_SUSPEND: return console_suspend_enabled;
		case OPT_DEVKMSG: return devkmsg_log;
		case OPT_REQUEST: return static_cast<long>(new_log_buf_len);
		}
		return -1;
	}
	static void write(enum log_option_var v, long x)
	{
		switch (v) {
		case OPT_BOOT_DELAY: boot_delay = static_cast<int>(x); break;
		case OPT_IGNORE_LOGLEVEL: ignore_loglevel = x; break;
		case OPT_KEEP_BOOTCON: keep_bootcon = static_cast<int>(x); break;
		case OPT_MSG_FORMAT: console_msg_format = static_cast<int>(x); break;
		case OPT_SUSPEND: console_suspend_enabled = x; break;
		case OPT_DEVKMSG: devkmsg_log = static_cast<int>(x); break;
		case OPT_REQUEST: new_log_buf_len = static_cast<unsigned long>(x); break;
		}
	}
};

static const struct obs_kernel_param *find_setup(const char *str, int early)
{
	for (const struct obs_kernel_param *p = __setup_start; p < __setup_end; p++)
		if (!strcmp(p->str, str) && p->early == early)
			return p;
	return nullptr;
}

#define LOCKED(mask) ((mask) | DEVKMSG_LOG_MASK_LOCK)

static const struct {
	const char *str;
	int early;
	const char *val; // as the pass hands it over; NULL: the name alone
	int ret;
	enum log_option_var var;
	long before, after;
	const char *message;
} option_cases[] = {
	{ "log_buf_len", 1, "5M", 0, OPT_REQUEST, 0, 8 * SZ_1M, nullptr },
	{ "log_buf_len", 1, nullptr, -EINVAL, OPT_REQUEST, 0, 0, nullptr },
	{ "boot_delay", 1, "20", 0, OPT_BOOT_DELAY, 0, 20,
	  "boot_delay: 20, preset_lpj: 0, lpj: 1000000, HZ: 100, loops_per_msec: 100000\n" },
	{ "boot_delay", 1, "10001", 0, OPT_BOOT_DELAY, 5, 0, nullptr },
	{ "ignore_loglevel", 1, nullptr, 0, OPT_IGNORE_LOGLEVEL, 0, 1,
	  "debug: ignoring loglevel setting.\n" },
	{ "keep_bootcon", 1, nullptr, 0, OPT_KEEP_BOOTCON, 0, 1,
	  "debug: skip boot console de-registration.\n" },
	{ "console_msg_format=", 0, "syslog", 1, OPT_MSG_FORMAT, MSG_FORMAT_DEFAULT, MSG_FORMAT_SYSLOG, nullptr },
	{ "console_msg_format=", 0, "default", 1, OPT_MSG_FORMAT, MSG_FORMAT_SYSLOG, MSG_FORMAT_DEFAULT, nullptr },
	{ "console_msg_format=", 0, "Syslog", 1, OPT_MSG_FORMAT, MSG_FORMAT_SYSLOG, MSG_FORMAT_SYSLOG, nullptr },
	{ "printk.devkmsg=", 0, "off", 1, OPT_DEVKMSG, 0, LOCKED(DEVKMSG_LOG_MASK_OFF), "off" },
	{ "printk.devkmsg=", 0, "on", 1, OPT_DEVKMSG, 0, LOCKED(DEVKMSG_LOG_MASK_ON), "on" },
	{ "printk.devkmsg=", 0, "ratelimit", 1, OPT_DEVKMSG, DEVKMSG_LOG_MASK_ON, LOCKED(0), "ratelimit" },
	// Not a policy: nothing changes, nothing is locked.
	{ "printk.devkmsg=", 0, "sometimes", 1, OPT_DEVKMSG, 0, 0, "unset" },
	{ "no_console_suspend", 0, "", 1, OPT_SUSPEND, 1, 0, nullptr },
};

/*
 * Each option as the command-line passes call it: its result (for a
 * classic option, non-zero means consumed), its effect and its message.
 */
KTEST_TABLE(log_buf, options_set_their_variables, option_cases, c)
{
	log_option_vars saved;
	char val[16];
	const struct obs_kernel_param *p = find_setup(c.str, c.early);
	ASSERT_TRUE(p != nullptr);
	if (c.val)
		strscpy(val, c.val, sizeof(val));
	u32 len = log_buf_len;
	log_buf_len = SZ_1M; // requests are compared with the static size
	log_option_vars::write(c.var, c.before);
	strcpy(devkmsg_log_str, "unset");

	// boot_delay reports what it computed on a debug line.
	scoped_ddebug dd("file kernel/printk/options.cpp");
	ASSERT_TRUE(dd.matched() > 0);
	ktest_capture_start();
	int ret = p->setup_func(c.val ? val : nullptr);
	ktest_capture_stop();
	long after = log_option_vars::read(c.var);
	log_buf_len = len;

	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(after, c.after);
	if (c.var == OPT_DEVKMSG)
		EXPECT_STREQ(devkmsg_log_str, c.message);
	else if (c.message)
		EXPECT_EQ(ktest_capture_count(c.message), 1);
}

/*
 * The boot with "log_buf_len=": the kernel runs on the larger ring, and
 * every record of the static ring is in it, in order, unchanged.
 */
KTEST(log_buf, boot_switched_to_the_requested_ring)
{
	unsigned long long want;
	struct printk_info info, copy;
	struct printk_record r, rc;
	u64 seq;

	if (!ktest_param_ull("ktest.expect.log_buf_len", &want)) {
		ktest_skip(t, "no ktest.expect.log_buf_len");
		return;
	}
	EXPECT_EQ(log_buf_len_get(), want);
	EXPECT_EQ(do_syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER),
		  static_cast<int>(want));
	ASSERT_TRUE(prb == &printk_rb_dynamic);
	EXPECT_EQ(1UL << prb->text_data_ring.size_bits, want);
	EXPECT_EQ(1UL << prb->desc_ring.count_bits, want / 32);
	EXPECT_TRUE(log_buf_addr_get() == prb->text_data_ring.data);

	// The static ring is left as it was at the switch.
	u64 first = prb_first_valid_seq(&printk_rb_static);
	u64 n = 0, banner = ~0ULL, cmdline = ~0ULL;
	prb_rec_init_rd(&r, &info, orig_text, sizeof(orig_text));
	prb_rec_init_rd(&rc, &copy, copy_text, sizeof(copy_text));
	prb_for_each_record(first, &printk_rb_static, seq, &r) {
		if (!EXPECT_TRUE(prb_read_valid(prb, seq - first, &rc)))
			break;
		EXPECT_EQ(copy.seq, seq - first);
		EXPECT_EQ(copy.text_len, info.text_len);
		EXPECT_EQ(memcmp(copy_text, orig_text, info.text_len), 0);
		EXPECT_EQ(copy.level, info.level);
		EXPECT_EQ(copy.ts_nsec, info.ts_nsec);
		if (info.text_len >= 14 && !memcmp(orig_text, "Tovek version ", 14))
			banner = copy.seq;
		if (info.text_len >= 20 && !memcmp(orig_text, "Kernel command line:", 20))
			cmdline = copy.seq;
		n++;
	}
	EXPECT_LT(banner, cmdline);
	EXPECT_LT(cmdline, n);
	EXPECT_EQ(first, 0ULL); // nothing was overwritten before the switch
	EXPECT_EQ(prb_first_valid_seq(prb), 0ULL);
}

/* A negative delay is no delay: taken as unsigned it would stall the boot. */
KTEST(log_buf, boot_delay_option_is_bounded)
{
	unsigned long long want;

	if (!ktest_param_ull("ktest.expect.boot_delay", &want)) {
		ktest_skip(t, "no ktest.expect.boot_delay");
		return;
	}
	EXPECT_EQ(boot_delay, static_cast<int>(want));
	EXPECT_EQ(loops_per_msec, 1000000ULL / 1000 * HZ);
}

/*
 * A boot delay before the tick runs: jiffies stand still (interrupts are
 * off here, as they are before the tick), and the loop count is a guess
 * that could stretch a line to seconds. The architected counter ends the
 * wait once the delay has passed, and not before.
 */
KTEST(boot_delay, a_line_waits_the_delay_by_the_counter)
{
	if (!boot_delay) {
		ktest_skip(t, "no boot_delay= on the command line");
		return;
	}
	u64 rate = read_sysreg(cntfrq_el0) & 0xffffffff;
	ASSERT_TRUE(rate != 0);
	u64 delay = rate * static_cast<u64>(boot_delay) / 1000;
	ktest_timed(t, 3, [&](struct ktest *t) {
		unsigned long flags;
		local_irq_save(flags);
		u64 start = arch_timer_read_counter();
		pr_info("boot_delay: one line with interrupts off\n");
		u64 took = arch_timer_read_counter() - start;
		local_irq_restore(flags);
		EXPECT_GE(took, delay);
		EXPECT_LT(took, 2 * delay + rate / 10);
	});
}
