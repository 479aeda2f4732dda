/* Greatest common divisor. */
#pragma once

extern "C" {
/* gcd(a, 0) = a and gcd(0, b) = b, so gcd(0, 0) = 0. */
unsigned long gcd(unsigned long a, unsigned long b);
}
