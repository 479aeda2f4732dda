/*
 * Division by a divisor fixed at set-up time through a precomputed
 * multiplier and shifts: a multiplication and two shifts per division
 * instead of a divide instruction on a hot path.
 */
#pragma once

#include <tovek/types.h>

/* Multiplier and shifts that divide any u32 by one fixed divisor. */
struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

/*
 * Multiplier for a divisor needing only prec bits of the dividend. A true
 * multiplier of 33 bits is flagged by is_wide_m; m then holds its low 32.
 */
struct reciprocal_value_adv {
	u32 m;
	u8 sh;	// post-shift
	u8 exp;	// ceil(log2(d))
	bool is_wide_m;
};

extern "C" {
/* The reciprocal of d, which must not be 0. */
struct reciprocal_value reciprocal_value(u32 d);
/*
 * The reciprocal of d for dividends of prec bits (at most 32). Divisors
 * above 2^31 are not supported: they warn once and give an unusable result.
 */
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);
}

/* a / d for the d whose reciprocal r is, by multiplication. */
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value r)
{
	u32 t = static_cast<u32>((static_cast<u64>(a) * r.m) >> 32);
	return (t + ((a - t) >> r.sh1)) >> r.sh2;
}
