/*
 * Atomic bit operations on bitmaps of unsigned long words: bit nr lives
 * in word nr / 64 under the mask 1 << (nr % 64). Set, clear and change are
 * relaxed; the test-and forms are fully ordered; the bit-lock pair
 * acquires and releases.
 */
#pragma once

#include <tovek/atomic.h>

#ifndef BITS_PER_LONG
#define BITS_PER_LONG 64
#endif
#ifndef BIT_MASK
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#endif
#ifndef BIT_WORD
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#endif

/* The 1-based index of the highest set bit; 0 when none is set. */
static __always_inline unsigned int fls(unsigned int x)
{
	return x ? 32 - static_cast<unsigned int>(__builtin_clz(x)) : 0;
}

static __always_inline unsigned int fls64(unsigned long x)
{
	return x ? 64 - static_cast<unsigned int>(__builtin_clzl(x)) : 0;
}

static __always_inline atomic64_t *__bitop_word(unsigned long nr, volatile unsigned long *addr)
{
	return (atomic64_t *)(addr + BIT_WORD(nr));
}

static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	atomic64_or((s64)BIT_MASK(nr), __bitop_word(nr, addr));
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	atomic64_andnot((s64)BIT_MASK(nr), __bitop_word(nr, addr));
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	atomic64_xor((s64)BIT_MASK(nr), __bitop_word(nr, addr));
}

/* No plain read first: the fully ordered RMW is the whole operation. */
static __always_inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	return atomic64_fetch_or((s64)BIT_MASK(nr), __bitop_word(nr, addr)) & BIT_MASK(nr);
}

static __always_inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	return atomic64_fetch_andnot((s64)BIT_MASK(nr), __bitop_word(nr, addr)) & BIT_MASK(nr);
}

static __always_inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	return atomic64_fetch_xor((s64)BIT_MASK(nr), __bitop_word(nr, addr)) & BIT_MASK(nr);
}

/* A held lock is seen without taking the line exclusive. */
static __always_inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	if (READ_ONCE(addr[BIT_WORD(nr)]) & BIT_MASK(nr))
		return true;
	return atomic64_fetch_or_acquire((s64)BIT_MASK(nr), __bitop_word(nr, addr)) & BIT_MASK(nr);
}

static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	atomic64_fetch_andnot_release((s64)BIT_MASK(nr), __bitop_word(nr, addr));
}

/*
 * Non-atomic forms, for maps the caller owns or serialises: plain loads
 * and stores, so the compiler may merge and reorder them.
 */
static __always_inline bool test_bit(unsigned long nr, const unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

static __always_inline void __set_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] |= BIT_MASK(nr);
}

static __always_inline void __clear_bit(unsigned long nr, unsigned long *addr)
{
	addr[BIT_WORD(nr)] &= ~BIT_MASK(nr);
}
