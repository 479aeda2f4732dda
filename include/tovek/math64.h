/* 64-bit division helpers for quotients the plain operators cannot give cheaply or exactly. */
#pragma once

#include <tovek/types.h>

extern "C" {
/*
 * dividend / divisor by repeated subtraction, the remainder in *remainder.
 * Only for quotients known to be small (seconds from nanoseconds): the
 * time grows with the quotient.
 */
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

/*
 * a * b / c, rounded down, from the full 128-bit product: exact whenever
 * the quotient fits in 64 bits; a larger one comes back modulo 2^64.
 * c must not be 0.
 */
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);
}
