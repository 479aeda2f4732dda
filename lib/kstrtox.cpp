/*
 * Strict conversions of text to integers: the whole string must be the
 * number (one trailing newline aside) and the number must fit the type,
 * else nothing is stored. Pure functions; the from-user forms may fault
 * on user memory and so must not run in atomic context.
 */
#include <asm/uaccess.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/kstrtox.h>

extern "C" {

/* The strict unsigned conversion after the optional '+'; the signed one shares it. */
static int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;

	s = _parse_integer_fixup_radix(s, &base);
	unsigned int rv = _parse_integer(s, base, &value);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

}

namespace {

constexpr unsigned long long ULLONG_MAX_VALUE = ~0ULL;
constexpr unsigned long long LLONG_MAX_VALUE = ULLONG_MAX_VALUE >> 1;

/* Converts with the 64-bit routine of T's signedness, then refuses what T cannot hold. */
template <typename Wide, int (*convert)(const char *, unsigned int, Wide *), typename T>
int kstrto_narrow(const char *s, unsigned int base, T *res)
{
	static_assert((static_cast<T>(-1) < 0) == (static_cast<Wide>(-1) < 0));
	Wide value;
	int rv = convert(s, base, &value);
	if (rv)
		return rv;
	if (value != static_cast<T>(value))
		return -ERANGE;
	*res = static_cast<T>(value);
	return 0;
}

/*
 * Room for a sign, every binary digit of the widest value, a newline and
 * the terminator: anything longer cannot be a valid number of the type,
 * so only the first cap bytes are read and judged.
 */
template <size_t Cap, typename T, int (*convert)(const char *, unsigned int, T *)>
int kstrto_from_user(const char *s, size_t count, unsigned int base, T *res)
{
	char buf[Cap + 1];

	count = min(count, Cap);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return convert(buf, base, res);
}

} // namespace

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars)
{
	unsigned long long value = 0;
	unsigned int rv = 0;

	max_chars = min(max_chars, KSTRTOX_UNBOUNDED_CHARS);
	for (; max_chars; max_chars--, s++) {
		unsigned int c = static_cast<unsigned char>(*s);
		unsigned int lc = c | 0x20;
		unsigned int digit;

		if (c >= '0' && c <= '9')
			digit = c - '0';
		else if (lc >= 'a' && lc <= 'f')
			digit = lc - 'a' + 10;
		else
			break;
		if (digit >= base)
			break;
		// Below 2^60 one more digit of any base up to 16 cannot overflow.
		if (unlikely(value >> 60) && value > (ULLONG_MAX_VALUE - digit) / base)
			rv |= KSTRTOX_OVERFLOW;
		// Wraps on overflow so that callers ignoring it still get the digit count.
		value = value * base + digit;
		rv++;
	}
	*res = value;
	return rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res)
{
	return _parse_integer_limit(s, base, res, KSTRTOX_UNBOUNDED_CHARS);
}

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long value;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &value);
		if (rv)
			return rv;
		// Only 0 to 2^63 negate into range; "-0" is 0.
		long long negated = static_cast<long long>(0 - value);
		if (negated > 0)
			return -ERANGE;
		*res = negated;
	} else {
		rv = kstrtoull(s, base, &value);
		if (rv)
			return rv;
		if (value > LLONG_MAX_VALUE)
			return -ERANGE;
		*res = static_cast<long long>(value);
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	static_assert(sizeof(unsigned long) == sizeof(unsigned long long));
	return kstrto_narrow<unsigned long long, kstrtoull>(s, base, res);
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	static_assert(sizeof(long) == sizeof(long long));
	return kstrto_narrow<long long, kstrtoll>(s, base, res);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_narrow<unsigned long long, kstrtoull>(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_narrow<long long, kstrtoll>(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_narrow<unsigned long long, kstrtoull>(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_narrow<long long, kstrtoll>(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_narrow<unsigned long long, kstrtoull>(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_narrow<long long, kstrtoll>(s, base, res);
}

int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	case 'o':
	case 'O':
		switch (s[1]) {
		case 'n':
		case 'N':
			*res = true;
			return 0;
		case 'f':
		case 'F':
			*res = false;
			return 0;
		}
		break;
	}
	return -EINVAL;
}

int kstrtoull_from_user(const char *s, size_t count, unsigned int base, unsigned long long *res)
{
	return kstrto_from_user<66, unsigned long long, kstrtoull>(s, count, base, res);
}

int kstrtoll_from_user(const char *s, size_t count, unsigned int base, long long *res)
{
	return kstrto_from_user<66, long long, kstrtoll>(s, count, base, res);
}

int kstrtoul_from_user(const char *s, size_t count, unsigned int base, unsigned long *res)
{
	return kstrto_from_user<66, unsigned long, _kstrtoul>(s, count, base, res);
}

int kstrtol_from_user(const char *s, size_t count, unsigned int base, long *res)
{
	return kstrto_from_user<66, long, _kstrtol>(s, count, base, res);
}

int kstrtouint_from_user(const char *s, size_t count, unsigned int base, unsigned int *res)
{
	return kstrto_from_user<34, unsigned int, kstrtouint>(s, count, base, res);
}

int kstrtoint_from_user(const char *s, size_t count, unsigned int base, int *res)
{
	return kstrto_from_user<34, int, kstrtoint>(s, count, base, res);
}

int kstrtou16_from_user(const char *s, size_t count, unsigned int base, u16 *res)
{
	return kstrto_from_user<18, u16, kstrtou16>(s, count, base, res);
}

int kstrtos16_from_user(const char *s, size_t count, unsigned int base, s16 *res)
{
	return kstrto_from_user<18, s16, kstrtos16>(s, count, base, res);
}

int kstrtou8_from_user(const char *s, size_t count, unsigned int base, u8 *res)
{
	return kstrto_from_user<10, u8, kstrtou8>(s, count, base, res);
}

int kstrtos8_from_user(const char *s, size_t count, unsigned int base, s8 *res)
{
	return kstrto_from_user<10, s8, kstrtos8>(s, count, base, res);
}

int kstrtobool_from_user(const char *s, size_t count, bool *res)
{
	char buf[4];

	count = min(count, sizeof(buf) - 1);
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return kstrtobool(buf, res);
}

}
