/*
 * Formatted output into a caller's buffer, and the binary form that stores
 * only the arguments now and turns them into text later.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>
#include <stdarg.h>

/* One decoded directive, passed by value between the output routines. */
struct printf_spec {
	unsigned int type : 8;		// enum format_type
	signed int field_width : 24;	// -1: none
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;	// -1: none
};
static_assert(sizeof(struct printf_spec) == 8, "printf_spec is passed in one register");

/* What format_decode found; the order is shared with the binary format. */
enum format_type {
	FORMAT_TYPE_NONE,	// a run of literal text
	FORMAT_TYPE_WIDTH,	// width comes from the next argument
	FORMAT_TYPE_PRECISION,	// precision comes from the next argument
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};
static_assert(FORMAT_TYPE_PTRDIFF == 18);

/* The argument of %pV: a message passed down whole as one argument. */
struct va_format {
	const char *fmt;
	va_list *va;
};

extern "C" {
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
/* These return what was stored, not what the full text would need. */
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
/* The caller guarantees room. */
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

/* Binary printf: the arguments now (size in 32-bit words), the text later. */
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

extern const char hex_asc[];
extern const char hex_asc_upper[];

/*
 * What %pK shows (0: the hashed form; 1: the address to privileged callers
 * outside interrupts, zeros to others; 2: zeros), and the boot option that
 * prints plain %p unhashed.
 */
extern int kptr_restrict;
extern bool no_hash_pointers;

/* Specs the library's own formatters print with. */
extern const struct printf_spec default_str_spec;
extern const struct printf_spec default_dec_spec;
extern const struct printf_spec default_dec02_spec;
extern const struct printf_spec default_dec04_spec;
extern const struct printf_spec default_flag_spec;
}

static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
static inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }
