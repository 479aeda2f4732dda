/*
 * The direct DMA mapping: a device reaches memory through fixed windows
 * between its bus (DMA) addresses and CPU physical addresses.
 */
#pragma once

#include <tovek/types.h>

typedef u64 dma_addr_t;

/* One window of a device's DMA range map; the map ends with an entry of size 0. */
struct bus_dma_region {
	phys_addr_t cpu_start;
	dma_addr_t dma_start;
	u64 size;
	u64 offset; // cpu_start - dma_start
};
