/* In-place heap sort of an array: no recursion, no allocation, O(n log n), not stable. */
#pragma once

#include <tovek/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

extern "C" {
/* A NULL swap selects a 4-byte, 8-byte or byte-by-byte swap by size. */
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);
}
