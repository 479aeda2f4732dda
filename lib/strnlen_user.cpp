/*
 * The length of a user string, a word at a time: whole aligned words
 * are read, so that a word never crosses into a page the string does
 * not reach.
 */
#include "user_word.h"

#include <tovek/uaccess.h>

extern "C" long strnlen_user(const char *str, long count)
{
	if (count <= 0)
		return 0;

	unsigned long limit = current_thread_info()->addr_limit;
	unsigned long from = reinterpret_cast<unsigned long>(str);
	if (from >= limit)
		return 0;
	unsigned long max = min(static_cast<unsigned long>(count), limit - from);
	if (!access_ok(str, max))
		return 0;

	// The bytes of the first word before the string must not look like
	// its terminator.
	unsigned long align = from & 7;
	unsigned long word = from - align;
	unsigned long c;
	if (!read_user_word(word, &c))
		return 0;
	c |= low_bytes(align);
	max += align;

	unsigned long res = 0;	// bytes of the words before c
	for (;;) {
		unsigned long m = zero_byte_marks(c);
		if (m)
			return static_cast<long>(res + first_zero_byte(m) + 1 - align);
		res += 8;
		if (max <= 8)
			break;
		max -= 8;
		if (!access_ok(reinterpret_cast<const void *>(word + res), 8) || !read_user_word(word + res, &c))
			return 0;
	}
	// Out of room: longer than count, or the address limit came first.
	if (res - align >= static_cast<unsigned long>(count))
		return count + 1;
	return 0;
}
