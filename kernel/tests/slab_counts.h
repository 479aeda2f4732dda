/* How many objects of a cache are in use, for tests that check nothing leaks. */
#pragma once

#include <tovek/slab.h>
#include "../../mm/slub.h"

/* Objects in use in s: its CPU slabs are flushed first, so their free objects do not count. */
static inline long objects_in_use(struct kmem_cache *s)
{
	kmem_cache_shrink(s);
	char buf[128];
	show_slab_objects(s, buf, (1UL << SL_ALL) | (1UL << SL_OBJECTS));
	long n = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (*p - '0');
	return n;
}
