/*
 * Partial Internet checksums over buffers and the copies that sum what
 * they copy. The summing loop is the architecture's (do_csum); here the
 * 16-bit sum joins the caller's running 32-bit sum.
 */
#include <asm/uaccess.h>
#include <tovek/checksum.h>
#include <tovek/errno.h>
#include <tovek/string.h>

extern "C" __wsum csum_partial(const void *buff, int len, __wsum sum)
{
	return csum_add(sum, do_csum(static_cast<const unsigned char *>(buff), len));
}

extern "C" __wsum csum_partial_copy(const void *src, void *dst, int len, __wsum sum)
{
	if (len > 0)
		memcpy(dst, src, static_cast<size_t>(len));
	return csum_partial(dst, len, sum);
}

/* PENDING(uaccess): the hardened object-size check of dst. */
extern "C" __wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum sum, int *errp)
{
	unsigned long n = len > 0 ? static_cast<unsigned long>(len) : 0;
	unsigned long left = n ? raw_copy_from_user(dst, src, n) : 0;

	// The sum covers the whole buffer, so what was not copied must be
	// zeroes rather than whatever dst held.
	if (left)
		memset(static_cast<char *>(dst) + (n - left), 0, left);
	*errp = left ? -EFAULT : 0;
	return csum_partial(dst, len, sum);
}
