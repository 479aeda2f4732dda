/*
 * Integer math: 64-bit division, gcd and lcm, power and square root,
 * reciprocal division, rational approximation and the windowed min/max
 * filter.
 */
#include <tovek/gcd.h>
#include <tovek/kernel.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/lcm.h>
#include <tovek/math.h>
#include <tovek/math64.h>
#include <tovek/rational.h>
#include <tovek/reciprocal_div.h>
#include <tovek/string.h>
#include <tovek/win_minmax.h>

namespace {

typedef unsigned __int128 u128;

constexpr u64 U64_ALL = ~0ULL;

/* A fixed pseudo-random sequence, so failures reproduce. */
struct lcg {
	u64 state;
	u64 next()
	{
		state = state * 6364136223846793005ULL + 1442695040888963407ULL;
		return state ^ (state >> 29);
	}
};

} // namespace

/* Products past 64 bits are where a shortcut through 64-bit pieces loses precision. */
static const struct { u64 a, b, c, q; } muldiv_cases[] = {
	{ 1ULL << 63, 4, 8, 1ULL << 62 },	// dropping the low bits of 4 / 8 gives 0
	{ 1ULL << 40, 1ULL << 30, 1ULL << 20, 1ULL << 50 },
	{ U64_ALL, 2, 3, 0xaaaaaaaaaaaaaaaaULL },
	{ U64_ALL, U64_ALL, U64_ALL, U64_ALL },
	{ U64_ALL, U64_ALL - 1, U64_ALL, U64_ALL - 1 },
	{ (1ULL << 32) + 1, (1ULL << 32) + 1, (1ULL << 32) + 1, (1ULL << 32) + 1 },
	{ 0x123456789abcdef0ULL, 0xfedcba9876543210ULL, 1ULL << 60, 0x21fa00ad77d74222ULL },
	{ U64_ALL, 1000000000, 1000000001, 0xfffffffbb47d0607ULL },
	{ 1000000007, 998244353123ULL, 1000000000, 0xe86c001faeULL },
	{ 7, 3, 2, 10 },	// the product fits: rounds down
	{ 0, U64_ALL, 1, 0 },
	{ U64_ALL, U64_ALL, 1, 1 },	// the quotient does not fit: modulo 2^64
};

KTEST_TABLE(math, mul_u64_u64_div_u64_is_exact, muldiv_cases, c)
{
	EXPECT_EQ(mul_u64_u64_div_u64(c.a, c.b, c.c), c.q);
}

KTEST(math, mul_u64_u64_div_u64_random_products)
{
	lcg r = { 1 };
	for (int i = 0; i < 3000; i++) {
		u64 a = r.next(), b = r.next() >> (i % 64), c = r.next() >> (i % 61);
		u128 prod = static_cast<u128>(a) * b;
		if (!c || (prod >> 64) >= c)
			continue;	// no divisor, or a quotient beyond 64 bits
		u64 q = mul_u64_u64_div_u64(a, b, c);
		u128 qc = static_cast<u128>(q) * c;
		// q * c <= a * b < (q + 1) * c
		if (!EXPECT_TRUE(qc <= prod && prod - qc < c))
			return;
	}
}

static const struct { u64 dividend; u32 divisor; u32 q; u64 rem; } iter_div_cases[] = {
	{ 0, 7, 0, 0 },
	{ 6, 7, 0, 6 },
	{ 7, 7, 1, 0 },
	{ 3999999999ULL, 1000000000, 3, 999999999 },
	{ 5ULL * 0xffffffffULL + 3, 0xffffffff, 5, 3 },
	{ 1000, 1, 1000, 0 },
};

KTEST_TABLE(math, iter_div_u64_rem, iter_div_cases, c)
{
	u64 rem = ~0ULL;
	EXPECT_EQ(iter_div_u64_rem(c.dividend, c.divisor, &rem), c.q);
	EXPECT_EQ(rem, c.rem);
}

static const struct { unsigned long a, b, gcd, lcm; } gcd_cases[] = {
	{ 12, 18, 6, 36 },
	{ 0, 7, 7, 0 },
	{ 7, 0, 7, 0 },
	{ 0, 0, 0, 0 },
	{ 8, 8, 8, 8 },
	{ 4, 6, 2, 12 },
	{ 1, ~0UL, 1, ~0UL },
	{ 1UL << 63, 1UL << 62, 1UL << 62, 1UL << 63 },
	{ 3UL << 40, 9UL << 20, 3UL << 20, 9UL << 40 },
	{ 2880067194370816120UL, 4660046610375530309UL, 1, 0 },	// Fibonacci neighbours: the longest walk
	{ ~0UL, ~0UL - 1, 1, 0 },
	{ 48, 180, 12, 720 },
};

KTEST_TABLE(math, gcd_and_lcm, gcd_cases, c)
{
	EXPECT_EQ(gcd(c.a, c.b), c.gcd);
	EXPECT_EQ(gcd(c.b, c.a), c.gcd);
	if (c.lcm || !c.a || !c.b)
		EXPECT_EQ(lcm(c.a, c.b), c.lcm);
}

