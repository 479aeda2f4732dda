/*
 * What the page allocator asks of memory compaction: the results and
 * priorities of a run, direct compaction for one request, and deferral.
 */
#pragma once

#include <tovek/gfp.h>
#include <tovek/mmzone.h>

struct alloc_context;
struct page;

enum compact_priority {
	COMPACT_PRIO_SYNC_FULL = 0,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT = 1,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC = 2,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC
};

enum compact_result {
	/* The zone is not worth compacting for this request. */
	COMPACT_NOT_SUITABLE_ZONE = 0,
	/* Too few free pages to compact, or nothing was tried. */
	COMPACT_SKIPPED = 1,
	/* Recent failures put compaction of this order off. */
	COMPACT_DEFERRED = 2,
	COMPACT_INACTIVE = COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE = 3,
	COMPACT_CONTINUE = 4,
	/* The whole zone was scanned without freeing a block. */
	COMPACT_COMPLETE = 5,
	/* Part of the zone was skipped. */
	COMPACT_PARTIAL_SKIPPED = 6,
	/* Stopped on lock contention or a pending signal. */
	COMPACT_CONTENDED = 7,
	/* A block of the order is free. */
	COMPACT_SUCCESS = 8,
};

extern "C" {
/* Direct compaction over the request's zonelist; a block captured on the way is left in *capture. */
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture);
/* A block of this order was allocated from the zone: stop deferring compaction for it. */
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
/* Whether reclaim could make compaction succeed on some zone of the request. */
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);
}
