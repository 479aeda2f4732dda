/*
 * Sequence buffers. No lock: the owner of a buffer serialises its use.
 */
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/hexdump.h>
#include <tovek/kernel.h>
#include <tovek/seq_buf.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <asm/uaccess.h>

/* Bytes per hex group of seq_buf_putmem_hex. */
#define MAX_MEMHEX_BYTES 8

/* A buffer of size 0 was never set up: warn, then append as usual. */
static void seq_buf_check_setup(const struct seq_buf *s)
{
	WARN_ON(s->size == 0);
}

static bool seq_buf_can_fit(const struct seq_buf *s, size_t len)
{
	return s->len <= s->size && len <= s->size - s->len;
}

/*
 * format(buf, room) writes into the free space and returns the length of
 * its text, which is accepted only with room left for its terminator.
 */
template <typename Format>
static int seq_buf_format(struct seq_buf *s, Format format)
{
	seq_buf_check_setup(s);
	if (s->len < s->size) {
		size_t room = s->size - s->len;
		int len = format(s->buffer + s->len, room);
		if (len >= 0 && static_cast<size_t>(len) < room) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

static int seq_buf_append(struct seq_buf *s, const void *mem, size_t len)
{
	seq_buf_check_setup(s);
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

extern "C" {

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	return seq_buf_format(
		s, [&](char *buf, size_t room) { return vsnprintf(buf, room, fmt, args); });
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = seq_buf_vprintf(s, fmt, args);
	va_end(args);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	return seq_buf_format(
		s, [&](char *buf, size_t room) { return bstr_printf(buf, room, fmt, binary); });
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	return seq_buf_append(s, mem, len);
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	return seq_buf_append(s, str, strlen(str));
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	return seq_buf_append(s, &c, 1);
}

/*
 * Each group holds up to 8 bytes written last byte first, so a
 * little-endian value reads most significant digit first.
 */
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	char hex[MAX_MEMHEX_BYTES * 2 + 1];
	const u8 *data = static_cast<const u8 *>(mem);

	seq_buf_check_setup(s);
	while (len) {
		unsigned int group = len < MAX_MEMHEX_BYTES ? len : MAX_MEMHEX_BYTES;
		unsigned int j = 0;

		for (unsigned int i = group; i-- > 0;) {
			hex[j++] = hex_asc[data[i] >> 4];
			hex[j++] = hex_asc[data[i] & 0xf];
		}
		if (WARN_ON_ONCE(j == 0 || j / 2 > len))
			break;
		hex[j++] = ' ';

		seq_buf_putmem(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;
		data += group;
		len -= group;
	}
	return 0;
}

int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii)
{
	struct hex_dump_line_to_seq_buf {
		struct seq_buf *s;
		const char *prefix_str;

		static int emit(void *ctx, const char *lead, const char *line)
		{
			auto *to = static_cast<hex_dump_line_to_seq_buf *>(ctx);
			return seq_buf_printf(to->s, "%s%s%s\n", to->prefix_str, lead, line);
		}
	} to = { s, prefix_str };

	return hex_dump_rows(prefix_type, rowsize, groupsize, buf, len, ascii, to.emit, &to);
}

int seq_buf_to_user(struct seq_buf *s, char *ubuf, size_t cnt)
{
	size_t used = seq_buf_used(s);

	if (!cnt)
		return 0;
	// A negative position would read before the buffer.
	if (s->readpos < 0 || static_cast<size_t>(s->readpos) >= used)
		return -EBUSY;

	size_t avail = used - static_cast<size_t>(s->readpos);
	if (cnt > avail)
		cnt = avail;
	// The count travels back as an int.
	if (cnt > 0x7fffffffUL)
		cnt = 0x7fffffffUL;

	unsigned long left = copy_to_user(ubuf, s->buffer + s->readpos, cnt);
	if (left == cnt)
		return -EFAULT;
	cnt -= left;
	s->readpos += cnt;
	return static_cast<int>(cnt);
}

}
