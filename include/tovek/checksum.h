/*
 * The Internet checksum: 32-bit partial sums of 16-bit one's-complement
 * words, with copies that sum what they copy.
 */
#pragma once

#include <asm/checksum.h>
#include <tovek/types.h>

/* A partial sum: not yet folded to 16 bits, not complemented. */
typedef u32 __wsum;

extern "C" {
/* The partial sum of the buffer added to sum with end-around carry. */
__wsum csum_partial(const void *buff, int len, __wsum sum);
/* Copies len bytes and returns csum_partial of the copy. */
__wsum csum_partial_copy(const void *src, void *dst, int len, __wsum sum);
/*
 * The same from user memory (the pointer masked against the address
 * limit; callers make the range test). A fault zeroes the rest of dst
 * and stores -EFAULT in *errp, else 0; either way the result sums all
 * len bytes of dst.
 */
__wsum csum_partial_copy_from_user(const void *src, void *dst, int len, __wsum sum, int *errp);
}

/* a + b with the carry out of bit 31 added back in. */
static inline __wsum csum_add(__wsum a, __wsum b)
{
	__wsum s = a + b;
	return s + (s < b);
}
