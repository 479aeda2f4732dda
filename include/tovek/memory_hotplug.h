/*
 * Memory hot-plug: which frames are online.
 */
#pragma once

struct page;

extern "C" {
/* The page of an online frame, or null (no memory map, offline, not memory). */
struct page *pfn_to_online_page(unsigned long pfn);
}
