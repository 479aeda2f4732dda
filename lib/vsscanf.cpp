/*
 * Parsing text by a scanf-style format: white space matches any amount
 * of white space, other characters match themselves, and each conversion
 * assigns through the next argument. The scan stops at the first thing
 * that does not match; the result is the number of conversions assigned.
 */
#include <tovek/ctype.h>
#include <tovek/kstrtox.h>
#include <tovek/string.h>

namespace {

constexpr s16 STRING_MAX_WIDTH = 0x7fff;

/*
 * The digits of a field width. Widths are 16-bit: a longer number is
 * taken modulo 65,536, and one that lands on 0 or the negative half
 * stops the scan.
 */
s16 read_field_width(const char **fmt)
{
	unsigned int width = 0;

	while (isdigit(**fmt))
		width = width * 10 + static_cast<unsigned int>(*(*fmt)++ - '0');
	return static_cast<s16>(static_cast<u16>(width));
}

/* The width counts the '-' of a negative number. */
long long read_signed_limited(const char *cp, size_t max_chars, char **endp, unsigned int base)
{
	if (*cp == '-' && max_chars > 0)
		return static_cast<long long>(
			0 - simple_strntoull(cp + 1, max_chars - 1, endp, base));
	return static_cast<long long>(simple_strntoull(cp, max_chars, endp, base));
}

/* A %[ set: one bit per byte value. */
struct char_set {
	u64 words[4];

	void add(unsigned char c) { words[c / 64] |= 1ULL << (c % 64); }
	bool has(unsigned char c) const { return words[c / 64] >> (c % 64) & 1; }
	void invert()
	{
		for (u64 &w : words)
			w = ~w;
		// The terminator ends the input; it can never be matched.
		words[0] &= ~1ULL;
	}
};

bool valid_first_digit(char c, unsigned int base)
{
	if (base == 16)
		return isxdigit(c);
	if (base == 8)
		return c >= '0' && c <= '7';
	return isdigit(c);	// 10, and 0 (the base comes from the prefix)
}

} // namespace

extern "C" {

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
		}

		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		fmt++;

		// %*: the format up to white space or '%', the input up to white space.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt) {
				// A skipped set cannot be told from the text after it.
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		s16 field_width = -1;
		if (isdigit(*fmt)) {
			field_width = read_field_width(&fmt);
			if (field_width <= 0)
				break;
		}

		// 'H' stands for "hh", 'L' for "ll" as well as for 'L'.
		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;

		if (*fmt == 'n') {
			*va_arg(args, int *) = static_cast<int>(str - buf);
			fmt++;
			continue;
		}

		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = STRING_MAX_WIDTH;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			char *s = va_arg(args, char *);
			char_set set = {};
			unsigned int len = 0;

			if (field_width == -1)
				return num;
			bool negate = *fmt == '^';
			if (negate)
				fmt++;
			// Every character up to ']' stands for itself: there are no ranges.
			for (; *fmt && *fmt != ']'; fmt++, len++)
				set.add(static_cast<unsigned char>(*fmt));
			if (!*fmt || !len)
				return num;
			fmt++;
			if (negate)
				set.invert();
			if (!set.has(static_cast<unsigned char>(*str)))
				return num;
			while (set.has(static_cast<unsigned char>(*str)) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_spaces(str);
		char digit = *str;
		if (is_sign && digit == '-') {
			// No room for a digit after the sign.
			if (field_width == 1)
				break;
			digit = str[1];
		}
		if (!digit || !valid_first_digit(digit, base))
			break;

		size_t max_chars =
			field_width > 0 ? static_cast<size_t>(field_width) : KSTRTOX_UNBOUNDED_CHARS;
		char *next;
		unsigned long long value;
		if (is_sign)
			value = static_cast<unsigned long long>(
				read_signed_limited(str, max_chars, &next, base));
		else
			value = simple_strntoull(str, max_chars, &next, base);

		switch (qualifier) {
		case 'H':
			*va_arg(args, u8 *) = static_cast<u8>(value);
			break;
		case 'h':
			*va_arg(args, u16 *) = static_cast<u16>(value);
			break;
		case 'l':
		case 'L':
		case 'z':
			*va_arg(args, u64 *) = value;
			break;
		default:
			*va_arg(args, u32 *) = static_cast<u32>(value);
			break;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int num = vsscanf(buf, fmt, args);
	va_end(args);
	return num;
}

}
