/* In-place heap sort of an array: no recursion, no allocation, O(n log n), not stable. */
#pragma once

#include <tovek/types.h>

typedef int (*cmp_func_t)(const void *a, const void *b);
typedef void (*swap_func_t)(void *a, void *b, int size);

extern "C" {
/* A NULL swap selects u32_swap, u64_swap or generic_swap by size. */
void sort(void *base, size_t num, size_t size, cmp_func_t cmp_func, swap_func_t swap_func);

/* The built-in swaps: one load and store per side, or byte by byte (at least one). */
void u32_swap(void *a, void *b, int size);
void u64_swap(void *a, void *b, int size);
void generic_swap(void *a, void *b, int size);
}
