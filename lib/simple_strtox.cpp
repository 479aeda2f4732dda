/*
 * The lenient number readers: the leading number of a string, stopping
 * at the first character that is not a digit of the base, wrapping on
 * overflow and never failing. For old interfaces and option parsers;
 * input that must be a number as a whole goes through kstrto*.
 */
#include <tovek/kstrtox.h>

namespace {

/* A '-' negates what follows; a '-' with no digit after it is not a number. */
unsigned long long read_signed(const char *cp, char **endp, unsigned int base)
{
	if (*cp != '-')
		return simple_strtoull(cp, endp, base);

	char *end;
	unsigned long long value = simple_strtoull(cp + 1, &end, base);
	if (endp)
		*endp = end == cp + 1 ? const_cast<char *>(cp) : end;
	return 0 - value;
}

} // namespace

extern "C" {

unsigned long long simple_strntoull(const char *cp, size_t max_chars, char **endp,
				    unsigned int base)
{
	unsigned long long value = 0;
	const char *digits = _parse_integer_fixup_radix(cp, &base);
	size_t prefix_chars = static_cast<size_t>(digits - cp);
	const char *end;

	if (prefix_chars < max_chars) {
		// Overflow is ignored: the lenient readers wrap.
		unsigned int rv =
			_parse_integer_limit(digits, base, &value, max_chars - prefix_chars);
		end = digits + (rv & ~KSTRTOX_OVERFLOW);
	} else {
		// The limit ends inside the prefix: no digit was read.
		end = cp + max_chars;
	}
	if (endp)
		*endp = const_cast<char *>(end);
	return value;
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, KSTRTOX_UNBOUNDED_CHARS, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	return static_cast<long long>(read_signed(cp, endp, base));
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return static_cast<long>(read_signed(cp, endp, base));
}

/*
 * The C library's name, for the device-tree library alone (it reads the
 * indexes of overlay fix-ups with it). Leading white space and signs are
 * not read, so such text ends at its start and the caller refuses it.
 */
unsigned long strtoul(const char *s, char **end, int base)
{
	return simple_strtoul(s, end, static_cast<unsigned int>(base));
}

}
