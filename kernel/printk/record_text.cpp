/*
 * The text forms of a log record. The plain form (an optional syslog
 * prefix and time stamp in front of every line) is what consoles, syslog
 * and the dumpers show; the extended form (a header, the escaped text and
 * the device dictionary) is the kmsg device's record format, which tools
 * parse, so its bytes are fixed.
 */
#include "internal.h"
#include <tovek/kernel.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

size_t print_syslog(unsigned int level, char *buf)
{
	return static_cast<size_t>(sprintf(buf, "<%u>", level));
}

size_t print_time(u64 ts, char *buf)
{
	unsigned long rem_nsec = static_cast<unsigned long>(ts % 1000000000ULL);
	unsigned long secs = static_cast<unsigned long>(ts / 1000000000ULL);

	return static_cast<size_t>(sprintf(buf, "[%5lu.%06lu]", secs, rem_nsec / 1000));
}

/* Bytes past the end are dropped: the extended form is cut, never overrun. */
void append_char(char **pp, char *e, char c)
{
	if (*pp < e)
		*(*pp)++ = c;
}

} // namespace

extern "C" {

size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf)
{
	size_t len = 0;

	if (syslog)
		len = print_syslog((info->facility << 3) | info->level, buf);
	if (time) {
		len += print_time(info->ts_nsec, buf + len);
		buf[len++] = ' ';
	}
	buf[len] = '\0';
	return len;
}

/*
 * Render in place: every line of the record's text moves right to make
 * room for its prefix. Where the buffer is too short the text is cut so
 * that prefix, newline and terminator still fit, and the lines after the
 * cut are dropped; a line that does not fit even cut is dropped too.
 */
size_t record_print_text(struct printk_record *r, bool syslog, bool time)
{
	size_t text_len = r->info->text_len;
	size_t buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PREFIX_MAX];
	bool truncated = false;
	size_t len = 0;

	// A text longer than the reader's buffer was cut by the copy.
	if (text_len > buf_size)
		text_len = buf_size;

	size_t prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	// text_len: unprocessed bytes at text; line_len: the current line
	// without its newline; len: bytes ready at the start of the buffer.
	for (;;) {
		size_t line_len;
		char *next = static_cast<char *>(memchr(text, '\n', text_len));

		if (next) {
			line_len = static_cast<size_t>(next - text);
		} else {
			if (truncated)
				break; // the cut left a partial last line
			line_len = text_len;
		}

		if (len + prefix_len + text_len + 1 + 1 > buf_size) {
			if (len + prefix_len + line_len + 1 + 1 > buf_size)
				break;
			text_len = buf_size - len - prefix_len - 1 - 1;
			truncated = true;
		}

		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);

		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			// The last line gets back the newline the store removed.
			text[prefix_len + line_len] = '\n';
			break;
		}

		text += prefix_len + line_len + 1;
		// May reach 0 when the text ended in a newline: the empty last
		// line still gets its prefix.
		text_len -= line_len + 1;
	}

	// The checks above always leave room for the terminator.
	if (buf_size > 0)
		r->text_buf[len] = '\0';
	return len;
}

/* Each line gets a prefix; the inner newlines are in the text already. */
size_t get_record_print_text_size(struct printk_info *info, unsigned int line_count,
				  bool syslog, bool time)
{
	char prefix[PREFIX_MAX];
	size_t prefix_len = info_print_prefix(info, syslog, time, prefix);

	return prefix_len * line_count + info->text_len + 1;
}

size_t info_print_ext_header(char *buf, size_t size, struct printk_info *info)
{
	u64 ts_usec = info->ts_nsec / 1000;

	return static_cast<size_t>(scnprintf(buf, size, "%u,%llu,%llu,%c;",
					     (info->facility << 3) | info->level,
					     static_cast<unsigned long long>(info->seq),
					     static_cast<unsigned long long>(ts_usec),
					     (info->flags & LOG_CONT) ? 'c' : '-'));
}

size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len,
			unsigned char endc)
{
	char *p = buf;
	char *e = buf + size;

	// Control bytes, non-ASCII and the escape character itself would
	// break the one-record-per-line format readers parse.
	for (size_t i = 0; i < text_len; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);

		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, static_cast<size_t>(e - p), "\\x%02x", c);
		else
			append_char(&p, e, static_cast<char>(c));
	}
	append_char(&p, e, static_cast<char>(endc));
	return static_cast<size_t>(p - buf);
}

size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
	size_t val_len = strlen(val);

	if (!val_len)
		return 0;

	size_t len = msg_add_ext_text(buf, size, "", 0, ' ');
	len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
	len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
	return len;
}

size_t msg_print_ext_body(char *buf, size_t size, char *text, size_t text_len,
			  struct dev_printk_info *dev_info)
{
	size_t len = msg_add_ext_text(buf, size, text, text_len, '\n');

	if (!dev_info)
		return len;
	len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
	len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
	return len;
}

size_t record_print_ext_text(char *buf, size_t size, struct printk_record *r)
{
	size_t len = info_print_ext_header(buf, size, r->info);

	return len + msg_print_ext_body(buf + len, size - len, r->text_buf, r->info->text_len,
					&r->info->dev_info);
}

} // extern "C"
