/* Whole-page copy and clear (64 KB pages, page-aligned addresses). */
#pragma once

#include <asm/memory.h>

extern "C" {
void copy_page(void *to, const void *from);
void clear_page(void *page);
}
