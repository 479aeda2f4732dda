/*
 * A mapped 64 KB page whose next page is unmapped: a routine that reads
 * one byte past a buffer placed at the end of it takes a kernel fault.
 */
#pragma once

#include <tovek/types.h>

/* Maps the page (contents zeroed); NULL if the next page is mapped after all. */
unsigned char *guard_page_map(void);
void guard_page_unmap(void);
