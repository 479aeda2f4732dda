/*
 * Batched unmapping: the pages and page tables a range held are freed
 * only after the TLB can no longer reach them.
 */
#pragma once

#include <tovek/mm_types.h>
