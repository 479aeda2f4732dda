/*
 * The address-space state a task carries itself: its cache of recently
 * found regions, its batched resident counters and its page fragment.
 * Kept apart from mm_types.h so that the task record can embed them
 * without pulling in the whole address space.
 */
#pragma once

#include <tovek/types.h>

struct page;
struct vm_area_struct;

/* Resident-page counters, the indices of rss_stat in both the mm and the task. */
enum {
	MM_FILEPAGES = 0,
	MM_ANONPAGES = 1,
	MM_SWAPENTS = 2,
	MM_SHMEMPAGES = 3,
	NR_MM_COUNTERS = 4,
};

#define VMACACHE_BITS 2
#define VMACACHE_SIZE (1U << VMACACHE_BITS)

/* The regions a task found last; stale once seqnum differs from the mm's. */
struct vmacache {
	u64 seqnum;
	struct vm_area_struct *vmas[VMACACHE_SIZE];
};
static_assert(sizeof(struct vmacache) == 40);

/* Counter changes a task batches before folding them into its mm. */
struct task_rss_stat {
	int events;
	int count[NR_MM_COUNTERS];
};
static_assert(sizeof(struct task_rss_stat) == 20);

/* A page the task carves small buffers from. */
struct page_frag {
	struct page *page;
	u32 offset;
	u32 size;
};
