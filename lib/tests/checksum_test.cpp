/*
 * Partial checksums joined to a running sum, and the copy from user
 * that still sums the whole buffer after a fault.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"

#include <tovek/checksum.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/string.h>

static const struct {
	__wsum sum;
	u8 b0, b1;
	__wsum want;
} partial_cases[] = {
	{ 0, 0x01, 0x02, 0x0201 },
	{ 0x10000, 0x01, 0x02, 0x10201 },
	{ 0xffffffff, 0x01, 0x00, 0x00000001 },		// the carry comes back in
	{ 0xfffffffe, 0xff, 0xff, 0x0000fffe },
};

KTEST_TABLE(checksum, csum_partial_adds_with_end_around_carry, partial_cases, c)
{
	const u8 bytes[2] = { c.b0, c.b1 };
	EXPECT_EQ(csum_partial(bytes, 2, c.sum), c.want);
}

KTEST(checksum, csum_partial_copy_sums_the_copy)
{
	u8 src[9] = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }, dst[9] = {};

	EXPECT_EQ(csum_partial_copy(src, dst, 9, 5), csum_partial(src, 9, 5));
	EXPECT_EQ(memcmp(src, dst, 9), 0);
	EXPECT_EQ(csum_partial_copy(src, dst, 0, 5), 5U);
}

KTEST(checksum, copy_from_user_fault_zeroes_and_still_sums)
{
	el0_user_pages up;
	u8 dst[40];
	u8 want[40] = {};
	int err = 1;

	for (int k = 0; k < 8; k++)
		want[k] = up.kernel_view(EL0_DATA_END - 8)[k] = static_cast<u8>(0x10 + k);
	memset(dst, 0xee, sizeof(dst));
	__wsum sum = csum_partial_copy_from_user(up.user(EL0_DATA_END - 8), dst, 40, 3, &err);
	EXPECT_EQ(err, -EFAULT);
	// Whatever part of the mapped 8 bytes arrived, the rest is zeroes.
	size_t k = 0;
	while (k < 8 && dst[k] == want[k])
		k++;
	for (; k < 40; k++)
		EXPECT_EQ(dst[k], 0);
	EXPECT_EQ(sum, csum_partial(dst, 40, 3));

	err = 1;
	sum = csum_partial_copy_from_user(up.user(EL0_DATA_END - 8), dst, 8, 0, &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(memcmp(dst, want, 8), 0);
	EXPECT_EQ(sum, csum_partial(want, 8, 0));
}
