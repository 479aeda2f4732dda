/*
 * The portable string and memory routines. None allocates, sleeps or
 * locks, so any context may call them; the routines with processor-tuned
 * forms live with the architecture and are only called here.
 */
#include <tovek/bug.h>
#include <tovek/const.h>
#include <tovek/ctype.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

// Word loads and stores at any byte address; the processor allows them.
typedef u64 __attribute__((aligned(1), may_alias)) unaligned_u64;
typedef u64 __attribute__((may_alias)) aliased_u64;

constexpr u64 ONE_BYTES = 0x0101010101010101ULL;
constexpr u64 HIGH_BYTES = 0x8080808080808080ULL;

// The high bit of every zero byte of w; bits above the first zero may be noise.
inline u64 zero_byte_bits(u64 w)
{
	return (w - ONE_BYTES) & ~w & HIGH_BYTES;
}

} // namespace

extern "C" {

char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++) != '\0')
		;
	return dst;
}

char *stpcpy(char *dst, const char *src)
{
	while ((*dst = *src++) != '\0')
		dst++;
	return dst;
}

char *strncpy(char *dst, const char *src, size_t count)
{
	char *d = dst;
	for (; count; count--) {
		*d++ = *src;
		// Past the end of src only zeros are written.
		if (*src)
			src++;
	}
	return dst;
}

char *strcat(char *dst, const char *src)
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

char *strncat(char *dst, const char *src, size_t count)
{
	if (!count)
		return dst;
	char *d = dst + strlen(dst);
	while ((*d++ = *src++) != '\0') {
		if (--count == 0) {
			*d = '\0';
			break;
		}
	}
	return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);
	if (size) {
		size_t copy = len >= size ? size - 1 : len;
		memcpy(dst, src, copy);
		dst[copy] = '\0';
	}
	return len;
}

size_t strlcat(char *dst, const char *src, size_t count)
{
	// Bounded, so a destination without room stops here rather than
	// being read past count.
	size_t dst_len = strnlen(dst, count);
	BUG_ON(dst_len >= count);

	size_t src_len = strlen(src);
	size_t copy = src_len >= count - dst_len ? count - dst_len - 1 : src_len;
	memcpy(dst + dst_len, src, copy);
	dst[dst_len + copy] = '\0';
	return dst_len + src_len;
}

ssize_t strscpy(char *dst, const char *src, size_t count)
{
	if (!count)
		return -E2BIG;

	// A word read from an unaligned source could reach into the next
	// 64 KB page, which the string may not touch and which may be
	// unmapped: read words only up to the end of this one.
	size_t word_allowance = count;
	unsigned long src_addr = reinterpret_cast<unsigned long>(src);
	if (!IS_ALIGNED(src_addr, 8)) {
		size_t to_page_end = SZ_64K - (src_addr & (SZ_64K - 1));
		word_allowance = min(word_allowance, to_page_end);
	}

	size_t res = 0;
	while (word_allowance >= 8) {
		u64 w = *reinterpret_cast<const unaligned_u64 *>(src + res);
		u64 zeros = zero_byte_bits(w);
		if (zeros) {
			// Little-endian: the lowest flagged byte is the first zero.
			unsigned int index = __builtin_ctzll(zeros) / 8;
			u64 keep = index == 7 ? ~0ULL : (1ULL << (8 * (index + 1))) - 1;
			*reinterpret_cast<unaligned_u64 *>(dst + res) = w & keep;
			return static_cast<ssize_t>(res + index);
		}
		*reinterpret_cast<unaligned_u64 *>(dst + res) = w;
		res += 8;
		count -= 8;
		word_allowance -= 8;
	}

	for (; count; count--, res++) {
		char c = src[res];
		dst[res] = c;
		if (!c)
			return static_cast<ssize_t>(res);
	}

	// Cut: the destination still ends in a terminator.
	if (res)
		dst[res - 1] = '\0';
	return -E2BIG;
}

