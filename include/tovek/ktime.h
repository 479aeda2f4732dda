/* Kernel time values. */
#pragma once

#include <tovek/types.h>

/* Nanoseconds, signed so that differences and comparisons work across zero. */
typedef s64 ktime_t;