KTEST(math, gcd_matches_euclid)
{
	lcg r = { 7 };
	for (int i = 0; i < 2000; i++) {
		// Shared powers of two and small factors are the binary method's cases.
		unsigned long k = (r.next() % 1000 + 1) << (r.next() % 20);
		unsigned long a = (r.next() >> (r.next() % 40 + 20)) * k, b = (r.next() >> (r.next() % 40 + 20)) * k;
		unsigned long x = a, y = b;
		while (y) {
			unsigned long t = x % y;
			x = y;
			y = t;
		}
		if (!EXPECT_EQ(gcd(a, b), x))
			return;
	}
}

static const struct { unsigned long a, b, l; } lcm_not_zero_cases[] = {
	{ 0, 5, 5 },
	{ 5, 0, 5 },
	{ 0, 0, 0 },
	{ 4, 6, 12 },
};

KTEST_TABLE(math, lcm_not_zero, lcm_not_zero_cases, c)
{
	EXPECT_EQ(lcm_not_zero(c.a, c.b), c.l);
}

static const struct { u64 base; unsigned int exp; u64 result; } int_pow_cases[] = {
	{ 3, 0, 1 },
	{ 0, 0, 1 },
	{ 0, 5, 0 },
	{ 7, 1, 7 },
	{ 2, 63, 1ULL << 63 },
	{ 2, 64, 0 },	// modulo 2^64
	{ 3, 40, 12157665459056928801ULL },
	{ 10, 19, 10000000000000000000ULL },
	{ U64_ALL, 2, 1 },
	{ U64_ALL, 3, U64_ALL },
};

KTEST_TABLE(math, int_pow, int_pow_cases, c)
{
	EXPECT_EQ(int_pow(c.base, c.exp), c.result);
}

static const struct { unsigned long x, root; } int_sqrt_cases[] = {
	{ 0, 0 },
	{ 1, 1 },
	{ 2, 1 },
	{ 3, 1 },
	{ 4, 2 },
	{ 15, 3 },
	{ 16, 4 },
	{ ~0UL, 0xffffffff },
	{ 0xfffffffe00000001UL, 0xffffffff },	// (2^32 - 1)^2
	{ 0xfffffffe00000000UL, 0xfffffffe },
	{ 1UL << 62, 1UL << 31 },
	{ 1000000000000000000UL, 1000000000 },
};

KTEST_TABLE(math, int_sqrt, int_sqrt_cases, c)
{
	EXPECT_EQ(int_sqrt(c.x), c.root);
}

KTEST(math, int_sqrt_random)
{
	lcg r = { 3 };
	for (int i = 0; i < 3000; i++) {
		unsigned long x = r.next() >> (i % 64);
		u128 root = int_sqrt(x);
		if (!EXPECT_TRUE(root * root <= x && (root + 1) * (root + 1) > x))
			return;
	}
}

KTEST(reciprocal_div, value_of_seven)
{
	struct reciprocal_value r = reciprocal_value(7);
	EXPECT_EQ(r.m, 0x24924925u);
	EXPECT_EQ(r.sh1, 1);
	EXPECT_EQ(r.sh2, 2);
	EXPECT_EQ(reciprocal_divide(100, r), 14u);
}

/* Divisors at the edges of the shift ranges, down to 1 and up to the largest u32. */
static const u32 reciprocal_divisors[] = {
	1, 2, 3, 7, 10, 12, 641, 5461, 16384, 65535, 65537, 0x7fffffff, 0x80000000, 0x80000001, 0xffffffff,
};

KTEST_TABLE(reciprocal_div, divides_exactly, reciprocal_divisors, d)
{
	struct reciprocal_value r = reciprocal_value(d);
	lcg g = { d };
	u32 fixed[] = { 0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, 0xfffffffe, 0xffffffff };
	for (u32 a : fixed)
		EXPECT_EQ(reciprocal_divide(a, r), a / d);
	for (int i = 0; i < 500; i++) {
		u32 a = static_cast<u32>(g.next() >> 32);
		if (!EXPECT_EQ(reciprocal_divide(a, r), a / d))
			return;
	}
}

static const struct { u32 d; u8 prec; u32 m; u8 sh, exp; bool wide; } reciprocal_adv_cases[] = {
	{ 3, 32, 0xaaaaaaab, 1, 2, false },
	{ 7, 32, 0x24924925, 3, 3, true },
	{ 10, 32, 0xcccccccd, 3, 4, false },
	{ 1, 32, 1, 0, 0, true },
};

KTEST_TABLE(reciprocal_div, value_adv, reciprocal_adv_cases, c)
{
	struct reciprocal_value_adv r = reciprocal_value_adv(c.d, c.prec);
	EXPECT_EQ(r.m, c.m);
	EXPECT_EQ(r.sh, c.sh);
	EXPECT_EQ(r.exp, c.exp);
	EXPECT_EQ(r.is_wide_m, c.wide);
}