ssize_t strscpy_pad(char *dst, const char *src, size_t count)
{
	ssize_t written = strscpy(dst, src, count);
	if (written >= 0 && static_cast<size_t>(written) + 1 < count)
		memset(dst + written + 1, 0, count - written - 1);
	return written;
}

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;
	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	for (; len; len--) {
		int c1 = static_cast<unsigned char>(*s1++);
		int c2 = static_cast<unsigned char>(*s2++);
		if (!c1 || !c2)
			return c1 - c2;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			return c1 - c2;
	}
	return 0;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != static_cast<char>(c))
		s++;
	return const_cast<char *>(s);
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count; count--, s++) {
		if (*s == static_cast<char>(c))
			return const_cast<char *>(s);
		if (!*s)
			break;
	}
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	while (s[n] && strchr(accept, s[n]))
		n++;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;
	while (s[n] && !strchr(reject, s[n]))
		n++;
	return n;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (; *cs; cs++)
		if (strchr(ct, *cs))
			return const_cast<char *>(cs);
	return nullptr;
}

char *strsep(char **s, const char *ct)
{
	char *start = *s;
	if (!start)
		return nullptr;
	char *end = strpbrk(start, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return start;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	// Compare only where all of s2 fits before the terminator of s1.
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

void *memscan(void *addr, int c, size_t size)
{
	auto *p = static_cast<unsigned char *>(addr);
	// c is compared as an int: a value above 255 matches no byte.
	for (; size; size--, p++)
		if (*p == c)
			return p;
	return p;
}

static const unsigned char *first_byte_not(const unsigned char *p, unsigned char value, size_t bytes)
{
	for (; bytes; bytes--, p++)
		if (*p != value)
			return p;
	return nullptr;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	auto *p = static_cast<const unsigned char *>(start);
	unsigned char value = static_cast<unsigned char>(c);

	if (bytes <= 16)
		return const_cast<unsigned char *>(first_byte_not(p, value, bytes));

	size_t prefix = -reinterpret_cast<unsigned long>(p) & 7;
	if (prefix) {
		if (const unsigned char *r = first_byte_not(p, value, prefix))
			return const_cast<unsigned char *>(r);
		p += prefix;
		bytes -= prefix;
	}

	u64 value64 = value * ONE_BYTES;
	for (size_t words = bytes / 8; words; words--, p += 8)
		if (*reinterpret_cast<const aliased_u64 *>(p) != value64)
			return const_cast<unsigned char *>(first_byte_not(p, value, 8));

	return const_cast<unsigned char *>(first_byte_not(p, value, bytes % 8));
}

void *memset16(u16 *s, u16 v, size_t count)
{
	for (u16 *p = s; count; count--)
		*p++ = v;
	return s;
}

void *memset32(u32 *s, u32 v, size_t count)
{
	for (u32 *p = s; count; count--)
		*p++ = v;
	return s;
}

void *memset64(u64 *s, u64 v, size_t count)
{
	for (u64 *p = s; count; count--)
		*p++ = v;
	return s;
}

char *skip_spaces(const char *s)
{
	while (isspace(*s))
		s++;
	return const_cast<char *>(s);
}

char *strim(char *s)
{
	size_t len = strlen(s);
	if (!len)
		return s;
	while (len && isspace(s[len - 1]))
		len--;
	s[len] = '\0';
	return skip_spaces(s);
}

char *strreplace(char *s, char old_char, char new_char)
{
	for (; *s; s++)
		if (*s == old_char)
			*s = new_char;
	return s;
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	// One trailing newline, as echo leaves it, counts as the end.
	if (!*s1 && s2[0] == '\n' && !s2[1])
		return true;
	if (!*s2 && s1[0] == '\n' && !s1[1])
		return true;
	return false;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t i = 0; i < n && array[i]; i++)
		if (!strcmp(array[i], string))
			return static_cast<int>(i);
	return -EINVAL;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *str)
{
	for (size_t i = 0; i < n && array[i]; i++)
		if (sysfs_streq(array[i], str))
			return static_cast<int>(i);
	return -EINVAL;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

void fortify_panic(const char *name)
{
	pr_emerg("detected buffer overflow in %s\n", name);
	BUG();
}

// PENDING(module): module exports, for these and the rest of the library.
void __read_overflow2_field(size_t avail, size_t wanted)
{
}

void __write_overflow_field(size_t avail, size_t wanted)
{
}

}
