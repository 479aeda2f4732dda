/* Least common multiple through the greatest common divisor. */
#include <tovek/gcd.h>
#include <tovek/lcm.h>

extern "C" unsigned long lcm(unsigned long a, unsigned long b)
{
	if (!a || !b)
		return 0;
	// Divide first: a * b could overflow where the multiple itself fits.
	return (a / gcd(a, b)) * b;
}

extern "C" unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	unsigned long l = lcm(a, b);

	if (l)
		return l;
	return b ? b : a;
}
