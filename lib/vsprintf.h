/*
 * The format engine's building blocks, shared by the pointer forms and the
 * binary printf. Every output routine stores a character only while the
 * position is below end and always advances the position, so the distance
 * travelled is the length the full text would have.
 */
#pragma once

#include <tovek/sprintf.h>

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

/* The error text check_pointer would write for ptr, or NULL when ptr is usable. */
const char *check_pointer_msg(const void *ptr);
/* An error text: never more than 16 characters unless the directive asks. */
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec);
