/* Bytes as hexadecimal text: digit conversions and line-by-line dumps. */
#pragma once

#include <tovek/printk.h>
#include <tovek/types.h>

enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1, // the line's address, hashed as %p prints it
	DUMP_PREFIX_OFFSET = 2,	 // the line's offset into the buffer
};

/* One line of 32 single-byte groups and its ASCII column, terminated. */
#define HEX_DUMP_LINE_SIZE (32 * 3 + 2 + 32 + 1)

extern "C" {
/* 2 x count lower-case digits, high nibble first, no terminator; returns the end. */
char *bin2hex(char *dst, const void *src, size_t count);

/* The value of a hex digit of either case, or -1. */
int hex_to_bin(unsigned char ch);

/*
 * count pairs of digits into count bytes: 0, or -EINVAL at the first bad
 * pair (the bytes before it are written).
 */
int hex2bin(u8 *dst, const char *src, size_t count);

/*
 * One line of up to rowsize (16 or 32) bytes in groups of groupsize (1, 2,
 * 4 or 8) bytes, with an ASCII column when asked. linebuf is always
 * terminated; the result is the line's length, or the length a whole line
 * needs when it did not fit.
 */
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);

/* len bytes as log lines of rowsize bytes, each led by level, prefix_str and the prefix. */
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
}

/*
 * The line walk of the dumps: emit(ctx, lead, line) gets each line and
 * what leads it by prefix_type ("<address>: ", "<offset>: " or nothing);
 * a nonzero result ends the walk and is returned.
 */
typedef int (*hex_dump_emit_t)(void *ctx, const char *lead, const char *line);
int hex_dump_rows(int prefix_type, int rowsize, int groupsize, const void *buf, size_t len,
		  bool ascii, hex_dump_emit_t emit, void *ctx);

static inline void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf,
					size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
