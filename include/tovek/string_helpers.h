/*
 * Text helpers over the string routines: human-readable sizes, escaping
 * bytes into printable text and back, quotable copies for log messages.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/types.h>

struct task_struct;

enum string_size_units {
	STRING_UNITS_10 = 0, // 1000: B, kB, MB, ...
	STRING_UNITS_2 = 1,  // 1024: B, KiB, MiB, ...
};

/* Classes of string_escape_mem, tried in this order. */
#define ESCAPE_SPACE 0x01   // \t \n \v \f \r
#define ESCAPE_SPECIAL 0x02 // \\ \a \e
#define ESCAPE_NULL 0x04    // \0
#define ESCAPE_OCTAL 0x08   // \ooo
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10	    // printable characters always pass through
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20	    // \xhh
static_assert(ESCAPE_ANY == 0x0f && ESCAPE_ANY_NP == 0x1f);

/* Classes of string_unescape. */
#define UNESCAPE_SPACE 0x01   // \f \n \r \t \v
#define UNESCAPE_OCTAL 0x02   // \o, \oo, \ooo
#define UNESCAPE_HEX 0x04     // \xh, \xhh
#define UNESCAPE_SPECIAL 0x08 // \" \\ \a \e
#define UNESCAPE_ALL (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)
static_assert(UNESCAPE_ALL == 0x0f);

extern "C" {
/* size x blk_size as "8.00 KiB", "512 MB": three significant digits. */
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, size_t len);

/*
 * isz bytes of src into dst, escaping the flagged classes; with a non-empty
 * only, just its characters are escaped. Stores at most osz bytes and no
 * terminator; returns the length of the whole escaped text (osz 0 measures).
 */
size_t string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
			 const char *only);

/* The same with non-printable, non-ASCII, '"' and '\' bytes as \xhh. */
size_t string_escape_mem_ascii(const char *src, size_t isz, char *dst, size_t osz);

/*
 * src into dst with the flagged escapes decoded; at most size bytes, the
 * terminator included (size 0: unbounded). Returns the length written.
 * dst may be src: the text only shrinks.
 */
size_t string_unescape(char *src, char *dst, size_t size, unsigned int flags);

/*
 * A kmalloc'ed copy of src with \f \n \r \t \v \a \e \\ and '"' written as
 * \xhh; NULL for a NULL src or when memory runs out.
 */
char *kstrdup_quotable(const char *src, gfp_t gfp);

/*
 * The task's command line, arguments separated by spaces, as a quotable
 * copy; null when memory runs out or the command line cannot be read.
 */
char *kstrdup_quotable_cmdline(struct task_struct *task, gfp_t gfp);

/* PENDING(vfs): kstrdup_quotable_file, once the VFS can build a file's path. */
}

static inline size_t string_unescape_inplace(char *buf, unsigned int flags)
{
	return string_unescape(buf, buf, 0, flags);
}

static inline size_t string_unescape_any(char *src, char *dst, size_t size)
{
	return string_unescape(src, dst, size, UNESCAPE_ALL);
}

static inline size_t string_unescape_any_inplace(char *buf)
{
	return string_unescape_any(buf, buf, 0);
}
