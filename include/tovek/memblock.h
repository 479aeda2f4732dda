/* Boot-time memory. */
#pragma once

#include <tovek/types.h>

extern "C" {
/* Zeroed boot memory, or NULL when none is left. */
void *memblock_alloc(phys_addr_t size, phys_addr_t align);
/* Gives back a block from memblock_alloc, with the size it was asked for. */
void memblock_free(void *ptr, phys_addr_t size);
}
