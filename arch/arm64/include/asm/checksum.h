/* The Internet checksum core: one's-complement sums of 16-bit words. */
#pragma once

#include <tovek/types.h>

struct in6_addr;

extern "C" {
/*
 * The folded 16-bit one's-complement sum of len bytes, in the buffer's
 * byte order; 0 for an empty buffer (or a length that is not positive).
 */
unsigned int do_csum(const unsigned char *buff, int len);

/*
 * The complemented checksum of the IPv6 pseudo-header (addresses, length,
 * next-header protocol) plus the partial sum of the rest.
 */
u16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len,
		    u8 proto, u32 csum);
}
