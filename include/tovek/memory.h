/*
 * Memory blocks coming and going: the events the memory notifier chain
 * sends and what it tells its callbacks.
 */
#pragma once

#define MEM_ONLINE (1 << 0)
#define MEM_GOING_OFFLINE (1 << 1)
#define MEM_OFFLINE (1 << 2)
#define MEM_GOING_ONLINE (1 << 3)
#define MEM_CANCEL_ONLINE (1 << 4)
#define MEM_CANCEL_OFFLINE (1 << 5)

struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid_normal;  // node gaining or losing normal memory, or -1
	int status_change_nid;         // node gaining or losing any memory, or -1
};
