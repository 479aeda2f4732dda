/*
 * Validating reference counts: a count saturates at all ones instead of
 * wrapping (and then leaks for ever), never comes back from 0, and every
 * misuse is reported once per site.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/spinlock.h>

struct mutex;

typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_INIT(n) { ATOMIC_INIT(n) }
#define REFCOUNT_SATURATED 0xffffffffU

static inline void refcount_set(refcount_t *r, unsigned int n)
{
	atomic_set(&r->refs, static_cast<int>(n));
}

static inline unsigned int refcount_read(const refcount_t *r)
{
	return static_cast<unsigned int>(atomic_read(&r->refs));
}

extern "C" {
[[nodiscard]] bool refcount_add_not_zero(unsigned int i, refcount_t *r);
[[nodiscard]] bool refcount_inc_not_zero(refcount_t *r);
void refcount_add(unsigned int i, refcount_t *r);
void refcount_inc(refcount_t *r);
[[nodiscard]] bool refcount_sub_and_test(unsigned int i, refcount_t *r);
[[nodiscard]] bool refcount_dec_and_test(refcount_t *r);
void refcount_dec(refcount_t *r);
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
/* Only the last reference comes back with the lock taken (true). */
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) __cond_acquires(true, lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
	__cond_acquires(true, lock);
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) __cond_acquires(true, lock);
}
