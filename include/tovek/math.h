/* Integer power and square root, for code that must not use floating point. */
#pragma once

#include <tovek/types.h>

extern "C" {
/* base^exp modulo 2^64; 0^0 is 1. */
u64 int_pow(u64 base, unsigned int exp);
/* floor(sqrt(x)). */
unsigned long int_sqrt(unsigned long x);
}
