/* Best rational approximation of a fraction under bounds on its terms. */
#pragma once

extern "C" {
/*
 * The fraction closest to given_numerator / given_denominator whose
 * numerator and denominator do not exceed the maxima. A given denominator
 * of 0 yields 1/0.
 */
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator);
}
