/* Least common multiple. */
#pragma once

extern "C" {
/* 0 when either argument is 0; wraps when the multiple does not fit. */
unsigned long lcm(unsigned long a, unsigned long b);
/* lcm(a, b), or when that is 0 whichever argument is not 0 (b first). */
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
}
