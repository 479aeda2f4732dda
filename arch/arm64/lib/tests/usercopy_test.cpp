/*
 * The user copies against a user page whose next page is unmapped (a
 * translation fault) and a read-only user page (a permission fault): a
 * fault ends the copy at once, every byte reported copied is right, and
 * nothing outside the requested range is touched.
 */
#include "../../kernel/tests/el0_harness.h"
#include <asm/uaccess.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/sched.h>
#include <tovek/string.h>

namespace {

constexpr u8 POISON = 0xee;

u8 pattern(size_t i)
{
	return static_cast<u8>(i * 29 + 3);
}

void fill(u8 *p, u8 c, size_t n)
{
	volatile u8 *v = p;
	for (size_t i = 0; i < n; i++)
		v[i] = c;
}

/* Index of the first of n bytes at p that is not pattern(first + i), or n. */
size_t pattern_mismatch(const u8 *p, size_t n, size_t first = 0)
{
	const volatile u8 *v = p;
	for (size_t i = 0; i < n; i++)
		if (v[i] != pattern(first + i))
			return i;
	return n;
}

/*
 * Past the reported count a faulting store pair may still have written
 * its part on the mapped page; that is allowed as long as it is right.
 * Index of the first byte that is neither POISON nor pattern(first + i).
 */
size_t stray_byte(const u8 *p, size_t n, size_t first)
{
	const volatile u8 *v = p;
	for (size_t i = 0; i < n; i++)
		if (v[i] != POISON && v[i] != pattern(first + i))
			return i;
	return n;
}

size_t byte_mismatch(const u8 *p, u8 c, size_t n)
{
	const volatile u8 *v = p;
	for (size_t i = 0; i < n; i++)
		if (v[i] != c)
			return i;
	return n;
}

alignas(64) u8 kbuf[512];

/*
 * readable: bytes of user memory before the unmapped page; count: bytes
 * asked for. Counts up to the readable amount succeed in full.
 */
const struct {
	unsigned long readable, count;
} edges[] = {
	{ 37, 100 }, { 37, 37 }, { 37, 38 }, { 0, 1 }, { 1, 300 }, { 15, 16 }, { 16, 17 },
	{ 64, 65 }, { 100, 300 }, { 129, 300 }, { 200, 200 }, { 300, 300 }, { 5, 3 },
};

/*
 * The bytes a copy of count got through with readable bytes before the
 * unmapped page: all of them when the count fits, short of it otherwise.
 */
unsigned long stopped_copy_done(struct ktest *t, unsigned long readable, unsigned long count,
				unsigned long left)
{
	unsigned long done = count - left;
	if (count <= readable)
		EXPECT_EQ(left, 0UL);
	else
		EXPECT_NE(left, 0UL);
	EXPECT_LE(done, readable);
	return done;
}

} // namespace

KTEST_TABLE(usercopy, from_user_stops_at_unmapped_page, edges, e)
{
	el0_user_pages up;
	unsigned long uaddr = EL0_DATA_END - e.readable;
	u8 *uview = up.kernel_view(uaddr);

	for (size_t i = 0; i < e.readable; i++)
		uview[i] = pattern(i);
	fill(kbuf, POISON, sizeof(kbuf));

	unsigned long left = __arch_copy_from_user(kbuf + 1, up.user(uaddr), e.count);
	unsigned long done = stopped_copy_done(t, e.readable, e.count, left);
	EXPECT_EQ(pattern_mismatch(kbuf + 1, done), done);
	// A fault zeroes nothing: the rest of the buffer is as it was.
	EXPECT_EQ(byte_mismatch(kbuf + 1 + done, POISON, sizeof(kbuf) - 1 - done),
		  sizeof(kbuf) - 1 - done);
	EXPECT_EQ(kbuf[0], POISON);
}

KTEST_TABLE(usercopy, to_user_stops_at_unmapped_page, edges, e)
{
	el0_user_pages up;
	unsigned long uaddr = EL0_DATA_END - e.readable;
	u8 *uview = up.kernel_view(uaddr);

	fill(up.kernel_view(EL0_DATA_VA), POISON, EL0_PAGE_SIZE);
	for (size_t i = 0; i < sizeof(kbuf); i++)
		kbuf[i] = pattern(i);

	unsigned long left = __arch_copy_to_user(up.user(uaddr), kbuf + 3, e.count);
	unsigned long done = stopped_copy_done(t, e.readable, e.count, left);
	EXPECT_EQ(pattern_mismatch(uview, done, 3), done);
	EXPECT_EQ(stray_byte(uview + done, e.readable - done, 3 + done), e.readable - done);
	EXPECT_EQ(uview[-1], POISON);
}

