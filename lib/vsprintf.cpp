/*
 * Formatted output for the boot path: integers, characters, strings, raw
 * pointers and code addresses with flags, width, precision and length
 * modifiers.
 * PENDING: the full format engine with the %p extensions and pointer hashing.
 */
#include <tovek/kernel.h>
#include <tovek/string.h>

namespace {

struct out {
	char *buf;
	size_t size;
	size_t len; // what the full text would need

	void put(char c)
	{
		if (len + 1 < size)
			buf[len] = c;
		len++;
	}
};

enum : unsigned { F_LEFT = 1, F_ZERO = 2, F_PLUS = 4, F_SPACE = 8, F_ALT = 16 };

void put_padded(out &o, const char *s, size_t n, int width, unsigned flags)
{
	int pad = width > static_cast<int>(n) ? width - static_cast<int>(n) : 0;
	if (!(flags & F_LEFT))
		while (pad-- > 0)
			o.put(' ');
	for (size_t i = 0; i < n; i++)
		o.put(s[i]);
	while (pad-- > 0)
		o.put(' ');
}

void put_number(out &o, unsigned long long v, bool negative, unsigned base, bool upper,
		int width, int precision, unsigned flags)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char tmp[24];
	int n = 0;
	if (v == 0 && precision != 0)
		tmp[n++] = '0';
	while (v) {
		tmp[n++] = digits[v % base];
		v /= base;
	}
	char sign = negative ? '-' : (flags & F_PLUS) ? '+' : (flags & F_SPACE) ? ' ' : 0;
	const char *prefix = "";
	if ((flags & F_ALT) && base == 16)
		prefix = upper ? "0X" : "0x";
	else if ((flags & F_ALT) && base == 8 && !(n && tmp[n - 1] == '0'))
		prefix = "0";
	int prefix_len = static_cast<int>(strlen(prefix)) + (sign ? 1 : 0);
	int zeros = precision > n ? precision - n : 0;
	if ((flags & F_ZERO) && !(flags & F_LEFT) && precision < 0 && width > n + prefix_len)
		zeros = width - n - prefix_len;
	int pad = width - n - zeros - prefix_len;
	if (!(flags & F_LEFT))
		while (pad-- > 0)
			o.put(' ');
	if (sign)
		o.put(sign);
	for (const char *p = prefix; *p; p++)
		o.put(*p);
	while (zeros-- > 0)
		o.put('0');
	while (n)
		o.put(tmp[--n]);
	while (pad-- > 0)
		o.put(' ');
}

bool bad_pointer(const void *p)
{
	unsigned long v = reinterpret_cast<unsigned long>(p);
	return v < 0x10000 || v >= static_cast<unsigned long>(-4095);
}

} // namespace

