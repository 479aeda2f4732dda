/*
 * Mapping and unmapping ranges of an address space: mmap and the
 * free-range search, munmap, brk, msync, the overcommit policy and the
 * address-space limits.
 */
#pragma once

#include <tovek/mm_types.h>
