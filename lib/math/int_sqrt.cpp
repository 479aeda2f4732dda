/*
 * Integer square root, one result bit per step from the top: m walks the
 * powers of four, y collects the root shifted so that y + m is the next
 * trial square's increment.
 */
#include <tovek/math.h>

extern "C" unsigned long int_sqrt(unsigned long x)
{
	if (x <= 1)
		return x;

	// The highest power of four not above x.
	unsigned long m = 1UL << ((63 - __builtin_clzl(x)) & ~1);
	unsigned long y = 0;

	while (m) {
		unsigned long b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}
