/* Boot-time memory. */
#pragma once

#include <tovek/types.h>

extern "C" {
void *memblock_alloc(phys_addr_t size, phys_addr_t align);
}
