/*
 * The entry points of memory reclaim the page allocator calls.
 * PENDING(reclaim): reclaim (LRU scanning, kswapd, node reclaim, writeback). With
 * no page cache, no anonymous memory and no swap there is nothing to
 * reclaim, so each call answers as reclaim over empty lists would.
 */
#include <tovek/swap.h>

extern "C" {

int node_reclaim_mode = 0;

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	return 0;
}

void wakeup_kswapd(struct zone *zone, gfp_t gfp_mask, int order, enum zone_type highest_zoneidx)
{
	// PENDING(reclaim): kswapd. There is no daemon to wake.
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	return 0;
}

int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order)
{
	return NODE_RECLAIM_NOSCAN;
}

// No page cache holds dirty pages, so no node is over its dirty limit.
bool node_dirty_ok(struct pglist_data *pgdat)
{
	return true;
}

}