KTEST(reciprocal_div, value_adv_narrow_multiplier_divides)
{
	lcg g = { 11 };
	for (u32 d : reciprocal_divisors) {
		if (d > 0x80000000u)
			continue;
		struct reciprocal_value_adv r = reciprocal_value_adv(d, 32);
		if (r.is_wide_m)
			continue;
		for (int i = 0; i < 300; i++) {
			u32 a = static_cast<u32>(g.next() >> 32);
			u32 q = static_cast<u32>((static_cast<u64>(a) * r.m) >> (32 + r.sh));
			if (!EXPECT_EQ(q, a / d))
				return;
		}
	}
}

KTEST(reciprocal_div, value_adv_warns_once_above_2_31)
{
	ktest_capture_start();
	struct reciprocal_value_adv r = reciprocal_value_adv(0x80000001, 32);
	reciprocal_value_adv(0xffffffff, 32);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("ceil(log2(0x80000001)) == 32, reciprocal_value_adv doesn't support such divisor"), 1);
	EXPECT_EQ(ktest_capture_count("WARNING: CPU: "), 1);
	EXPECT_EQ(r.exp, 32);
	EXPECT_EQ(test_taint(TAINT_WARN), 1);
}

static const struct { unsigned long n, d, max_n, max_d, best_n, best_d; } rational_cases[] = {
	{ 31415926, 10000000, 255, 255, 245, 78 },	// a semi-convergent
	{ 31415926, 10000000, 1000, 1000, 355, 113 },
	{ 27182818, 10000000, 100, 100, 87, 32 },
	{ 12345, 0, 100, 100, 1, 0 },
	{ 0, 5, 10, 10, 0, 1 },
	{ 1, 3, 10, 10, 1, 3 },
	{ 5, 1, 3, 3, 3, 1 },	// above every fraction allowed
	{ 3, 2, 1, 1, 1, 1 },
	{ 7, 100, 9, 9, 1, 9 },
	{ 1000, 3, 1000, 10, 1000, 3 },
	{ 2, 7, 9, 1, 0, 1 },
	// 2t for t above 2^63 wraps in 64 bits and would keep 0/1.
	{ 1, ~0UL, ~0UL, (1UL << 63) + 5, 1, (1UL << 63) + 5 },
};

KTEST_TABLE(rational, best_approximation, rational_cases, c)
{
	unsigned long n = 0xdead, d = 0xbeef;
	rational_best_approximation(c.n, c.d, c.max_n, c.max_d, &n, &d);
	EXPECT_EQ(n, c.best_n);
	EXPECT_EQ(d, c.best_d);
}

/* (time, measurement) in, the filter's answer out. */
struct minmax_step {
	u32 t, meas, expect;
};

static const struct minmax_step max_steps[] = {
	{ 0, 10, 10 }, { 10, 5, 10 }, { 60, 3, 10 },
	{ 111, 1, 3 },	// 10 left the window; 3 from time 60 is the best inside it
	{ 170, 2, 2 },	// 3 expired too
	{ 175, 4, 4 },
	{ 400, 1, 1 },	// nothing recent: start afresh
};

static const struct minmax_step min_steps[] = {
	{ 0, 1, 1 }, { 10, 5, 1 }, { 60, 8, 1 },
	{ 111, 9, 8 },
	{ 170, 7, 7 },
	{ 175, 6, 6 },
	{ 400, 9, 9 },
};

/* The same walks starting just before the time stamps wrap. */
static const u32 minmax_time_bases[] = { 0, 0xffffffc0 };

KTEST_TABLE(win_minmax, running_max, minmax_time_bases, base)
{
	struct minmax m;
	memset(&m, 0, sizeof(m));
	for (const struct minmax_step &s : max_steps)
		EXPECT_EQ(minmax_running_max(&m, 100, base + s.t, s.meas), s.expect);
	EXPECT_EQ(minmax_get(&m), 1u);
}

KTEST_TABLE(win_minmax, running_min, minmax_time_bases, base)
{
	struct minmax m;
	minmax_reset(&m, base, ~0u);
	for (const struct minmax_step &s : min_steps)
		EXPECT_EQ(minmax_running_min(&m, 100, base + s.t, s.meas), s.expect);
}

KTEST(win_minmax, candidates_come_from_later_quarters)
{
	struct minmax m;
	minmax_reset(&m, 0, 100);
	// Within the first quarter nothing replaces the second choice.
	minmax_running_max(&m, 100, 20, 50);
	EXPECT_EQ(m.s[1].t, 0u);
	// Past a quarter the new sample becomes second and third choice.
	minmax_running_max(&m, 100, 30, 40);
	EXPECT_EQ(m.s[1].t, 30u);
	EXPECT_EQ(m.s[2].t, 30u);
	// Past half, a lower sample becomes third choice only.
	minmax_running_max(&m, 100, 60, 30);
	EXPECT_EQ(m.s[1].v, 40u);
	EXPECT_EQ(m.s[2].t, 60u);
	EXPECT_EQ(m.s[2].v, 30u);
	// The best expires: the candidates move up in order.
	EXPECT_EQ(minmax_running_max(&m, 100, 101, 10), 40u);
	EXPECT_EQ(m.s[0].t, 30u);
	EXPECT_EQ(m.s[1].t, 60u);
	EXPECT_EQ(m.s[2].t, 101u);
}
