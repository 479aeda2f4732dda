/* Instruction-cache coherency of one page, for flush.cpp and its tests. */
#pragma once

struct page;

/*
 * Marks the page's I-cache coherent and, when it was not, makes it so over
 * the page at kaddr; returns whether it did.
 */
bool sync_icache_page(struct page *page, void *kaddr);
