/*
 * Boot-time self-test of the atomic operations: every operation from a
 * known counter, in every ordering. A wrong no-result operation warns and
 * the test goes on; a wrong value-returning one is a fatal bug.
 */
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/init.h>
#include <tovek/printk.h>

// Sign-extends the 32-bit counter like the 64-bit one, so both print alike.
#define __CHECK_NO_RESULT(found, expected)                                              \
	WARN((found) != (expected), "%Lx != %Lx\n", (unsigned long long)(found),      \
	     (unsigned long long)(expected))

/* A no-result operation applied to the base. */
#define TEST(bit, op, c_op, val) do {                                                   \
	atomic##bit##_set(&v, v0);                                                      \
	r = v0;                                                                         \
	atomic##bit##_##op(val, &v);                                                    \
	r c_op val;                                                                     \
	__CHECK_NO_RESULT(atomic##bit##_read(&v), r);                                   \
} while (0)

/* Returns the new value: the result and the counter are both r. */
#define TEST_RETURN(bit, op, c_op, val) do {                                            \
	atomic##bit##_set(&v, v0);                                                      \
	r = v0;                                                                         \
	r c_op val;                                                                     \
	BUG_ON(atomic##bit##_##op(val, &v) != r);                                       \
	BUG_ON(atomic##bit##_read(&v) != r);                                            \
} while (0)

/* Returns the old value: the result is the base, the counter r. */
#define TEST_FETCH(bit, op, c_op, val) do {                                             \
	atomic##bit##_set(&v, v0);                                                      \
	r = v0;                                                                         \
	r c_op val;                                                                     \
	BUG_ON(atomic##bit##_##op(val, &v) != v0);                                      \
	BUG_ON(atomic##bit##_read(&v) != r);                                            \
} while (0)

#define FAMILY_TEST(test, bit, op, ...) do {                                            \
	test(bit, op, ##__VA_ARGS__);                                                   \
	test(bit, op##_acquire, ##__VA_ARGS__);                                         \
	test(bit, op##_release, ##__VA_ARGS__);                                         \
	test(bit, op##_relaxed, ##__VA_ARGS__);                                         \
} while (0)

#define TEST_ARGS(bit, op, init, ret, expect, ...) do {                                 \
	atomic##bit##_set(&v, init);                                                    \
	BUG_ON(atomic##bit##_##op(&v, ##__VA_ARGS__) != ret);                           \
	BUG_ON(atomic##bit##_read(&v) != expect);                                       \
} while (0)

#define INC_RETURN_FAMILY_TEST(bit, i) do {                                             \
	FAMILY_TEST(TEST_ARGS, bit, inc_return, i, (i) + one, (i) + one);               \
	FAMILY_TEST(TEST_ARGS, bit, dec_return, i, (i) - one, (i) - one);               \
} while (0)

#define XCHG_FAMILY_TEST(bit, init, n) FAMILY_TEST(TEST_ARGS, bit, xchg, init, init, n, n)

/* One exchange that succeeds, one whose expected value is wrong. */
#define CMPXCHG_FAMILY_TEST(bit, init, n, wrong) do {                                   \
	FAMILY_TEST(TEST_ARGS, bit, cmpxchg, init, init, n, init, n);                   \
	FAMILY_TEST(TEST_ARGS, bit, cmpxchg, init, init, init, wrong, n);               \
} while (0)

static void __init test_atomic(void)
{
	int v0 = (int)0xaaa31337;
	int v1 = (int)0xdeadbeef;
	int onestwos = 0x11112222;
	int one = 1;
	atomic_t v;
	int r;

	TEST(, add, +=, onestwos);
	TEST(, add, +=, -one);
	TEST(, sub, -=, onestwos);
	TEST(, sub, -=, -one);
	TEST(, or, |=, v1);
	TEST(, and, &=, v1);
	TEST(, xor, ^=, v1);
	TEST(, andnot, &= ~, v1);

	FAMILY_TEST(TEST_RETURN, , add_return, +=, onestwos);
	FAMILY_TEST(TEST_RETURN, , add_return, +=, -one);
	FAMILY_TEST(TEST_RETURN, , sub_return, -=, onestwos);
	FAMILY_TEST(TEST_RETURN, , sub_return, -=, -one);

	FAMILY_TEST(TEST_FETCH, , fetch_add, +=, onestwos);
	FAMILY_TEST(TEST_FETCH, , fetch_add, +=, -one);
	FAMILY_TEST(TEST_FETCH, , fetch_sub, -=, onestwos);
	FAMILY_TEST(TEST_FETCH, , fetch_sub, -=, -one);
	FAMILY_TEST(TEST_FETCH, , fetch_or, |=, v1);
	FAMILY_TEST(TEST_FETCH, , fetch_and, &=, v1);
	FAMILY_TEST(TEST_FETCH, , fetch_andnot, &= ~, v1);
	FAMILY_TEST(TEST_FETCH, , fetch_xor, ^=, v1);

	INC_RETURN_FAMILY_TEST(, v0);
	XCHG_FAMILY_TEST(, v0, v1);
	CMPXCHG_FAMILY_TEST(, v0, v1, onestwos);
}

static void __init test_atomic64(void)
{
	s64 v0 = (s64)0xaaa31337c001d00dULL;
	s64 v1 = (s64)0xdeadbeefdeafcafeULL;
	s64 v2 = (s64)0xfaceabadf00df001ULL;
	s64 onestwos = 0x1111111122222222LL;
	s64 one = 1;
	atomic64_t v = ATOMIC64_INIT(v1);
	s64 r = v1;

	BUG_ON(atomic64_read(&v) != r);

	TEST(64, add, +=, onestwos);
	TEST(64, add, +=, -one);
	TEST(64, sub, -=, onestwos);
	TEST(64, sub, -=, -one);
	TEST(64, or, |=, v1);
	TEST(64, and, &=, v1);
	TEST(64, xor, ^=, v1);
	TEST(64, andnot, &= ~, v1);

	FAMILY_TEST(TEST_RETURN, 64, add_return, +=, onestwos);
	FAMILY_TEST(TEST_RETURN, 64, add_return, +=, -one);
	FAMILY_TEST(TEST_RETURN, 64, sub_return, -=, onestwos);
	FAMILY_TEST(TEST_RETURN, 64, sub_return, -=, -one);

	FAMILY_TEST(TEST_FETCH, 64, fetch_add, +=, onestwos);
	FAMILY_TEST(TEST_FETCH, 64, fetch_add, +=, -one);
	FAMILY_TEST(TEST_FETCH, 64, fetch_sub, -=, onestwos);
	FAMILY_TEST(TEST_FETCH, 64, fetch_sub, -=, -one);
	FAMILY_TEST(TEST_FETCH, 64, fetch_or, |=, v1);
	FAMILY_TEST(TEST_FETCH, 64, fetch_and, &=, v1);
	FAMILY_TEST(TEST_FETCH, 64, fetch_andnot, &= ~, v1);
	FAMILY_TEST(TEST_FETCH, 64, fetch_xor, ^=, v1);

	INC_RETURN_FAMILY_TEST(64, v0);
	XCHG_FAMILY_TEST(64, v0, v1);
	CMPXCHG_FAMILY_TEST(64, v0, v1, v2);

	atomic64_set(&v, v0);
	BUG_ON(atomic64_add_unless(&v, one, v0));
	BUG_ON(atomic64_read(&v) != v0);

	atomic64_set(&v, v0);
	BUG_ON(!atomic64_add_unless(&v, one, v1));
	BUG_ON(atomic64_read(&v) != v0 + one);

	atomic64_set(&v, onestwos);
	BUG_ON(atomic64_dec_if_positive(&v) != onestwos - 1);
	BUG_ON(atomic64_read(&v) != onestwos - 1);

	atomic64_set(&v, 0);
	BUG_ON(atomic64_dec_if_positive(&v) != -one);
	BUG_ON(atomic64_read(&v) != 0);

	atomic64_set(&v, -one);
	BUG_ON(atomic64_dec_if_positive(&v) != -(one + one));
	BUG_ON(atomic64_read(&v) != -one);

	atomic64_set(&v, onestwos);
	BUG_ON(!atomic64_inc_not_zero(&v));
	BUG_ON(atomic64_read(&v) != onestwos + 1);

	atomic64_set(&v, 0);
	BUG_ON(atomic64_inc_not_zero(&v));
	BUG_ON(atomic64_read(&v) != 0);

	atomic64_set(&v, -one);
	BUG_ON(!atomic64_inc_not_zero(&v));
	BUG_ON(atomic64_read(&v) != 0);

	atomic64_set(&v, (s64)0x8000000000000000ULL);
	BUG_ON(!atomic64_inc_not_zero(&v));
	BUG_ON(atomic64_read(&v) != (s64)0x8000000000000001ULL);
}

extern "C" int __init test_atomics_init(void)
{
	test_atomic();
	test_atomic64();
	pr_info("atomic64_test: passed\n");
	return 0;
}

extern "C" void test_atomics_exit(void)
{
}

device_initcall(test_atomics_init);
