/* The kernel's random-number generator. */
#pragma once

#include <tovek/types.h>

extern "C" {
/* Mixes data into the pool without crediting any entropy for it. */
void add_device_randomness(const void *buf, size_t len);
}
