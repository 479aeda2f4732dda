/* Multipliers for division by an invariant divisor. */
#include <tovek/bug.h>
#include <tovek/reciprocal_div.h>

#include "div128.h"

namespace {

/* ceil(log2(d)): the bit length of d - 1. */
unsigned int ceil_log2(u32 d)
{
	return d > 1 ? 32 - static_cast<unsigned int>(__builtin_clz(d - 1)) : 0;
}

/* floor(n / d) for n below 2^66, as the multipliers need. */
u64 div_wide(unsigned __int128 n, u32 d)
{
	u64 rem;
	return div128_u64(static_cast<u64>(n >> 64), static_cast<u64>(n), d, &rem);
}

} // namespace

extern "C" struct reciprocal_value reciprocal_value(u32 d)
{
	unsigned int l = ceil_log2(d);
	// (2^l - d) < 2^31 when l = 32, so the product stays below 2^63.
	u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;
	struct reciprocal_value r;

	r.m = static_cast<u32>(m);
	r.sh1 = static_cast<u8>(l < 1 ? l : 1);
	r.sh2 = static_cast<u8>(l > 1 ? l - 1 : 0);
	return r;
}

extern "C" struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	unsigned int l = ceil_log2(d);
	struct reciprocal_value_adv r;

	WARN_ONCE(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor\n", d, __func__);

	// 2^(32 + l) reaches 2^64 for the unsupported divisors: keep the
	// arithmetic wide so that even their useless result is well defined.
	unsigned __int128 one = 1;
	u64 mlow = div_wide(one << (32 + l), d);
	u64 mhigh = div_wide((one << (32 + l)) + (one << (32 + l - prec)), d);
	unsigned int post_shift = l;

	// The smallest multiplier between the bounds needs the fewest bits.
	while (post_shift > 0 && (mlow >> 1) < (mhigh >> 1)) {
		mlow >>= 1;
		mhigh >>= 1;
		post_shift--;
	}

	r.m = static_cast<u32>(mhigh);
	r.sh = static_cast<u8>(post_shift);
	r.exp = static_cast<u8>(l);
	r.is_wide_m = mhigh > 0xffffffffULL;
	return r;
}
