/*
 * Sequential files: a listing written record by record by an iterator
 * (start, show, next, stop) into the file's buffer.
 * PENDING(vfs): the sequential-file layer itself (seq_open, seq_read with
 * its growing buffer and restart at a position, seq_lseek, seq_release and
 * the private forms). Until then a caller that owns the buffer drives the
 * iterator; the record writers below already keep the layer's rule that a
 * record that does not fit marks the buffer overflowed (count == size).
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/types.h>
#include <stdarg.h>

struct seq_file;

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

struct seq_file {
	char *buf;
	size_t size;
	size_t count;
	loff_t index;
	const struct seq_operations *op;
	void *private_; // the iterator's own state ("private" is a keyword in C++)
};

/* What start returns for position 0 when the listing has a header. */
#define SEQ_START_TOKEN (reinterpret_cast<void *>(1))

static inline bool seq_has_overflowed(const struct seq_file *m)
{
	return m->count == m->size;
}

static inline void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

static inline void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __printf(2, 0);
static inline void seq_vprintf(struct seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
		if (m->count + static_cast<size_t>(len) < m->size) {
			m->count += static_cast<size_t>(len);
			return;
		}
	}
	seq_set_overflow(m);
}

static inline void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
static inline void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
}

static inline void seq_write(struct seq_file *m, const void *data, size_t len)
{
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, data, len);
		m->count += len;
		return;
	}
	seq_set_overflow(m);
}

static inline void seq_puts(struct seq_file *m, const char *s)
{
	seq_write(m, s, strlen(s));
}

static inline void seq_putc(struct seq_file *m, char c)
{
	seq_write(m, &c, 1);
}

/* s with every character of esc written as a backslash and three octal digits. */
static inline void seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	for (; *s; s++) {
		unsigned char c = static_cast<unsigned char>(*s);
		if (strchr(esc, c))
			seq_printf(m, "\\%03o", c);
		else
			seq_putc(m, static_cast<char>(c));
	}
}
