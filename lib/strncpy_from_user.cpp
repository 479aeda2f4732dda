/*
 * Copying a NUL-terminated string from user memory, a word at a time
 * where the range allows, a byte at a time after a fault or near the
 * end of the range.
 */
#include "user_word.h"

#include <tovek/errno.h>
#include <tovek/string.h>
#include <tovek/uaccess.h>

/* PENDING(uaccess): the hardened object-size check of dst for count bytes. */
extern "C" long strncpy_from_user(char *dst, const char *src, long count)
{
	if (count <= 0)
		return 0;

	unsigned long limit = current_thread_info()->addr_limit;
	unsigned long from = reinterpret_cast<unsigned long>(src);
	if (from >= limit)
		return -EFAULT;
	unsigned long max = min(static_cast<unsigned long>(count), limit - from);
	if (!access_ok(src, max))
		return -EFAULT;

	unsigned long res = 0;
	while (max >= 8 && access_ok(src + res, 8)) {
		unsigned long c;
		if (!read_user_word(from + res, &c))
			break;	// the bytes up to the fault may still be readable
		unsigned long m = zero_byte_marks(c);
		if (m) {
			// No byte after the terminator reaches dst.
			c &= bytes_before_zero(m);
			memcpy(dst + res, &c, sizeof(c));
			return static_cast<long>(res + first_zero_byte(m));
		}
		memcpy(dst + res, &c, sizeof(c));
		res += 8;
		max -= 8;
	}
	for (; max; max--, res++) {
		char c;
		if (!access_ok(src + res, 1) || raw_copy_from_user(&c, src + res, 1))
			return -EFAULT;
		dst[res] = c;
		if (!c)
			return static_cast<long>(res);
	}
	// Out of room: the count was reached, or the address limit came first.
	if (res >= static_cast<unsigned long>(count))
		return count;
	return -EFAULT;
}
