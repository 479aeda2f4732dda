/*
 * Byte-wise memory and string routines.
 * PENDING: the full string library.
 */
#include <tovek/string.h>

extern "C" {

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	if (!n)
		return const_cast<char *>(haystack);
	for (; *haystack; haystack++)
		if (*haystack == *needle && !memcmp(haystack, needle, n))
			return const_cast<char *>(haystack);
	return nullptr;
}

/* Copy with truncation; returns the length copied, or -E2BIG (-7) when cut. */
size_t strscpy(char *dst, const char *src, size_t size)
{
	size_t i;
	if (!size)
		return static_cast<size_t>(-7);
	for (i = 0; i < size - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = '\0';
	return src[i] ? static_cast<size_t>(-7) : i;
}

static int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

unsigned long strtoul(const char *s, char **end, int base)
{
	unsigned long v = 0;
	while (*s == ' ' || *s == '\t')
		s++;
	if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
	    digit_value(s[2]) < 16) {
		s += 2;
		base = 16;
	} else if (base == 0) {
		base = s[0] == '0' ? 8 : 10;
	}
	for (int d; (d = digit_value(*s)) < base; s++)
		v = v * base + d;
	if (end)
		*end = const_cast<char *>(s);
	return v;
}

}
