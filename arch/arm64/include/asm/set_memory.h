/*
 * Permissions of kernel memory after it is mapped: vmalloc areas
 * (counts are 64 KB pages) and single pages of the linear map.
 */
#pragma once

#include <tovek/compiler.h>
#include <tovek/types.h>

struct page;

extern "C" {
[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
int set_memory_valid(unsigned long addr, int numpages, int enable);

int change_memory_common(unsigned long addr, int numpages, u64 set, u64 clear);
int __change_memory_common(unsigned long start, unsigned long size, u64 set, u64 clear);

int set_direct_map_invalid_noflush(struct page *page);
int set_direct_map_default_noflush(struct page *page);
bool kernel_page_present(struct page *page);
}
