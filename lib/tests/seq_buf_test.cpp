/*
 * Sequence buffers: the exact fill rules (a formatted text needs room for
 * its terminator, raw appends do not), overflow that sticks, hex groups
 * that advance through the input, and reads to user memory that resume
 * where they stopped.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <asm/thread_info.h>
#include <tovek/errno.h>
#include <tovek/hexdump.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/seq_buf.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

/* A buffer of n bytes with a guard byte after it that no append may touch. */
template <size_t N>
struct small_buf {
	char storage[N + 1];
	struct seq_buf s;

	small_buf()
	{
		memset(storage, '#', sizeof(storage));
		seq_buf_init(&s, storage, N);
	}
	bool guard_intact() const { return storage[N] == '#'; }
	bool holds(const char *text) const
	{
		size_t n = strlen(text);
		return seq_buf_used(&s) == n && !memcmp(storage, text, n);
	}
};

}

KTEST(seq_buf, size_8_fills_then_overflow_sticks)
{
	small_buf<8> b;

	EXPECT_EQ(seq_buf_printf(&b.s, "%s", "1234567"), 0);
	EXPECT_EQ(b.s.len, 7UL);
	EXPECT_EQ(seq_buf_putc(&b.s, '8'), 0);
	EXPECT_EQ(b.s.len, 8UL);
	EXPECT_FALSE(seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(seq_buf_buffer_left(&b.s), 0UL);

	EXPECT_EQ(seq_buf_puts(&b.s, "9"), -1);
	EXPECT_EQ(b.s.len, 9UL);
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));

	// Once overflowed, every append fails, even one of nothing.
	EXPECT_EQ(seq_buf_putc(&b.s, 'x'), -1);
	EXPECT_EQ(seq_buf_puts(&b.s, ""), -1);
	EXPECT_EQ(seq_buf_putmem(&b.s, "x", 0), -1);
	EXPECT_EQ(seq_buf_printf(&b.s, "%s", ""), -1);
	EXPECT_EQ(seq_buf_putmem_hex(&b.s, "x", 1), -1);
	EXPECT_EQ(b.s.len, 9UL);
	EXPECT_EQ(seq_buf_used(&b.s), 8UL);
	EXPECT_EQ(seq_buf_buffer_left(&b.s), 0UL);
	EXPECT_TRUE(b.holds("12345678"));
	EXPECT_TRUE(b.guard_intact());

	seq_buf_clear(&b.s);
	EXPECT_FALSE(seq_buf_has_overflowed(&b.s));
	EXPECT_EQ(seq_buf_puts(&b.s, "ab"), 0);
	EXPECT_TRUE(b.holds("ab"));
}

enum append_op { OP_PRINTF, OP_PUTS, OP_PUTMEM };

static const struct {
	append_op op;
	const char *text;
	int ret;
	size_t len; // afterwards, in a buffer of 8
} fill_cases[] = {
	// A formatted text that would fill the buffer leaves no room for its terminator.
	{ OP_PRINTF, "12345678", -1, 9 },
	{ OP_PRINTF, "1234567", 0, 7 },
	{ OP_PRINTF, "123456789", -1, 9 },
	{ OP_PUTS, "12345678", 0, 8 },
	{ OP_PUTS, "123456789", -1, 9 },
	{ OP_PUTMEM, "12345678", 0, 8 },
	{ OP_PUTMEM, "123456789", -1, 9 },
	{ OP_PUTS, "", 0, 0 },
};

KTEST_TABLE(seq_buf, fill_rules_of_an_empty_buffer, fill_cases, c)
{
	small_buf<8> b;
	int ret = -2;

	switch (c.op) {
	case OP_PRINTF:
		ret = seq_buf_printf(&b.s, "%s", c.text);
		break;
	case OP_PUTS:
		ret = seq_buf_puts(&b.s, c.text);
		break;
	case OP_PUTMEM:
		ret = seq_buf_putmem(&b.s, c.text, static_cast<unsigned int>(strlen(c.text)));
		break;
	}
	EXPECT_EQ(ret, c.ret);
	EXPECT_EQ(b.s.len, c.len);
	EXPECT_TRUE(b.guard_intact());
	if (!c.ret)
		EXPECT_TRUE(b.holds(c.text));
}

