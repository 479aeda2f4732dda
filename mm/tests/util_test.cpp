/*
 * Allocated copies: exact, terminated, shared when the string is image
 * constant data, and copies from user space that fail cleanly on a bad
 * address or a count no buffer can hold.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"
#include <asm/uaccess.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/slab.h>
#include <tovek/string.h>

namespace {

/* Writable data: never shared by the _const forms. */
char writable_string[] = "in writable data";

}

KTEST(mm_util, kstrdup_const_shares_image_constants_only)
{
	static const char constant[] = "image constant";

	EXPECT_TRUE(kstrdup_const(constant, GFP_KERNEL) == constant);
	kfree_const(constant); // must not reach kfree, which would refuse it

	const char *copy = kstrdup_const(writable_string, GFP_KERNEL);
	ASSERT_TRUE(copy != nullptr);
	EXPECT_TRUE(copy != writable_string);
	EXPECT_STREQ(copy, writable_string);
	kfree_const(copy);

	EXPECT_TRUE(kstrdup_const(nullptr, GFP_KERNEL) == nullptr);
}

KTEST(mm_util, kstrdup_copies_exactly)
{
	char *copy = kstrdup(writable_string, GFP_KERNEL);
	ASSERT_TRUE(copy != nullptr);
	EXPECT_TRUE(copy != writable_string);
	EXPECT_STREQ(copy, writable_string);
	EXPECT_GE(ksize(copy), sizeof(writable_string));
	kfree(copy);

	EXPECT_TRUE(kstrdup(nullptr, GFP_KERNEL) == nullptr);
}

static const struct {
	const char *in;
	size_t max;
	const char *out;
} kstrndup_cases[] = {
	{ "abcdef", 3, "abc" },
	{ "ab", 5, "ab" },
	{ "abc", 0, "" },
	{ "", 4, "" },
};

KTEST_TABLE(mm_util, kstrndup_stops_at_max_and_terminates, kstrndup_cases, c)
{
	char *copy = kstrndup(c.in, c.max, GFP_KERNEL);
	ASSERT_TRUE(copy != nullptr);
	EXPECT_STREQ(copy, c.out);
	kfree(copy);
}

KTEST(mm_util, kmemdup_nul_terminates_any_bytes)
{
	static const char bytes[] = { 'a', '\0', 'b' };

	char *copy = static_cast<char *>(kmemdup_nul(bytes, sizeof(bytes), GFP_KERNEL));
	ASSERT_TRUE(copy != nullptr);
	EXPECT_EQ(memcmp(copy, bytes, sizeof(bytes)), 0);
	EXPECT_EQ(copy[3], '\0');
	kfree(copy);

	char *empty = static_cast<char *>(kmemdup_nul(bytes, 0, GFP_KERNEL));
	ASSERT_TRUE(empty != nullptr);
	EXPECT_FALSE(ZERO_OR_NULL_PTR(empty)); // one real byte, not the zero-size marker
	EXPECT_EQ(empty[0], '\0');
	kfree(empty);

	EXPECT_TRUE(kmemdup_nul(nullptr, 3, GFP_KERNEL) == nullptr);
	// Room for the terminator cannot be had: no buffer, not a wrapped size.
	EXPECT_TRUE(kmemdup_nul(bytes, ~0UL, GFP_KERNEL) == nullptr);
}

KTEST(mm_util, memdup_user_nul_copies_and_terminates)
{
	el0_user_pages pages;
	memcpy(el0_data(), "user text", 9);

	char *copy = static_cast<char *>(memdup_user_nul(pages.user(EL0_DATA_VA), 9));
	ASSERT_TRUE(!IS_ERR_OR_NULL(copy));
	EXPECT_STREQ(copy, "user text");
	kfree(copy);

	copy = static_cast<char *>(memdup_user_nul(pages.user(EL0_DATA_VA), 4));
	ASSERT_TRUE(!IS_ERR_OR_NULL(copy));
	EXPECT_STREQ(copy, "user");
	kfree(copy);

	void *raw = memdup_user(pages.user(EL0_DATA_VA), 9);
	ASSERT_TRUE(!IS_ERR_OR_NULL(raw));
	EXPECT_EQ(memcmp(raw, "user text", 9), 0);
	kfree(raw);
}

static const struct {
	unsigned long uaddr;
	size_t len;
	long err;
} memdup_user_nul_errors[] = {
	{ EL0_DATA_END, 4, -EFAULT },	  // unmapped
	{ EL0_DATA_END - 2, 4, -EFAULT },	  // runs into the unmapped page
	{ 0xffff000000000000UL, 4, -EFAULT }, // a kernel address
	{ EL0_DATA_VA, ~0UL, -ENOMEM },	  // no buffer holds the count and a terminator
};

KTEST_TABLE(mm_util, memdup_user_nul_errors_are_error_pointers, memdup_user_nul_errors, c)
{
	el0_user_pages pages;

	void *p = memdup_user_nul(pages.user(c.uaddr), c.len);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), c.err);
	p = memdup_user(pages.user(c.uaddr), c.len);
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), c.err);
}

/* A caller may use all of what ksize reports: kzalloc zeroes all of it. */
KTEST(mm_util, kzalloc_zeroes_the_usable_size)
{
	unsigned char *dirty = static_cast<unsigned char *>(kmalloc(1, GFP_KERNEL));
	ASSERT_TRUE(dirty != nullptr);
	memset(dirty, 0xa5, ksize(dirty));
	kfree(dirty);

	unsigned char *p = static_cast<unsigned char *>(kzalloc(1, GFP_KERNEL));
	ASSERT_TRUE(p != nullptr);
	size_t nonzero = 0;
	for (size_t i = 0; i < ksize(p); i++)
		nonzero += p[i] != 0;
	EXPECT_EQ(nonzero, 0UL);
	EXPECT_EQ(reinterpret_cast<unsigned long>(p) % ARCH_KMALLOC_MINALIGN, 0UL);
	kfree(p);
}