KTEST_TABLE(usercopy, in_user_stops_at_unmapped_page, edges, e)
{
	el0_user_pages up;
	unsigned long src = EL0_DATA_VA + 5;
	unsigned long dst = EL0_DATA_END - e.readable;
	u8 *sview = up.kernel_view(src), *dview = up.kernel_view(dst);

	fill(up.kernel_view(EL0_DATA_VA), POISON, EL0_PAGE_SIZE);
	for (size_t i = 0; i < 300; i++)
		sview[i] = pattern(i);

	unsigned long left = __arch_copy_in_user(up.user(dst), up.user(src), e.count);
	unsigned long done = stopped_copy_done(t, e.readable, e.count, left);
	EXPECT_EQ(pattern_mismatch(dview, done), done);
	EXPECT_EQ(stray_byte(dview + done, e.readable - done, done), e.readable - done);

	// And with the source running into the unmapped page.
	fill(up.kernel_view(EL0_DATA_VA), POISON, EL0_PAGE_SIZE);
	for (size_t i = 0; i < e.readable; i++)
		dview[i] = pattern(i);
	left = __arch_copy_in_user(up.user(EL0_DATA_VA + 3), up.user(dst), e.count);
	done = e.count - left;
	EXPECT_EQ(left == 0, e.count <= e.readable);
	EXPECT_LE(done, e.readable);
	EXPECT_EQ(pattern_mismatch(up.kernel_view(EL0_DATA_VA + 3), done), done);
	EXPECT_EQ(up.kernel_view(EL0_DATA_VA + 3)[done], POISON);
}

KTEST_TABLE(usercopy, clear_user_fault_returns_whole_count, edges, e)
{
	el0_user_pages up;
	unsigned long uaddr = EL0_DATA_END - e.readable;
	u8 *uview = up.kernel_view(uaddr);

	fill(up.kernel_view(EL0_DATA_VA), POISON, EL0_PAGE_SIZE);
	unsigned long left = __arch_clear_user(up.user(uaddr), e.count);
	if (e.count <= e.readable) {
		EXPECT_EQ(left, 0UL);
		EXPECT_EQ(byte_mismatch(uview, 0, e.count), e.count);
		EXPECT_EQ(byte_mismatch(uview + e.count, POISON, e.readable - e.count),
			  e.readable - e.count);
	} else {
		EXPECT_EQ(left, e.count);
	}
	EXPECT_EQ(uview[-1], POISON);
}

/* A store to a read-only user page is a permission fault, repaired alike. */
KTEST(usercopy, read_only_user_page)
{
	el0_user_pages up;

	for (size_t i = 0; i < sizeof(kbuf); i++)
		kbuf[i] = pattern(i);
	EXPECT_EQ(__arch_copy_to_user(up.user(EL0_CODE_VA + 16), kbuf, 200), 200UL);
	EXPECT_EQ(__arch_clear_user(up.user(EL0_CODE_VA), 64), 64UL);
	EXPECT_EQ(__arch_copy_in_user(up.user(EL0_CODE_VA + 1), up.user(EL0_DATA_VA), 77), 77UL);
	// Reading it is allowed.
	EXPECT_EQ(__arch_copy_from_user(kbuf, up.user(EL0_CODE_VA), 100), 0UL);
}

/* The callers: range checks, and the zeroed tail of a short copy from user. */
KTEST(usercopy, copy_from_user_zeroes_the_rest)
{
	el0_user_pages up;
	unsigned long uaddr = EL0_DATA_END - 37;
	u8 *uview = up.kernel_view(uaddr);

	for (size_t i = 0; i < 37; i++)
		uview[i] = pattern(i);
	fill(kbuf, POISON, sizeof(kbuf));

	unsigned long left = copy_from_user(kbuf, up.user(uaddr), 100);
	unsigned long done = 100 - left;
	EXPECT_NE(left, 0UL);
	EXPECT_LE(done, 37UL);
	EXPECT_EQ(pattern_mismatch(kbuf, done), done);
	EXPECT_EQ(byte_mismatch(kbuf + done, 0, left), left);
	EXPECT_EQ(kbuf[100], POISON);

	fill(kbuf, POISON, sizeof(kbuf));
	EXPECT_EQ(copy_from_user(kbuf, up.user(uaddr), 37), 0UL);
	EXPECT_EQ(pattern_mismatch(kbuf, 37), 37UL);
	EXPECT_EQ(kbuf[37], POISON);
}

