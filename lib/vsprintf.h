/*
 * The format engine's building blocks, shared by the pointer forms and the
 * binary printf. Every output routine stores a character only while the
 * position is below end and always advances the position, so the distance
 * travelled is the length the full text would have.
 */
#pragma once

#include <tovek/bug.h>
#include <tovek/ctype.h>
#include <tovek/kernel.h>
#include <tovek/siphash.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

struct random_ready_callback;
struct static_key_true;
struct work_struct;

/* printf_spec.flags */
enum : unsigned char {
	SIGN = 0x01,	// the value is signed
	LEFT = 0x02,	// '-'
	PLUS = 0x04,	// '+'
	SPACE = 0x08,	// ' '
	ZEROPAD = 0x10,	// '0'; equals '0' - ' ', which the padding adds to a space
	SMALL = 0x20,	// or-ed into 'X' and the hex letters gives lower case
	SPECIAL = 0x40,	// '#'
};
static_assert(ZEROPAD == '0' - ' ' && SMALL == ('x' - 'X'));

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)
/* A larger size is a negative length gone unsigned. */
#define FORMAT_SIZE_MAX 2147483647UL

extern "C" {
int format_decode(const char *fmt, struct printf_spec *spec);
void set_field_width(struct printf_spec *spec, int width);
void set_precision(struct printf_spec *spec, int prec);
int skip_atoi(const char **s);

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
/* Digits in reverse order; returns the position after the last one. */
char *put_dec(char *buf, unsigned long long n);
char *put_dec_trunc8(char *buf, unsigned r);
char *put_dec_full8(char *buf, unsigned r);

char *string(char *buf, char *end, const char *s, struct printf_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec);
char *widen_string(char *buf, int n, char *end, struct printf_spec spec);
/* 0, or -EFAULT after writing "(null)" or "(efault)" in place of the object. */
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec);

/* The text of %p and its extension letters at fmt (the characters after the 'p'). */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec);
}

/*
 * The pointer hash: its key, the static key that is on until the key is
 * filled, the work item that fills it and the callback record queued for
 * the random generator's readiness; and the weak-hash boot option.
 */
extern "C" {
extern siphash_key_t ptr_key;
extern struct static_key_true not_filled_random_ptr_key;
extern struct work_struct enable_ptr_key_work;
extern struct random_ready_callback random_ready;
extern int debug_boot_weak_hash;
}

/* The error text check_pointer would write for ptr, or NULL when ptr is usable. */
const char *check_pointer_msg(const void *ptr);
/* An error text: never more than 16 characters unless the directive asks. */
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec);

/*
 * The output steps vsnprintf and bstr_printf share: they differ only in
 * where the arguments come from.
 */
static inline void put_char(char *&buf, char *end, char c)
{
	if (buf < end)
		*buf = c;
	++buf;
}

/* buf + size, capped at the top of the address space; size shrinks to match. */
static inline char *format_end(char *buf, size_t *size)
{
	char *end = reinterpret_cast<char *>(reinterpret_cast<unsigned long>(buf) + *size);

	if (end < buf) {
		end = reinterpret_cast<char *>(-1UL);
		*size = static_cast<size_t>(end - buf);
	}
	return end;
}

/*
 * Text of known length (a literal run of the format, a stored rendering):
 * as much as fits, but the position moves past all of it.
 */
static inline char *copy_text(char *buf, char *end, const char *s, size_t len)
{
	if (buf < end)
		memcpy(buf, s, min(len, static_cast<size_t>(end - buf)));
	return buf + len;
}

/* %c: the character padded with spaces to the field width. */
static inline char *char_field(char *buf, char *end, char c, struct printf_spec spec)
{
	int pad = spec.field_width - 1;	// no width (-1) or 0: none

	if (!(spec.flags & LEFT))
		for (; pad > 0; pad--)
			put_char(buf, end, ' ');
	put_char(buf, end, c);
	for (; pad > 0; pad--)
		put_char(buf, end, ' ');
	return buf;
}

/* Text that did not fit is cut at the last byte; size 0 stores nothing. */
static inline void terminate(char *str, char *end, size_t size)
{
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
}

/*
 * The walk of vsnprintf and bstr_printf, over where the arguments come
 * from (a va_list, or the buffer vbin_printf filled). Args provides:
 *	int next_int()			a '*' width or precision
 *	char next_char()
 *	const char *next_string()
 *	unsigned long long next_number(struct printf_spec spec)
 *	char *next_pointer(const char *fmt, char *buf, char *end, struct printf_spec spec)
 */
template <typename Args>
static inline int format_walk(char *buf, size_t size, const char *fmt, Args &args)
{
	struct printf_spec spec = {};
	char *str, *end;

	if (WARN_ON_ONCE(size > FORMAT_SIZE_MAX))
		return 0;

	str = buf;
	end = format_end(buf, &size);

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE:
			str = copy_text(str, end, old_fmt, static_cast<size_t>(read));
			break;
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, args.next_int());
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, args.next_int());
			break;
		case FORMAT_TYPE_CHAR:
			str = char_field(str, end, args.next_char(), spec);
			break;
		case FORMAT_TYPE_STR:
			str = string(str, end, args.next_string(), spec);
			break;
		case FORMAT_TYPE_PTR:
			str = args.next_pointer(fmt, str, end, spec);
			// The extension letters are consumed whether or not they were used.
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			put_char(str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			// The remaining arguments can no longer be matched to directives.
			goto out;
		default:
			str = number(str, end, args.next_number(spec), spec);
		}
	}

out:
	terminate(str, end, size);
	return static_cast<int>(str - buf);
}
