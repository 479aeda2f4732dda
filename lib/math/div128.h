/* Unsigned 128-by-64-bit division for the math routines: no compiler runtime call. */
#pragma once

#include <tovek/types.h>

/*
 * (hi * 2^64 + lo) / d with hi < d, so the quotient fits in 64 bits; the
 * remainder in *rem. One bit per step: short, branch-light and plainly
 * correct, which matters more here than the last cycles.
 */
static inline u64 div128_u64(u64 hi, u64 lo, u64 d, u64 *rem)
{
	u64 q = 0;

	for (int i = 0; i < 64; i++) {
		// hi < d before the shift, so 2 * hi + 1 < 2 * d: one subtraction
		// brings it back, and a bit carried out of hi means hi >= d.
		u64 carry = hi >> 63;
		hi = (hi << 1) | (lo >> 63);
		lo <<= 1;
		q <<= 1;
		if (carry || hi >= d) {
			hi -= d;
			q |= 1;
		}
	}
	*rem = hi;
	return q;
}
