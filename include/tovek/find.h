/*
 * Searching bitmaps for set and clear bits. Every search returns a bit
 * number below size, or size itself when nothing is found; bits at size
 * and above are never looked at.
 */
#pragma once

#include <tovek/compiler.h>
#include <asm/bitops.h>

extern "C" {
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				unsigned long size, unsigned long offset);
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
/* The byte of the map that holds the next set bit, at its 8-aligned position. */
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr,
			       unsigned long size, unsigned long offset);
}

#define for_each_set_bit(bit, addr, size)                                         \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size);             \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))

/* Starts at the current value of bit. */
#define for_each_set_bit_from(bit, addr, size)                                    \
	for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size);       \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                                       \
	for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);        \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit_from(bit, addr, size)                                  \
	for ((bit) = find_next_zero_bit((addr), (size), (bit)); (bit) < (size);  \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

#define for_each_and_bit(bit, addr1, addr2, size)                                 \
	for ((bit) = find_next_and_bit((addr1), (addr2), (size), 0); (bit) < (size); \
	     (bit) = find_next_and_bit((addr1), (addr2), (size), (bit) + 1))

/*
 * Runs: start is the first bit of a run that find_run finds, end one
 * past its last (where find_end finds the first bit of the other kind).
 */
#define __for_each_bitrange(find_run, find_end, from, start, end, addr, size)     \
	for ((start) = find_run((addr), (size), (from)),                          \
	     (end) = find_end((addr), (size), (start) + 1);                        \
	     (start) < (size);                                                    \
	     (start) = find_run((addr), (size), (end) + 1),                       \
	     (end) = find_end((addr), (size), (start) + 1))

#define for_each_set_bitrange(start, end, addr, size) \
	__for_each_bitrange(find_next_bit, find_next_zero_bit, 0, start, end, addr, size)
#define for_each_set_bitrange_from(start, end, addr, size) \
	__for_each_bitrange(find_next_bit, find_next_zero_bit, (start), start, end, addr, size)
#define for_each_clear_bitrange(start, end, addr, size) \
	__for_each_bitrange(find_next_zero_bit, find_next_bit, 0, start, end, addr, size)
#define for_each_clear_bitrange_from(start, end, addr, size) \
	__for_each_bitrange(find_next_zero_bit, find_next_bit, (start), start, end, addr, size)

#define for_each_set_clump8(start, clump, bits, size)                             \
	for ((start) = find_next_clump8(&(clump), (bits), (size), 0);             \
	     (start) < (size);                                                    \
	     (start) = find_next_clump8(&(clump), (bits), (size), (start) + 8))
