/*
 * A spinlock and a count in one 64-bit word: while nobody holds the lock
 * the count changes with one compare-and-exchange of the whole word.
 */
#pragma once

#include <tovek/spinlock.h>

struct lockref {
	union {
		__aligned(8) u64 lock_count;
		struct {
			spinlock_t lock;
			int count;
		};
	};
};

static_assert(sizeof(struct lockref) == 8);
static_assert(alignof(struct lockref) == 8);
static_assert(__builtin_offsetof(struct lockref, lock) == 0);
static_assert(__builtin_offsetof(struct lockref, count) == 4);

/* The count of a lockref that must not be taken again. */
#define LOCKREF_DEAD_COUNT (-128)

extern "C" {
void lockref_get(struct lockref *ref);
int lockref_get_not_zero(struct lockref *ref);
int lockref_get_not_dead(struct lockref *ref);
/* 1 when a reference was dropped; 0 when it may be the last: kept, with the lock taken. */
int lockref_put_or_lock(struct lockref *ref) __cond_acquires(0, &ref->lock);
int lockref_put_return(struct lockref *ref);
void lockref_mark_dead(struct lockref *ref) __must_hold(&ref->lock);
}
