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

/* A formatted length is accepted only with room left for its terminator. */
static int seq_buf_commit_formatted(struct seq_buf *s, int len)
{
	if (len >= 0 && static_cast<size_t>(len) < s->size - s->len) {
		s->len += len;
		return 0;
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
	seq_buf_check_setup(s);
	if (s->len < s->size)
		return seq_buf_commit_formatted(
			s, vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args));
	seq_buf_set_overflow(s);
	return -1;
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
	seq_buf_check_setup(s);
	if (s->len < s->size)
		return seq_buf_commit_formatted(
			s, bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary));
	seq_buf_set_overflow(s);
	return -1;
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
	seq_buf_check_setup(s);
	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = static_cast<char>(c);
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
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
	const u8 *ptr = static_cast<const u8 *>(buf);
	char linebuf[HEX_DUMP_LINE_SIZE];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t remaining = len - i;
		size_t linelen = remaining < static_cast<size_t>(rowsize) ? remaining : rowsize;
		int ret;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			ret = seq_buf_printf(s, "%s%.8lx: %s\n", prefix_str, i, linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return ret;
	}
	return 0;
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
