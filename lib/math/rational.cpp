/*
 * Best rational approximation by continued fractions. The convergents
 * p/q are the best approximations of their size; when the next one is
 * too large, a semi-convergent (pp + t p) / (qp + t q) between the last
 * two may still be closer than p/q, and is checked once at the end.
 */
#include <tovek/rational.h>

namespace {

typedef unsigned __int128 u128;

} // namespace

extern "C" void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
					    unsigned long max_numerator, unsigned long max_denominator,
					    unsigned long *best_numerator, unsigned long *best_denominator)
{
	unsigned long n = given_numerator, d = given_denominator;
	unsigned long pp = 0, qp = 1;	// the convergent before last
	unsigned long p = 1, q = 0;	// the last convergent

	while (d) {
		unsigned long dp = d;
		unsigned long a = n / d;

		d = n % d;
		n = dp;

		// Convergents never exceed the given terms, so these cannot wrap.
		unsigned long pn = pp + a * p, qn = qp + a * q;

		if (pn > max_numerator || qn > max_denominator) {
			unsigned long t = ~0UL;

			if (q)
				t = (max_denominator - qp) / q;
			if (p && (max_numerator - pp) / p < t)
				t = (max_numerator - pp) / p;

			// 2t > a and 2t = a, written so that neither t nor the
			// error products can wrap for terms near 2^64.
			bool more_than_half = t > a / 2;
			bool exactly_half = !(a & 1) && t == a / 2;
			if (!q || more_than_half ||
			    (exactly_half && static_cast<u128>(qp) * dp > static_cast<u128>(q) * d)) {
				p = pp + t * p;
				q = qp + t * q;
			}
			break;
		}
		pp = p;
		qp = q;
		p = pn;
		q = qn;
	}
	*best_numerator = p;
	*best_denominator = q;
}
