/*
 * do_csum against a byte-pair reference over lengths and start offsets
 * (the result must not depend on where the bytes sit), known values, and
 * the IPv6 pseudo-header sum.
 */
#include "guard_page.h"

#include <asm/checksum.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

namespace {
// Little-endian 16-bit words of the bytes, as if they began at an even address.
u16 ref_csum(const unsigned char *p, size_t len)
{
	u64 sum = 0;
	for (size_t i = 0; i < len; i++)
		sum += static_cast<u64>(p[i]) << (8 * (i & 1));
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(sum);
}

alignas(64) unsigned char csum_buf[1600];

void fill(unsigned char *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<unsigned char>(0xff - i * 29 % 97);
}
} // namespace

KTEST(csum, do_csum_of_rfc1071_example)
{
	// RFC 1071's words 0001 f203 f4f5 f6f7 sum to ddf2 in network order.
	static const unsigned char bytes[] = { 0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7 };
	EXPECT_EQ(do_csum(bytes, 8), 0xf2ddu);
}

KTEST(csum, do_csum_empty_and_negative_lengths)
{
	static const unsigned char bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	EXPECT_EQ(do_csum(bytes, 0), 0u);
	EXPECT_EQ(do_csum(bytes, -1), 0u);
	EXPECT_EQ(do_csum(bytes, -0x7fffffff - 1), 0u);
}

static const size_t csum_lengths[] = { 1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 72, 73, 127, 128, 129, 1500 };

KTEST_TABLE(csum, do_csum_any_offset_matches_reference, csum_lengths, len)
{
	for (size_t off = 0; off < 8; off++) {
		unsigned char *p = csum_buf + off;
		memset(csum_buf, 0xa5, sizeof(csum_buf)); // bytes outside must not count
		fill(p, len);
		u16 want = ref_csum(p, len);
		unsigned int got = do_csum(p, static_cast<int>(len));
		if (got != want) {
			ktest_check(t, __FILE__, __LINE__, false, "do_csum(buf+%zu, %zu): %#x, want %#x", off,
				    len, got, want);
			return;
		}
	}
}

KTEST(csum, do_csum_stays_inside_the_last_word)
{
	guard_page guard(t);
	if (!guard.end)
		return;
	for (size_t len = 1; len <= 80; len++) {
		unsigned char *p = guard.end - len;
		fill(p, len);
		EXPECT_EQ(do_csum(p, static_cast<int>(len)), ref_csum(p, len));
	}
}

namespace {
// 2001:db8::1 and fe80::1234:5678:9abc:def0 in network order.
const unsigned char ipv6_src[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
const unsigned char ipv6_dst[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0,
				     0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 };
} // namespace

KTEST(csum, csum_ipv6_magic_known_value)
{
	const auto *s = reinterpret_cast<const struct in6_addr *>(ipv6_src);
	const auto *d = reinterpret_cast<const struct in6_addr *>(ipv6_dst);
	// UDP (17), 1280 bytes: pseudo-header checksum ec59 in network order.
	EXPECT_EQ(csum_ipv6_magic(s, d, 1280, 17, 0), 0x59ec);
}

KTEST(csum, csum_ipv6_magic_equals_sum_of_pseudo_header)
{
	// The pseudo-header laid out in memory, followed by a payload whose
	// partial sum is passed in: both ways must give the same checksum.
	alignas(16) static unsigned char hdr[40 + 26];
	memcpy(hdr, ipv6_src, 16);
	memcpy(hdr + 16, ipv6_dst, 16);
	const u32 lens[] = { 0, 1, 0xffff, 0x10000, 0xfffffff0 };
	for (u32 len : lens) {
		const u8 protos[] = { 6, 58, 0xff };
		for (u8 proto : protos) {
			hdr[32] = len >> 24;
			hdr[33] = len >> 16;
			hdr[34] = len >> 8;
			hdr[35] = len;
			hdr[36] = hdr[37] = hdr[38] = 0;
			hdr[39] = proto;
			fill(hdr + 40, 26);
			u32 partial = do_csum(hdr + 40, 26);
			u16 want = static_cast<u16>(~do_csum(hdr, 40 + 26));
			u16 got = csum_ipv6_magic(reinterpret_cast<const struct in6_addr *>(ipv6_src),
						  reinterpret_cast<const struct in6_addr *>(ipv6_dst), len, proto,
						  partial);
			if (got != want) {
				ktest_check(t, __FILE__, __LINE__, false,
					    "len %#x proto %u: %#x, want %#x", len, proto, got, want);
				return;
			}
		}
	}
}
