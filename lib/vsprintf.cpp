/*
 * The format engine: directives decoded one at a time, numbers and strings
 * written into a bounded buffer, and the length the full text would have
 * returned whether it fitted or not.
 */
#include <tovek/bug.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/err.h>
#include <tovek/kernel.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

#include "vsprintf.h"

extern "C" {
const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

const struct printf_spec default_str_spec = {
	.type = 0, .field_width = -1, .flags = 0, .base = 0, .precision = -1,
};
const struct printf_spec default_dec_spec = {
	.type = 0, .field_width = 0, .flags = 0, .base = 10, .precision = -1,
};
const struct printf_spec default_dec02_spec = {
	.type = 0, .field_width = 2, .flags = ZEROPAD, .base = 10, .precision = -1,
};
const struct printf_spec default_dec04_spec = {
	.type = 0, .field_width = 4, .flags = ZEROPAD, .base = 10, .precision = -1,
};
const struct printf_spec default_flag_spec = {
	.type = 0, .field_width = 0, .flags = SPECIAL | SMALL, .base = 16, .precision = -1,
};
}

namespace {

/* Entry n: the units digit of n, then its tens digit, as digits come out in reverse. */
struct digit_pair {
	char units, tens;
};

constexpr struct digit_pair make_pair(int n)
{
	return { static_cast<char>('0' + n % 10), static_cast<char>('0' + n / 10) };
}

struct decpair_table {
	struct digit_pair pair[100];
	constexpr const struct digit_pair &operator[](unsigned n) const { return pair[n]; }
};

constexpr struct decpair_table make_decpair()
{
	struct decpair_table t = {};
	for (int n = 0; n < 100; n++)
		t.pair[n] = make_pair(n);
	return t;
}

constexpr struct decpair_table decpair = make_decpair();
static_assert(decpair[7].units == '7' && decpair[7].tens == '0');
static_assert(decpair[42].units == '2' && decpair[42].tens == '4');

inline char *put_pair(char *buf, unsigned n)
{
	buf[0] = decpair[n].units;
	buf[1] = decpair[n].tens;
	return buf + 2;
}

/* Moves the len characters at buf right by spaces, dropping what would pass end. */
void move_right(char *buf, char *end, unsigned len, unsigned spaces)
{
	if (buf >= end)
		return;
	size_t size = static_cast<size_t>(end - buf);
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = static_cast<unsigned>(size - spaces);
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

/* The arguments of vsnprintf, read as the caller passed them. */
struct va_args {
	va_list *ap;

	int next_int() { return va_arg(*ap, int); }
	char next_char() { return static_cast<char>(static_cast<unsigned char>(va_arg(*ap, int))); }
	const char *next_string() { return va_arg(*ap, const char *); }

	char *next_pointer(const char *fmt, char *buf, char *end, struct printf_spec spec)
	{
		return pointer(fmt, buf, end, va_arg(*ap, void *), spec);
	}

	unsigned long long next_number(struct printf_spec spec)
	{
		switch (spec.type) {
		case FORMAT_TYPE_LONG_LONG:
			return static_cast<unsigned long long>(va_arg(*ap, long long));
		case FORMAT_TYPE_ULONG:
			return va_arg(*ap, unsigned long);
		case FORMAT_TYPE_LONG:
			return static_cast<unsigned long long>(va_arg(*ap, long));
		case FORMAT_TYPE_SIZE_T:
			if (spec.flags & SIGN)
				return static_cast<unsigned long long>(va_arg(*ap, ssize_t));
			return va_arg(*ap, size_t);
		case FORMAT_TYPE_PTRDIFF:
			return static_cast<unsigned long long>(va_arg(*ap, ptrdiff_t));
		case FORMAT_TYPE_UBYTE:
			return static_cast<unsigned char>(va_arg(*ap, int));
		case FORMAT_TYPE_BYTE:
			return static_cast<unsigned long long>(static_cast<signed char>(va_arg(*ap, int)));
		case FORMAT_TYPE_USHORT:
			return static_cast<unsigned short>(va_arg(*ap, int));
		case FORMAT_TYPE_SHORT:
			return static_cast<unsigned long long>(static_cast<short>(va_arg(*ap, int)));
		case FORMAT_TYPE_INT:
			return static_cast<unsigned long long>(static_cast<long long>(va_arg(*ap, int)));
		default:
			return va_arg(*ap, unsigned int);
		}
	}
};

} // namespace

extern "C" {

int skip_atoi(const char **s)
{
	// Unsigned, so a run too long for an int wraps instead of overflowing.
	unsigned int i = 0;

	do {
		i = i * 10 + static_cast<unsigned>(*((*s)++) - '0');
	} while (isdigit(**s));
	return static_cast<int>(i);
}

/* Division by 100 through reciprocals: exact below 10^8 (0x28f5c29) and 10^4 (0x147b). */
char *put_dec_trunc8(char *buf, unsigned r)
{
	unsigned q;

	if (r < 100)
		goto out_r;

	q = static_cast<unsigned>((r * 0x28f5c29ULL) >> 32);
	buf = put_pair(buf, r - 100 * q);

	if (q < 100)
		goto out_q;

	r = static_cast<unsigned>((q * 0x28f5c29ULL) >> 32);
	buf = put_pair(buf, q - 100 * r);

	if (r < 100)
		goto out_r;

	q = (r * 0x147b) >> 19;
	buf = put_pair(buf, r - 100 * q);
out_q:
	r = q;
out_r:
	// The last pair: only its units digit when the value is below 10.
	put_pair(buf, r);
	return buf + (r < 10 ? 1 : 2);
}

char *put_dec_full8(char *buf, unsigned r)
{
	unsigned q;

	q = static_cast<unsigned>((r * 0x28f5c29ULL) >> 32);
	buf = put_pair(buf, r - 100 * q);

	r = static_cast<unsigned>((q * 0x28f5c29ULL) >> 32);
	buf = put_pair(buf, q - 100 * r);

	q = (r * 0x147b) >> 19;
	buf = put_pair(buf, r - 100 * q);

	return put_pair(buf, q);
}

char *put_dec(char *buf, unsigned long long n)
{
	// At most two divisions: 2^64 has 20 digits.
	if (n >= 100000000) {
		buf = put_dec_full8(buf, static_cast<unsigned>(n % 100000000));
		n /= 100000000;
	}
	if (n >= 100000000) {
		buf = put_dec_full8(buf, static_cast<unsigned>(n % 100000000));
		n /= 100000000;
	}
	return put_dec_trunc8(buf, static_cast<unsigned>(n));
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign;
	char locase;
	bool need_pfx = (spec.flags & SPECIAL) && spec.base != 10;
	bool is_zero = num == 0;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	locase = static_cast<char>(spec.flags & SMALL);
	if (spec.flags & LEFT)
		spec.flags &= ~ZEROPAD;
	sign = 0;
	if (spec.flags & SIGN) {
		if (static_cast<long long>(num) < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (spec.flags & PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (spec.base != 10) {
		unsigned mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = hex_asc_upper[static_cast<unsigned char>(num) & mask] | locase;
			num >>= shift;
		} while (num);
	} else {
		i = static_cast<int>(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(spec.flags & (ZEROPAD | LEFT))) {
		while (--field_width >= 0)
			put_char(buf, end, ' ');
	}
	if (sign)
		put_char(buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			put_char(buf, end, '0');
		if (spec.base == 16)
			put_char(buf, end, static_cast<char>('X' | locase));
	}
	if (!(spec.flags & LEFT)) {
		char c = static_cast<char>(' ' + (spec.flags & ZEROPAD));

		while (--field_width >= 0)
			put_char(buf, end, c);
	}
	while (i <= --precision)
		put_char(buf, end, '0');
	while (--i >= 0)
		put_char(buf, end, tmp[i]);
	while (--field_width >= 0)
		put_char(buf, end, ' ');

	return buf;
}

char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct printf_spec spec = {
		.type = FORMAT_TYPE_PTR,
		.field_width = 2 + 2 * size,	// "0x" and the digits
		.flags = SPECIAL | SMALL | ZEROPAD,
		.base = 16,
		.precision = -1,
	};

	return number(buf, end, num, spec);
}

char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	if (likely(n >= spec.field_width))
		return buf;
	unsigned spaces = static_cast<unsigned>(spec.field_width - n);
	if (!(spec.flags & LEFT)) {
		// Right-justified: shift what was just written, so the source is read once.
		move_right(buf - n, end, static_cast<unsigned>(n), spaces);
		return buf + spaces;
	}
	while (spaces--)
		put_char(buf, end, ' ');
	return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;
	int lim = spec.precision;	// -1 never reaches 0: no limit

	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		put_char(buf, end, c);
		++len;
	}
	return widen_string(buf, len, end, spec);
}

int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (err_msg) {
		*buf = error_string(*buf, end, err_msg, spec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

void set_field_width(struct printf_spec *spec, int width)
{
	// -(1 << 23) fits the field but has no positive counterpart for '-'.
	spec->field_width = width;
	if (WARN_ONCE(width < -FIELD_WIDTH_MAX || width > FIELD_WIDTH_MAX,
		      "field width %d too large", width))
		spec->field_width = width < 0 ? -FIELD_WIDTH_MAX : FIELD_WIDTH_MAX;
}

void set_precision(struct printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = prec < 0 ? 0 : PRECISION_MAX;
}

int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	if (spec->type == FORMAT_TYPE_WIDTH) {
		// A width taken from an argument: negative means left-justified.
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt)
		if (*fmt == '%')
			break;
	// Literal text is returned on its own, before the directive after it.
	if (fmt != start || !*fmt)
		return static_cast<int>(fmt - start);

	spec->flags = 0;
	for (;;) {
		++fmt;
		if (*fmt == '-')
			spec->flags |= LEFT;
		else if (*fmt == '+')
			spec->flags |= PLUS;
		else if (*fmt == ' ')
			spec->flags |= SPACE;
		else if (*fmt == '#')
			spec->flags |= SPECIAL;
		else if (*fmt == '0')
			spec->flags |= ZEROPAD;
		else
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return static_cast<int>(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return static_cast<int>(++fmt - start);
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';	// "hh": a byte
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return static_cast<int>(++fmt - start);
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return static_cast<int>(++fmt - start);
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return static_cast<int>(++fmt - start);
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return static_cast<int>(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= SMALL;
		[[fallthrough]];
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= SIGN;
		break;
	case 'u':
		break;
	default:
		// %n would write through an argument: refused like any unknown letter.
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return static_cast<int>(fmt - start);
	}

	if (qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
	else if (qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
	else if (qualifier == 'h')
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
	else
		spec->type = (spec->flags & SIGN) ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;

	return static_cast<int>(++fmt - start);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	struct va_args source = { &args };

	return format_walk(buf, size, fmt, source);
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (unlikely(!size))
		return 0;
	int i = vsnprintf(buf, size, fmt, args);
	if (likely(static_cast<size_t>(i) < size))
		return i;
	return static_cast<int>(size - 1);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, FORMAT_SIZE_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int i = vsnprintf(buf, FORMAT_SIZE_MAX, fmt, args);
	va_end(args);
	return i;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3];
	int idx, len;

	if (num <= 9) {
		tmp[0] = static_cast<char>('0' + num);
		len = 1;
	} else {
		len = static_cast<int>(put_dec(tmp, num) - tmp);
	}

	if (len > size || static_cast<long long>(width) > size)
		return 0;

	if (width > static_cast<unsigned>(len)) {
		width = width - static_cast<unsigned>(len);
		for (idx = 0; idx < static_cast<int>(width); idx++)
			buf[idx] = ' ';
	} else {
		width = 0;
	}

	for (idx = 0; idx < len; ++idx)
		buf[idx + static_cast<int>(width)] = tmp[len - idx - 1];

	return len + static_cast<int>(width);
}

} // extern "C"

const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	// Nothing is mapped in the first 64 KiB; the top values are error codes.
	if (reinterpret_cast<unsigned long>(ptr) < 0x10000 || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

char *error_string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, spec);
}
