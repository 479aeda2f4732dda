/*
 * The log buffer set-up: size requests, the CPU share, copying records
 * into a new ring, and (in the boot with "log_buf_len=") the switch.
 */
#include "../internal.h"
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/syslog.h>

#define SZ_1M (1UL << 20)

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

/* Two small rings: 32 records, 4 KiB of text, and a 64-byte one. */
#define SRC_DESCBITS 5
#define SRC_TEXTBITS 12
static char src_text[1 << SRC_TEXTBITS] __aligned(8);
static struct prb_desc src_descs[1 << SRC_DESCBITS];
static struct printk_info src_infos[1 << SRC_DESCBITS];
static struct printk_ringbuffer src_rb;

static char dst_text[1 << SRC_TEXTBITS] __aligned(8);
static struct prb_desc dst_descs[1 << SRC_DESCBITS];
static struct printk_info dst_infos[1 << SRC_DESCBITS];
static struct printk_ringbuffer dst_rb;

static char tiny_text[64] __aligned(8);
static struct prb_desc tiny_descs[4];
static struct printk_info tiny_infos[4];
static struct printk_ringbuffer tiny_rb;

static void write_record(struct printk_ringbuffer *rb, const char *text, u8 level, u64 ts)
{
	struct prb_reserved_entry e;
	struct printk_record r;
	unsigned int len = static_cast<unsigned int>(strlen(text));

	prb_rec_init_wr(&r, len);
	if (!prb_reserve(&e, rb, &r))
		return;
	if (len)
		memcpy(r.text_buf, text, len);
	r.info->text_len = static_cast<u16>(len);
	r.info->level = level;
	r.info->facility = 3;
	r.info->flags = LOG_NEWLINE;
	r.info->ts_nsec = ts;
	r.info->caller_id = 0x80000000U | level;
	strcpy(r.info->dev_info.subsystem, "virtio");
	strcpy(r.info->dev_info.device, "+virtio:virtio0");
	prb_final_commit(&e);
}

static char rd_text[LOG_LINE_MAX];
static char rd_text2[LOG_LINE_MAX];

KTEST(log_buf, add_to_rb_copies_every_field_and_renumbers)
{
	struct printk_info info, copy;
	struct printk_record r, rc;
	char text[16];
	u64 seq;

	prb_init(&src_rb, src_text, SRC_TEXTBITS, src_descs, SRC_DESCBITS, src_infos);
	prb_init(&dst_rb, dst_text, SRC_TEXTBITS, dst_descs, SRC_DESCBITS, dst_infos);

	// 40 records in 32 slots: the source's oldest readable record is 8.
	for (unsigned int i = 0; i < 40; i++) {
		scnprintf(text, sizeof(text), "rec %u", i);
		if (i == 20)
			text[0] = '\0'; // an empty record copies as one
		write_record(&src_rb, text, static_cast<u8>(i % 8), 1000 + i);
	}
	ASSERT_EQ(prb_first_valid_seq(&src_rb), 8ULL);

	unsigned int copied = 0;
	prb_rec_init_rd(&r, &info, rd_text, sizeof(rd_text));
	prb_for_each_record(0, &src_rb, seq, &r) {
		unsigned int space = add_to_rb(&dst_rb, &r);
		// A block is the text and the owner's 8-byte id, in 8-byte steps.
		EXPECT_EQ(space, info.text_len ? ALIGN(info.text_len + 8U, 8U) : 0U);
		copied++;
	}
	EXPECT_EQ(copied, 32U);

	prb_rec_init_rd(&rc, &copy, rd_text2, sizeof(rd_text2));
	for (u64 i = 0; i < copied; i++) {
		ASSERT_TRUE(prb_read_valid(&src_rb, i + 8, &r));
		ASSERT_TRUE(prb_read_valid(&dst_rb, i, &rc));
		EXPECT_EQ(copy.seq, i);
		EXPECT_EQ(copy.text_len, info.text_len);
		EXPECT_EQ(memcmp(rd_text2, rd_text, info.text_len), 0);
		EXPECT_EQ(copy.level, info.level);
		EXPECT_EQ(copy.facility, info.facility);
		EXPECT_EQ(copy.flags, info.flags);
		EXPECT_EQ(copy.ts_nsec, info.ts_nsec);
		EXPECT_EQ(copy.caller_id, info.caller_id);
		EXPECT_STREQ(copy.dev_info.subsystem, "virtio");
		EXPECT_STREQ(copy.dev_info.device, "+virtio:virtio0");
	}
	EXPECT_EQ(prb_next_seq(&dst_rb), 32ULL);
}

KTEST(log_buf, add_to_rb_returns_0_when_the_record_cannot_fit)
{
	struct printk_info info;
	struct printk_record r;
	char big[100];

	prb_init(&src_rb, src_text, SRC_TEXTBITS, src_descs, SRC_DESCBITS, src_infos);
	prb_init(&tiny_rb, tiny_text, 6, tiny_descs, 2, tiny_infos);
	memset(big, 'x', sizeof(big) - 1);
	big[sizeof(big) - 1] = '\0';
	write_record(&src_rb, big, 6, 1);

	prb_rec_init_rd(&r, &info, rd_text, sizeof(rd_text));
	ASSERT_TRUE(prb_read_valid(&src_rb, 0, &r));
	EXPECT_EQ(add_to_rb(&tiny_rb, &r), 0U);
	EXPECT_FALSE(prb_read_valid(&tiny_rb, 0, &r));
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
	prb_rec_init_rd(&r, &info, rd_text, sizeof(rd_text));
	prb_rec_init_rd(&rc, &copy, rd_text2, sizeof(rd_text2));
	prb_for_each_record(first, &printk_rb_static, seq, &r) {
		if (!EXPECT_TRUE(prb_read_valid(prb, seq - first, &rc)))
			break;
		EXPECT_EQ(copy.seq, seq - first);
		EXPECT_EQ(copy.text_len, info.text_len);
		EXPECT_EQ(memcmp(rd_text2, rd_text, info.text_len), 0);
		EXPECT_EQ(copy.level, info.level);
		EXPECT_EQ(copy.ts_nsec, info.ts_nsec);
		if (info.text_len >= 14 && !memcmp(rd_text, "Tovek version ", 14))
			banner = copy.seq;
		if (info.text_len >= 20 && !memcmp(rd_text, "Kernel command line:", 20))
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
