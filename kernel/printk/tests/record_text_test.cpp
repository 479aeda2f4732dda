/*
 * The text forms of a record: the plain form with its prefixes and the
 * cutting rules for short buffers, and the extended form with its header,
 * escaping and device dictionary.
 */
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

#include "../internal.h"

namespace {

struct printk_info make_info(u8 facility, u8 level, u64 ts_nsec, const char *text)
{
	struct printk_info info;

	memset(&info, 0, sizeof(info));
	info.facility = facility;
	info.level = level & 7;
	info.ts_nsec = ts_nsec;
	info.text_len = static_cast<u16>(text ? strlen(text) : 0);
	return info;
}

const struct {
	u8 facility, level;
	u64 ts_nsec;
	bool syslog, time;
	const char *want;
} prefix_cases[] = {
	{ 0, 6, 0, true, false, "<6>" },
	{ 1, 6, 0, true, false, "<14>" },
	{ 3, 7, 0, true, false, "<31>" },
	{ 0, 4, 1234567891234ULL, false, true, "[ 1234.567891] " },
	{ 0, 3, 1500, true, true, "<3>[    0.000001] " },
	{ 0, 3, 123456000000000ULL, false, true, "[123456.000000] " },
	{ 0, 6, 999, false, false, "" },
};

} // namespace

KTEST_TABLE(record_text, prefix_forms, prefix_cases, c)
{
	char buf[PREFIX_MAX];
	struct printk_info info = make_info(c.facility, c.level, c.ts_nsec, nullptr);

	memset(buf, 'x', sizeof(buf));
	size_t len = info_print_prefix(&info, c.syslog, c.time, buf);
	EXPECT_STREQ(buf, c.want);
	EXPECT_EQ(len, strlen(c.want));
}

namespace {

const struct {
	const char *text;
	unsigned int buf_size;
	bool syslog, time;
	const char *want;
} plain_cases[] = {
	{ "hello", 64, true, false, "<6>hello\n" },
	// Every line carries the prefix, the last one gets its newline back.
	{ "a\nb", 64, true, false, "<6>a\n<6>b\n" },
	{ "x\ny", 64, false, true, "[    1.000005] x\n[    1.000005] y\n" },
	// An empty last line still gets a prefix.
	{ "a\n", 64, true, false, "<6>a\n<6>\n" },
	{ "plain", 64, false, false, "plain\n" },
	// Cut where the rest does not fit; the partial line after the cut goes.
	{ "ab\ncdefgh", 12, true, false, "<6>ab\n" },
	{ "ab\ncd\nefghij", 16, true, false, "<6>ab\n<6>cd\n" },
	// A first line that does not fit at all leaves nothing.
	{ "abcdefgh", 8, true, false, "" },
	// Exactly enough for prefix, text, newline and terminator.
	{ "abc", 8, true, false, "<6>abc\n" },
};

} // namespace

KTEST_TABLE(record_text, plain_form_and_cutting, plain_cases, c)
{
	char buf[80];
	struct printk_info info = make_info(0, 6, 1000005000ULL, c.text);
	struct printk_record r;

	memset(buf, '#', sizeof(buf));
	memcpy(buf, c.text, strlen(c.text));
	prb_rec_init_rd(&r, &info, buf, c.buf_size);

	size_t len = record_print_text(&r, c.syslog, c.time);
	EXPECT_EQ(len, strlen(c.want));
	EXPECT_TRUE(len < c.buf_size);
	EXPECT_EQ(buf[len], '\0');
	EXPECT_STREQ(buf, c.want);
	// Nothing written past the reader's buffer.
	EXPECT_EQ(buf[c.buf_size], '#');
}

/* The size the syslog sizing counts is what rendering produces, uncut. */
KTEST(record_text, print_size_matches_rendering)
{
	static const char *const texts[] = { "one", "two\nlines", "ends\n", "a\nb\nc\nd" };

	for (const char *text : texts) {
		for (int mode = 0; mode < 4; mode++) {
			bool syslog = mode & 1, time = mode & 2;
			char buf[128];
			struct printk_info info = make_info(2, 5, 42000123456ULL, text);
			struct printk_record r;
			unsigned int lines = 1;

			for (const char *p = text; *p; p++)
				lines += *p == '\n';
			strcpy(buf, text);
			prb_rec_init_rd(&r, &info, buf, sizeof(buf));
			size_t want = get_record_print_text_size(&info, lines, syslog, time);
			EXPECT_EQ(record_print_text(&r, syslog, time), want);
		}
	}
}

