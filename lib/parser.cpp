/*
 * Option-table matching: patterns of literal text with %d, %u, %o, %x
 * and %s holes, tried against the whole option text one row at a time.
 */
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/kstrtox.h>
#include <tovek/parser.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

/* A number as the lenient readers see it, with what they do not report. */
struct number_scan {
	const char *end; // past the last digit; the start when there is none
	unsigned long long magnitude;
	bool negative;
	bool overflow; // the digits did not fit 64 bits
};

number_scan scan_number(const char *s, unsigned int base, bool allow_sign)
{
	number_scan n = { s, 0, false, false };
	const char *p = s;

	if (allow_sign && *p == '-') {
		n.negative = true;
		p++;
	}
	p = _parse_integer_fixup_radix(p, &base);
	unsigned int rv = _parse_integer(p, base, &n.magnitude);
	unsigned int digits = rv & ~KSTRTOX_OVERFLOW;
	// A lone sign or "0x" without a digit is no number.
	if (digits) {
		n.end = p + digits;
		n.overflow = rv & KSTRTOX_OVERFLOW;
	}
	return n;
}

/* The end of the number at s, or NULL when it has no digit. */
char *number_end(char *s, unsigned int base, bool is_signed)
{
	const char *end = scan_number(s, base, is_signed).end;
	return end == s ? nullptr : const_cast<char *>(end);
}

/* A width written after '%': saturates rather than wraps. */
size_t read_width(const char **p)
{
	size_t width = 0;

	while (isdigit(**p)) {
		size_t digit = static_cast<size_t>(**p - '0');
		if (width > (SIZE_MAX - digit) / 10)
			width = SIZE_MAX;
		else
			width = width * 10 + digit;
		(*p)++;
	}
	return width;
}

bool match_one(char *s, const char *p, substring_t args[])
{
	int argc = 0;

	if (!p)
		return true;
	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		size_t literal = static_cast<size_t>(meta - p);
		if (strncmp(p, s, literal))
			return false;
		s += literal;
		p = meta + 1;

		bool has_width = false;
		size_t width = 0;
		if (isdigit(*p)) {
			has_width = true;
			width = read_width(&p);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		substring_t *arg = &args[argc];
		arg->from = s;
		switch (*p++) {
		case 's': {
			size_t len = strlen(s);
			if (!len)
				return false;
			if (has_width && width < len)
				len = width;
			arg->to = s + len;
			break;
		}
		// The width does not apply to numbers.
		case 'd':
			arg->to = number_end(s, 0, true);
			break;
		case 'u':
			arg->to = number_end(s, 0, false);
			break;
		case 'o':
			arg->to = number_end(s, 8, false);
			break;
		case 'x':
			arg->to = number_end(s, 16, false);
			break;
		default:
			return false;
		}
		if (!arg->to)
			return false;
		s = arg->to;
		argc++;
	}
}

int match_number(substring_t *s, int *result, unsigned int base)
{
	char *buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;

	number_scan n = scan_number(buf, base, true);
	int ret = 0;
	// The lenient reader would wrap a long number into range; refuse it.
	unsigned long long limit = n.negative ? 1ULL << 31 : (1ULL << 31) - 1;
	if (n.end == buf)
		ret = -EINVAL;
	else if (n.overflow || n.magnitude > limit)
		ret = -ERANGE;
	else
		*result = n.negative ? static_cast<int>(-static_cast<long long>(n.magnitude))
				     : static_cast<int>(n.magnitude);
	kfree(buf);
	return ret;
}

} // namespace

extern "C" {

int match_token(char *s, const struct match_token table[], substring_t args[])
{
	const struct match_token *p = table;

	while (!match_one(s, p->pattern, args))
		p++;
	return p->token;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

int match_u64(substring_t *s, u64 *result)
{
	char *buf = match_strdup(s);
	if (!buf)
		return -ENOMEM;

	unsigned long long value;
	int ret = kstrtoull(buf, 0, &value);
	if (!ret)
		*result = value;
	kfree(buf);
	return ret;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t len = static_cast<size_t>(src->to - src->from);

	if (size) {
		size_t n = len >= size ? size - 1 : len;
		memcpy(dest, src->from, n);
		dest[n] = '\0';
	}
	return len;
}

char *match_strdup(const substring_t *s)
{
	return static_cast<char *>(kmemdup_nul(s->from, static_cast<size_t>(s->to - s->from), GFP_KERNEL));
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				// Let the last '*' swallow one more character.
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		p++;
	return !*p;
}

} // extern "C"
