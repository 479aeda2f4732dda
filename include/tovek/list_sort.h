/* Stable merge sort of a list_head list: no allocation, no recursion, O(n log n). */
#pragma once

#include <tovek/list.h>

/* > 0 when a must come after b; 0 or less keeps a (the earlier element) first. */
typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

extern "C" {
void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
}