/* A reader's copy holds at most its buffer: the rest of text_len is not there. */
KTEST(record_text, text_longer_than_buffer_is_taken_as_cut)
{
	char buf[40];
	struct printk_info info = make_info(0, 6, 0, "0123456789");
	struct printk_record r;

	info.text_len = 500;
	memset(buf, '#', sizeof(buf));
	memcpy(buf, "ab\ncd", 5);
	prb_rec_init_rd(&r, &info, buf, 10);
	size_t len = record_print_text(&r, true, false);
	EXPECT_STREQ(buf, "<6>ab\n");
	EXPECT_EQ(len, 6u);
	EXPECT_EQ(buf[10], '#');
}

KTEST(record_text, ext_header)
{
	char buf[64];
	struct printk_info info = make_info(1, 6, 1234567, nullptr);

	info.seq = 42;
	EXPECT_EQ(info_print_ext_header(buf, sizeof(buf), &info), strlen("14,42,1234,-;"));
	EXPECT_STREQ(buf, "14,42,1234,-;");

	info.flags = LOG_CONT;
	info.facility = 0;
	info.level = 4;
	info.seq = 18446744073709551615ULL;
	info.ts_nsec = 0;
	info_print_ext_header(buf, sizeof(buf), &info);
	EXPECT_STREQ(buf, "4,18446744073709551615,0,c;");
}

namespace {

const struct {
	const char *text;
	size_t text_len;
	const char *want;
} escape_cases[] = {
	{ "plain text", 10, "plain text\n" },
	{ "a\x1b[1mb", 6, "a\\x1b[1mb\n" },
	{ "back\\slash", 10, "back\\x5cslash\n" },
	{ "tab\tnl\n", 7, "tab\\x09nl\\x0a\n" },
	{ "\x7f\xff~ ", 4, "\\x7f\\xff~ \n" },
	{ "nul\0in", 6, "nul\\x00in\n" },
};

} // namespace

KTEST_TABLE(record_text, ext_escaping, escape_cases, c)
{
	char buf[64];

	size_t len = msg_add_ext_text(buf, sizeof(buf), c.text, c.text_len, '\n');
	buf[len] = '\0';
	EXPECT_STREQ(buf, c.want);
}

/* A short buffer cuts the output; it is never overrun. */
KTEST(record_text, ext_text_stops_at_buffer_end)
{
	char buf[16];

	memset(buf, '#', sizeof(buf));
	EXPECT_EQ(msg_add_ext_text(buf, 5, "abcdefg", 7, '\n'), 5u);
	EXPECT_EQ(memcmp(buf, "abcde", 5), 0);
	EXPECT_EQ(buf[5], '#');

	memset(buf, '#', sizeof(buf));
	size_t len = msg_add_ext_text(buf, 6, "ab\x1b\x1b", 4, '\n');
	// The second escape is cut; what fits of the first one stays.
	EXPECT_LE(len, 6u);
	EXPECT_EQ(memcmp(buf, "ab\\x1", 5), 0);
	EXPECT_EQ(buf[6], '#');

	EXPECT_EQ(msg_add_ext_text(buf, 0, "abc", 3, '\n'), 0u);
	EXPECT_EQ(buf[0], 'a');
}

KTEST(record_text, ext_body_with_dictionary)
{
	char buf[128];
	char text[] = "link up";
	struct dev_printk_info dev;

	memset(&dev, 0, sizeof(dev));
	strcpy(dev.subsystem, "net");
	strcpy(dev.device, "n2\\x");
	size_t len = msg_print_ext_body(buf, sizeof(buf), text, strlen(text), &dev);
	buf[len] = '\0';
	EXPECT_STREQ(buf, "link up\n SUBSYSTEM=net\n DEVICE=n2\\x5cx\n");

	// Empty values give no line; no device information gives only the text.
	dev.device[0] = '\0';
	len = msg_print_ext_body(buf, sizeof(buf), text, strlen(text), &dev);
	buf[len] = '\0';
	EXPECT_STREQ(buf, "link up\n SUBSYSTEM=net\n");
	dev.subsystem[0] = '\0';
	len = msg_print_ext_body(buf, sizeof(buf), text, strlen(text), &dev);
	buf[len] = '\0';
	EXPECT_STREQ(buf, "link up\n");
	len = msg_print_ext_body(buf, sizeof(buf), text, strlen(text), nullptr);
	buf[len] = '\0';
	EXPECT_STREQ(buf, "link up\n");
	EXPECT_EQ(msg_add_dict_text(buf, sizeof(buf), "KEY", ""), 0u);
}