KTEST(seq_buf, putmem_hex_groups_of_eight_last_byte_first)
{
	static const u8 bytes[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
	small_buf<64> b;

	EXPECT_EQ(seq_buf_putmem_hex(&b.s, bytes, sizeof(bytes)), 0);
	EXPECT_TRUE(b.holds("0807060504030201 09 "));

	// 0xab 0xcd read as a little-endian value: lower-case digits.
	static const u8 two[] = { 0xab, 0xcd };
	seq_buf_clear(&b.s);
	EXPECT_EQ(seq_buf_putmem_hex(&b.s, two, sizeof(two)), 0);
	EXPECT_TRUE(b.holds("cdab "));
}

KTEST(seq_buf, putmem_hex_stops_at_overflow)
{
	static const u8 bytes[] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 };
	small_buf<18> b; // the first group and its space fit with one byte to spare

	EXPECT_EQ(seq_buf_putmem_hex(&b.s, bytes, sizeof(bytes)), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&b.s));
	// The first group stays; the second was not written in part.
	EXPECT_EQ(memcmp(b.storage, "0807060504030201 #", 18), 0);
	EXPECT_TRUE(b.guard_intact());
}

KTEST(seq_buf, bprintf_formats_a_binary_buffer)
{
	u32 bin[16];
	small_buf<32> b;

	ASSERT_TRUE(bprintf(bin, ARRAY_SIZE(bin), "%d %s %lld", 1, "abc", 2LL) > 0);
	EXPECT_EQ(seq_buf_bprintf(&b.s, "%d %s %lld", bin), 0);
	EXPECT_TRUE(b.holds("1 abc 2"));

	// 7 characters plus the terminator do not fit in the 7 bytes left.
	small_buf<8> full;
	EXPECT_EQ(seq_buf_putc(&full.s, '>'), 0);
	EXPECT_EQ(seq_buf_bprintf(&full.s, "%d %s %lld", bin), -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&full.s));
	EXPECT_TRUE(full.guard_intact());
}

KTEST(seq_buf, hex_dump_one_printf_per_row)
{
	u8 bytes[20];
	small_buf<256> b;

	for (unsigned int i = 0; i < sizeof(bytes); i++)
		bytes[i] = static_cast<u8>(i);
	EXPECT_EQ(seq_buf_hex_dump(&b.s, "p ", DUMP_PREFIX_OFFSET, 16, 1, bytes, sizeof(bytes),
				   false),
		  0);
	EXPECT_TRUE(b.holds("p 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
			    "p 00000010: 10 11 12 13\n"));

	// A row that does not fit ends the dump with -1.
	small_buf<40> small;
	EXPECT_EQ(seq_buf_hex_dump(&small.s, "", DUMP_PREFIX_NONE, 16, 1, bytes, sizeof(bytes),
				   false),
		  -1);
	EXPECT_TRUE(seq_buf_has_overflowed(&small.s));
	EXPECT_TRUE(small.guard_intact());
	// An overflowed buffer takes no further rows, and says so.
	EXPECT_EQ(seq_buf_hex_dump(&small.s, "", DUMP_PREFIX_NONE, 16, 1, bytes, 1, false), -1);
	EXPECT_EQ(small.s.len, 41UL);
}

/* ---------------------------------------------------- reads to user space */

KTEST(seq_buf, to_user_resumes_then_reports_busy)
{
	el0_user_pages pages;
	small_buf<16> b;

	ASSERT_EQ(seq_buf_puts(&b.s, "hello"), 0);

	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 0), 0);
	EXPECT_EQ(b.s.readpos, 0LL);

	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 3), 3);
	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA + 3), 100), 2);
	EXPECT_EQ(memcmp(pages.kernel_view(EL0_DATA_VA), "hello", 5), 0);
	EXPECT_EQ(b.s.readpos, 5LL);

	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 1), -EBUSY);
	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 0), 0);
}

KTEST(seq_buf, to_user_of_an_overflowed_buffer_reads_only_its_size)
{
	el0_user_pages pages;
	small_buf<4> b;

	ASSERT_EQ(seq_buf_puts(&b.s, "abcd"), 0);
	EXPECT_EQ(seq_buf_putc(&b.s, 'e'), -1);

	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 100), 4);
	EXPECT_EQ(memcmp(pages.kernel_view(EL0_DATA_VA), "abcd", 4), 0);
	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 100), -EBUSY);
}

KTEST(seq_buf, to_user_fault_copies_nothing_and_keeps_position)
{
	el0_user_pages pages;
	small_buf<16> b;

	ASSERT_EQ(seq_buf_puts(&b.s, "hello"), 0);
	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_END), 5), -EFAULT);
	EXPECT_EQ(b.s.readpos, 0LL);
	// A kernel address is refused as well, and must not be written.
	char kbuf[8] = "-------";
	EXPECT_EQ(seq_buf_to_user(&b.s, kbuf, 5), -EFAULT);
	EXPECT_STREQ(kbuf, "-------");
	EXPECT_EQ(seq_buf_to_user(&b.s, pages.user(EL0_DATA_VA), 5), 5);
}
