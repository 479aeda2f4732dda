/* Whether the tail of a user structure is all zero, read in aligned words. */
#include "user_word.h"

#include <tovek/errno.h>
#include <tovek/uaccess.h>

extern "C" int check_zeroed_user(const void *from, size_t size)
{
	if (!size)
		return 1;

	// Aligned words never cross into a page the range does not reach;
	// the bytes of the first and last word outside the range are masked.
	unsigned long align = reinterpret_cast<unsigned long>(from) & 7;
	unsigned long addr = reinterpret_cast<unsigned long>(from) - align;
	size += align;
	if (!access_ok(reinterpret_cast<const void *>(addr), size))
		return -EFAULT;

	unsigned long val;
	if (!read_user_word(addr, &val))
		return -EFAULT;
	val &= ~low_bytes(align);
	while (size > 8) {
		if (val)
			return 0;
		addr += 8;
		size -= 8;
		if (!read_user_word(addr, &val))
			return -EFAULT;
	}
	if (size < 8)
		val &= low_bytes(size);
	return val == 0;
}
