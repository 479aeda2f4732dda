/*
 * Word-at-a-time scanning of user memory on 64-bit little-endian words:
 * the lowest-addressed byte of a word is its lowest byte.
 */
#pragma once

#include <asm/uaccess.h>
#include <tovek/types.h>

#define WORD_ONES 0x0101010101010101UL
#define WORD_HIGHS 0x8080808080808080UL

/*
 * Marks the zero bytes of c in their top bits. The lowest mark is
 * always right; a mark above it may be false (a borrow), so only the
 * lowest one is used.
 */
static inline unsigned long zero_byte_marks(unsigned long c)
{
	return (c - WORD_ONES) & ~c & WORD_HIGHS;
}

/* The bytes before the first zero byte, all ones; m from zero_byte_marks, non-zero. */
static inline unsigned long bytes_before_zero(unsigned long m)
{
	return ((m - 1) & ~m) >> 7;
}

/* The index of the first zero byte, from its marks. */
static inline unsigned long first_zero_byte(unsigned long m)
{
	unsigned long mask = bytes_before_zero(m);
	return mask ? (64 - __builtin_clzl(mask)) / 8 : 0;
}

/* The first n bytes (n < 8) of a word, all ones. */
static inline unsigned long low_bytes(unsigned long n)
{
	return (1UL << (8 * n)) - 1;
}

/* The 8 bytes at a user address, whose range the caller tested; false on a fault. */
static inline bool read_user_word(unsigned long addr, unsigned long *w)
{
	return raw_copy_from_user(w, reinterpret_cast<const void *>(addr), sizeof(*w)) == 0;
}
