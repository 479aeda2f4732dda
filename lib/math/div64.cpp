/* 64-bit division helpers. */
#include <tovek/math64.h>

#include "div128.h"

extern "C" u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		// Keep the loop a loop: the compiler must not turn it back into a division.
		asm("" : "+r"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

extern "C" u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	unsigned __int128 prod = static_cast<unsigned __int128>(a) * b;
	u64 hi = static_cast<u64>(prod >> 64), lo = static_cast<u64>(prod);
	u64 rem;

	if (!hi)
		return lo / c;
	// The part of the quotient above 64 bits cannot be returned; dropping it
	// first leaves hi < c for the long division.
	return div128_u64(hi % c, lo, c, &rem);
}