/* Beyond the limit nothing is read or written, and the buffer is zeroed. */
KTEST(usercopy, beyond_the_limit_is_refused_untouched)
{
	el0_user_pages up;
	void *kernel_addr = kbuf + 256;

	fill(kbuf, POISON, sizeof(kbuf));
	EXPECT_EQ(copy_from_user(kbuf, kernel_addr, 64), 64UL);
	EXPECT_EQ(byte_mismatch(kbuf, 0, 64), 64UL);
	EXPECT_EQ(byte_mismatch(kbuf + 64, POISON, sizeof(kbuf) - 64), sizeof(kbuf) - 64);

	fill(kbuf, POISON, sizeof(kbuf));
	EXPECT_EQ(copy_to_user(kernel_addr, kbuf, 64), 64UL);
	EXPECT_EQ(clear_user(kernel_addr, 64), 64UL);
	EXPECT_EQ(copy_in_user(kernel_addr, up.user(EL0_DATA_VA), 64), 64UL);
	EXPECT_EQ(copy_in_user(up.user(EL0_DATA_VA), kernel_addr, 64), 64UL);
	EXPECT_EQ(byte_mismatch(kbuf, POISON, sizeof(kbuf)), sizeof(kbuf));

	// A range that starts in user space and ends beyond it.
	EXPECT_EQ(copy_to_user(up.user(USER_DS - 7), kbuf, 16), 16UL);
}

KTEST(usercopy, callers_copy_within_the_limit)
{
	el0_user_pages up;
	u8 *uview = up.kernel_view(EL0_DATA_VA);

	for (size_t i = 0; i < sizeof(kbuf); i++)
		kbuf[i] = pattern(i);
	EXPECT_EQ(copy_to_user(up.user(EL0_DATA_VA + 1), kbuf, 300), 0UL);
	EXPECT_EQ(pattern_mismatch(uview + 1, 300), 300UL);
	EXPECT_EQ(copy_in_user(up.user(EL0_DATA_VA + 1000), up.user(EL0_DATA_VA + 1), 300), 0UL);
	EXPECT_EQ(pattern_mismatch(uview + 1000, 300), 300UL);
	EXPECT_EQ(clear_user(up.user(EL0_DATA_VA + 1000), 299), 0UL);
	EXPECT_EQ(byte_mismatch(uview + 1000, 0, 299), 299UL);
	EXPECT_EQ(uview[1299], pattern(299));
	fill(kbuf, POISON, sizeof(kbuf));
	EXPECT_EQ(copy_from_user(kbuf, up.user(EL0_DATA_VA + 1), 300), 0UL);
	EXPECT_EQ(pattern_mismatch(kbuf, 300), 300UL);
}

static const struct {
	unsigned long addr, size, limit;
	bool ok;
} access_cases[] = {
	{ 0, 0, USER_DS, true },
	{ 0, TASK_SIZE_64, USER_DS, true },
	{ 0, TASK_SIZE_64 + 1, USER_DS, false },
	{ USER_DS, 1, USER_DS, true },
	{ USER_DS, 2, USER_DS, false },
	{ TASK_SIZE_64, 0, USER_DS, true },
	{ TASK_SIZE_64, 1, USER_DS, false },
	{ 0x1000, ~0UL, USER_DS, false },		// the end wraps around
	{ 0xffff000000000000UL, 8, USER_DS, false },
	{ 0xffff000000000000UL, 8, KERNEL_DS, true },
	{ ~0UL, 1, KERNEL_DS, true },
	{ ~0UL, 2, KERNEL_DS, false },			// wraps even for the kernel limit
	{ 2, ~0UL, KERNEL_DS, false },
};

KTEST_TABLE(usercopy, access_ok_checks_the_limit, access_cases, c)
{
	unsigned long saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit = c.limit;
	bool ok = access_ok(reinterpret_cast<void *>(c.addr), c.size);
	current_thread_info()->addr_limit = saved;
	EXPECT_EQ(ok, c.ok);
}

static const struct {
	unsigned long ptr, limit, masked;
} mask_cases[] = {
	{ 0x410000, USER_DS, 0x410000 },
	{ USER_DS, USER_DS, USER_DS },
	{ TASK_SIZE_64, USER_DS, 0 },
	{ 0xffff800008000000UL, USER_DS, 0 },
	{ 0x0100000000001000UL, USER_DS, 0 },	// a tag byte is beyond the limit too
	{ 0xffff800008000000UL, KERNEL_DS, 0xffff800008000000UL },
};

KTEST_TABLE(usercopy, mask_ptr_clears_pointers_beyond_the_limit, mask_cases, c)
{
	unsigned long saved = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit = c.limit;
	void *p = __uaccess_mask_ptr(reinterpret_cast<void *>(c.ptr));
	current_thread_info()->addr_limit = saved;
	EXPECT_EQ(reinterpret_cast<unsigned long>(p), c.masked);
}
