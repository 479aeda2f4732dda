/*
 * User strings and the zero test against the harness's user data page,
 * whose next page is unmapped: word reads that would cross into it, a
 * lowered address limit that ends a string early, and the bytes around
 * a range that must not count. Also the flush-cache copy from user.
 */
#include "../../arch/arm64/kernel/tests/el0_harness.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/string.h>
#include <tovek/uaccess.h>

namespace {

constexpr char POISON = '\xee';

/* A user address limit for one scope. */
struct scoped_limit {
	unsigned long saved;
	explicit scoped_limit(unsigned long limit) : saved(current_thread_info()->addr_limit)
	{
		current_thread_info()->addr_limit = limit;
	}
	~scoped_limit()
	{
		current_thread_info()->addr_limit = saved;
	}
};

/* Puts text (and its NUL when nul) at the user address and returns it. */
const char *put_at(unsigned long uaddr, const char *text, bool nul = true)
{
	size_t len = strlen(text) + (nul ? 1 : 0);
	memcpy(el0_user_pages::kernel_view(uaddr), text, len);
	return el0_user_pages::user(uaddr);
}

} // namespace

/*
 * at: offset of the string in the data page (negative: from its end);
 * nul: whether it has a terminator; want: the result; terminated: a NUL
 * follows the copied bytes in dst.
 */
static const struct strncpy_case {
	const char *text;
	long at;
	bool nul;
	long count, want;
	bool terminated;
} strncpy_cases[] = {
	{ "abc", 0x100, true, 10, 3, true },
	{ "abc", 0x100, true, 3, 3, false },
	{ "abc", 0x101, true, 4, 3, true },
	{ "abcdefghijklmnopq", 0x103, true, 64, 17, true },	// words, then the terminator's word
	{ "abcdefghijklmnopq", 0x103, true, 17, 17, false },
	{ "abcdefghijklmnopq", 0x103, true, 9, 9, false },
	{ "", 0x100, true, 10, 0, true },
	// The next word would cross into the unmapped page: bytes finish it.
	{ "abcdefghijk", -12, true, 64, 11, true },
	{ "abcdefgh", -8, false, 64, -EFAULT, false },	// runs into the unmapped page
	{ "abcdefghijk", -11, false, 11, 11, false },	// exactly count, before the page ends
};

KTEST_TABLE(user_strings, strncpy_from_user_copies_and_stops, strncpy_cases, c)
{
	el0_user_pages up;
	char dst[80];
	unsigned long uaddr = c.at < 0 ? EL0_DATA_END + c.at : EL0_DATA_VA + c.at;
	const char *src = put_at(uaddr, c.text, c.nul);

	memset(dst, POISON, sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, src, c.count), c.want);
	if (c.want < 0)
		return;
	EXPECT_EQ(memcmp(dst, c.text, c.want), 0);
	EXPECT_EQ(dst[c.want], c.terminated ? '\0' : POISON);
}

/* A count of 0 or less reads nothing: not even an address that would fault. */
KTEST(user_strings, strncpy_from_user_count_zero_touches_nothing)
{
	el0_user_pages up;
	char dst[8];

	memset(dst, POISON, sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, up.user(EL0_DATA_END), 0), 0L);
	EXPECT_EQ(strncpy_from_user(dst, up.user(EL0_DATA_END), -1), 0L);
	EXPECT_EQ(strncpy_from_user(dst, reinterpret_cast<const char *>(dst), 0), 0L);
	EXPECT_EQ(dst[0], POISON);
}

/* The address limit ends a string without a NUL: a fault, not a short string. */
KTEST(user_strings, string_running_into_the_limit)
{
	el0_user_pages up;
	// The pointer mask keeps an address only when its bits lie within the
	// limit's: a lowered limit has all the low bits the page's addresses use.
	unsigned long limit = EL0_DATA_VA + 0x7fff;
	// Up to and including the byte at the limit, readable but not to be read.
	const char *src = put_at(limit - 10, "abcdefghijk", false);
	char dst[64];

	scoped_limit l(limit);
	EXPECT_EQ(strncpy_from_user(dst, src, sizeof(dst)), -EFAULT);
	EXPECT_EQ(strnlen_user(src, 64), 0L);
	// At or beyond the limit nothing is read.
	EXPECT_EQ(strncpy_from_user(dst, up.user(limit), 8), -EFAULT);
	EXPECT_EQ(strnlen_user(up.user(limit), 8), 0L);
	// Within the limit the same string is fine.
	put_at(limit - 10, "abcdefghi");
	EXPECT_EQ(strncpy_from_user(dst, src, sizeof(dst)), 9L);
	EXPECT_EQ(strnlen_user(src, 64), 10L);
}

