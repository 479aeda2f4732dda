/*
 * A mapped 64 KB page whose next page is unmapped: a routine that reads
 * one byte past a buffer placed at the end of it takes a kernel fault.
 */
#pragma once

#include <tovek/types.h>

struct ktest;

/*
 * Maps the page (contents zeroed) for the fixture's lifetime. When the
 * next page turns out to be mapped after all, the test is skipped and
 * end is null.
 */
struct guard_page {
	unsigned char *end; // one past the last mapped byte

	explicit guard_page(struct ktest *t);
	~guard_page();
	guard_page(const guard_page &) = delete;
	guard_page &operator=(const guard_page &) = delete;
};
