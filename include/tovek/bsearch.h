/* Binary search of a sorted array. */
#pragma once

#include <tovek/sort.h>

extern "C" {
/*
 * An element for which cmp(key, element) is 0, or NULL. cmp returns
 * negative when key sorts before the element, positive when after.
 */
void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
}