KTEST(user_strings, kernel_addresses_are_refused)
{
	el0_user_pages up;
	static const char kstr[] = "kernel";
	char dst[16];

	memset(dst, POISON, sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, kstr, sizeof(dst)), -EFAULT);
	EXPECT_EQ(dst[0], POISON);
	EXPECT_EQ(strnlen_user(kstr, 16), 0L);
	EXPECT_EQ(check_zeroed_user(kstr, 4), -EFAULT);
}

/* at: offset in the data page (negative: from its end); the string has its NUL. */
static const struct strnlen_case {
	const char *text;
	long at, count, want;
} strnlen_cases[] = {
	{ "abc", 0x100, 10, 4 },
	{ "abc", 0x105, 10, 4 },	// 3 bytes before an 8-byte boundary: zeros before it do not count
	{ "abc", 0x107, 10, 4 },
	{ "abc", 0x100, 2, 4 },		// the NUL is in the word read: its true length, still above 2
	{ "abc", 0x106, 2, 3 },		// it is not: count + 1
	{ "abc", 0x100, 0, 0 },
	{ "abc", 0x100, -5, 0 },
	{ "abcdefghijklmnopqrstuvwxyz", 0x103, 100, 27 },
	{ "abcdefghijklmnopqrstuvwxyz", 0x103, 20, 21 },
	{ "abcdefghijk", -12, 100, 12 },	// the NUL is the page's last byte
};

KTEST_TABLE(user_strings, strnlen_user_counts_the_nul, strnlen_cases, c)
{
	el0_user_pages up;
	unsigned long uaddr = c.at < 0 ? EL0_DATA_END + c.at : EL0_DATA_VA + c.at;

	EXPECT_EQ(strnlen_user(put_at(uaddr, c.text), c.count), c.want);
}

KTEST(user_strings, strnlen_user_fault_is_zero)
{
	el0_user_pages up;

	EXPECT_EQ(strnlen_user(put_at(EL0_DATA_END - 8, "abcdefgh", false), 100), 0L);
	EXPECT_EQ(strnlen_user(up.user(EL0_DATA_END + 3), 100), 0L);
}

/*
 * 12 bytes at an odd address; before and after: the bytes just outside
 * the range (inside its first and last aligned words); poke: one byte
 * inside it made non-zero (-1: none).
 */
static const struct zeroed_case {
	unsigned long at, size;
	u8 before, after;
	long poke;
	int want;
} zeroed_cases[] = {
	{ 0x101, 12, 0, 0, -1, 1 },
	{ 0x101, 12, 0x5a, 0x5a, -1, 1 },
	{ 0x101, 12, 0, 0, 0, 0 },
	{ 0x101, 12, 0, 0, 11, 0 },
	{ 0x101, 12, 0, 0, 6, 0 },
	{ 0x100, 8, 0x5a, 0x5a, -1, 1 },
	{ 0x103, 2, 0x5a, 0x5a, -1, 1 },	// inside one word
	{ 0x103, 2, 0, 0, 1, 0 },
	{ 0x101, 0, 0x5a, 0x5a, -1, 1 },
	{ 0x101, 100, 0x5a, 0x5a, -1, 1 },
	{ 0x101, 100, 0, 0, 77, 0 },
};

KTEST_TABLE(user_strings, check_zeroed_user_sees_only_its_range, zeroed_cases, c)
{
	el0_user_pages up;
	u8 *k = up.kernel_view(EL0_DATA_VA + c.at);

	k[-1] = c.before;
	k[c.size] = c.after;
	if (c.poke >= 0)
		k[c.poke] = 0x01;
	EXPECT_EQ(check_zeroed_user(up.user(EL0_DATA_VA + c.at), c.size), c.want);
}

KTEST(user_strings, check_zeroed_user_fault)
{
	el0_user_pages up;

	EXPECT_EQ(check_zeroed_user(up.user(EL0_DATA_END - 5), 12), -EFAULT);
	EXPECT_EQ(check_zeroed_user(up.user(EL0_DATA_END), 0), 1);
}

/* The flush-cache copy reports what did not arrive, like the copy it wraps. */
KTEST(user_strings, copy_user_flushcache_stops_at_the_unmapped_page)
{
	el0_user_pages up;
	char dst[128];

	for (unsigned int k = 0; k < 37; k++)
		up.kernel_view(EL0_DATA_END - 37)[k] = static_cast<u8>('A' + k);
	memset(dst, POISON, sizeof(dst));
	unsigned long left = __copy_user_flushcache(dst, up.user(EL0_DATA_END - 37), 100);
	EXPECT_NE(left, 0UL);
	EXPECT_LE(100 - left, 37UL);
	for (unsigned long k = 0; k < 100 - left; k++)
		EXPECT_EQ(dst[k], static_cast<char>('A' + k));

	EXPECT_EQ(__copy_user_flushcache(dst, up.user(EL0_DATA_END - 37), 37), 0UL);
	EXPECT_EQ(memcmp(dst, up.kernel_view(EL0_DATA_END - 37), 37), 0);
}