extern "C" int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	out o{buf, size, 0};

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}
		fmt++;
		unsigned flags = 0;
		for (;; fmt++) {
			if (*fmt == '-')
				flags |= F_LEFT;
			else if (*fmt == '0')
				flags |= F_ZERO;
			else if (*fmt == '+')
				flags |= F_PLUS;
			else if (*fmt == ' ')
				flags |= F_SPACE;
			else if (*fmt == '#')
				flags |= F_ALT;
			else
				break;
		}
		int width = -1;
		if (*fmt == '*') {
			width = va_arg(args, int);
			if (width < 0) {
				flags |= F_LEFT;
				width = -width;
			}
			fmt++;
		} else {
			for (width = 0; *fmt >= '0' && *fmt <= '9'; fmt++)
				width = width * 10 + (*fmt - '0');
		}
		int precision = -1;
		if (*fmt == '.') {
			fmt++;
			if (*fmt == '*') {
				precision = va_arg(args, int);
				fmt++;
			} else {
				for (precision = 0; *fmt >= '0' && *fmt <= '9'; fmt++)
					precision = precision * 10 + (*fmt - '0');
			}
			if (precision < 0)
				precision = -1;
		}
		int lng = 0; // 0 int, 1 long, 2 long long, -1 short, -2 char
		for (;; fmt++) {
			if (*fmt == 'l')
				lng++;
			else if (*fmt == 'h')
				lng--;
			else if (*fmt == 'z' || *fmt == 't' || *fmt == 'j')
				lng = 1;
			else if (*fmt == 'L') // the same width as ll
				lng = 2;
			else
				break;
		}

		switch (*fmt) {
		case 'c': {
			char c = static_cast<char>(va_arg(args, int));
			put_padded(o, &c, 1, width, flags);
			break;
		}
		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			else if (bad_pointer(s))
				s = "(efault)";
			size_t n = precision >= 0 ? strnlen(s, precision) : strlen(s);
			put_padded(o, s, n, width, flags);
			break;
		}
		case 'p': {
			void *p = va_arg(args, void *);
			if (fmt[1] == 'x') {
				fmt++;
				put_number(o, reinterpret_cast<unsigned long>(p), false, 16, false,
					   width < 0 ? 16 : width, -1, flags | F_ZERO);
			} else if (fmt[1] == 'a') {
				// %pa: a phys_addr_t passed by reference.
				fmt++;
				if (fmt[1] == 'p')
					fmt++;
				put_number(o, *static_cast<const phys_addr_t *>(p), false, 16, false,
					   18, -1, F_ALT | F_ZERO);
			} else if (fmt[1] == 'S' || fmt[1] == 's' || fmt[1] == 'B') {
				// Code addresses, written as a string. PENDING: symbol
				// names (kallsyms); until there is a symbol table no
				// address resolves, and an unresolved one prints as
				// "0x%lx" of the address itself (also for 'B').
				while ((fmt[1] >= 'a' && fmt[1] <= 'z') || (fmt[1] >= 'A' && fmt[1] <= 'Z') ||
				       (fmt[1] >= '0' && fmt[1] <= '9'))
					fmt++;
				char sym[sizeof("0x") + 16];
				out s{sym, sizeof(sym), 0};
				put_number(s, reinterpret_cast<unsigned long>(p), false, 16, false, -1, -1, F_ALT);
				size_t n = precision >= 0 && static_cast<size_t>(precision) < s.len ? precision : s.len;
				put_padded(o, sym, n, width, flags);
			} else {
				// Plain pointers must not leak kernel addresses.
				while ((fmt[1] >= 'a' && fmt[1] <= 'z') || (fmt[1] >= 'A' && fmt[1] <= 'Z'))
					fmt++;
				const char *s = p ? "(____ptrval____)" : "(null)";
				put_padded(o, s, strlen(s), width, flags);
			}
			break;
		}
		case 'd':
		case 'i': {
			long long v = lng >= 2 ? va_arg(args, long long)
				      : lng == 1 ? va_arg(args, long)
						 : va_arg(args, int);
			if (lng == -1)
				v = static_cast<short>(v);
			else if (lng <= -2)
				v = static_cast<signed char>(v);
			unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
			put_number(o, mag, v < 0, 10, false, width, precision, flags);
			break;
		}
		case 'u':
		case 'x':
		case 'X':
		case 'o': {
			unsigned long long v = lng >= 2 ? va_arg(args, unsigned long long)
					       : lng == 1 ? va_arg(args, unsigned long)
							  : va_arg(args, unsigned int);
			if (lng == -1)
				v = static_cast<unsigned short>(v);
			else if (lng <= -2)
				v = static_cast<unsigned char>(v);
			unsigned base = *fmt == 'o' ? 8 : *fmt == 'u' ? 10 : 16;
			put_number(o, v, false, base, *fmt == 'X', width, precision, flags);
			break;
		}
		case '%':
			o.put('%');
			break;
		case '\0':
			fmt--;
			break;
		default:
			o.put('%');
			o.put(*fmt);
			break;
		}
	}
	if (size)
		buf[o.len < size ? o.len : size - 1] = '\0';
	return static_cast<int>(o.len);
}

extern "C" int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

extern "C" int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	if (!size)
		return 0;
	return n < static_cast<int>(size) ? n : static_cast<int>(size) - 1;
}
