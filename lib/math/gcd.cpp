/*
 * Binary greatest common divisor: shifts and subtractions only, no
 * division. The common power of two is the lowest set bit of a | b.
 */
#include <tovek/gcd.h>

extern "C" unsigned long gcd(unsigned long a, unsigned long b)
{
	unsigned long r = a | b;

	if (!a || !b)
		return r;

	b >>= __builtin_ctzl(b);
	if (b == 1)
		return r & -r;

	for (;;) {
		a >>= __builtin_ctzl(a);
		if (a == 1)
			return r & -r;
		if (a == b)
			return a << __builtin_ctzl(r);
		// Both odd: their difference is even and keeps the common divisor.
		if (a < b) {
			unsigned long t = a;
			a = b;
			b = t;
		}
		a -= b;
	}
}
