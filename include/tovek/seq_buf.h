/*
 * Sequence buffers: text accumulated in a fixed buffer the caller owns.
 * An append that does not fit marks the buffer overflowed once (len =
 * size + 1), and every later append fails the same way, so a writer can
 * build a whole record and check for overflow only at the end.
 * The text is not terminated.
 * PENDING(vfs): seq_buf_path (needs d_path and mangle_path) and
 * seq_buf_print_seq (needs seq_file), with the file-system core.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>
#include <stdarg.h>

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len;
	loff_t readpos;
};

static inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	s->readpos = 0;
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, size_t size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const struct seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(struct seq_buf *s)
{
	s->len = s->size + 1;
}

/* Bytes of text held: an overflowed buffer holds exactly size. */
static inline size_t seq_buf_used(const struct seq_buf *s)
{
	return s->len < s->size ? s->len : s->size;
}

static inline size_t seq_buf_buffer_left(const struct seq_buf *s)
{
	if (seq_buf_has_overflowed(s))
		return 0;
	return s->size - s->len;
}

extern "C" {
/* Appends: 0, or -1 with the buffer marked overflowed. */
int seq_buf_printf(struct seq_buf *s, const char *fmt, ...) __printf(2, 3);
int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_hex_dump(struct seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii);

/*
 * Copies up to cnt unread bytes to user memory: the count copied, 0 for
 * cnt 0, -EBUSY when everything was read, -EFAULT when nothing could be
 * copied.
 */
int seq_buf_to_user(struct seq_buf *s, char *ubuf, size_t cnt);
}
