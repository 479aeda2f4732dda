/*
 * The entry points of memory compaction the page allocator calls.
 * PENDING(compaction): compaction (page migration, the migrate and free scanners,
 * kcompactd). Until it exists no run is attempted: every request is told
 * that compaction was skipped, never that it freed a block.
 */
#include <tovek/compaction.h>

extern "C" {

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture)
{
	return COMPACT_SKIPPED;
}

// An allocation of this order succeeded: compaction for it need no longer wait.
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if (order >= zone->compact_order_failed)
		zone->compact_order_failed = order + 1;
}

// Without migration, reclaim cannot make compaction possible.
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags)
{
	return false;
}

}
