/*
 * What the page allocator asks of reclaim: direct reclaim, the per-node
 * reclaim daemons, node reclaim and the dirty limits of the page cache.
 * PENDING(reclaim): reclaim, the LRU lists, swap and writeback. Until they exist
 * there is nothing reclaimable: every call reports that no page was
 * found, never that one was.
 */
#pragma once

#include <tovek/gfp.h>
#include <tovek/mmzone.h>
#include <tovek/nodemask.h>

/* What node_reclaim found. */
#define NODE_RECLAIM_NOSCAN (-2)
#define NODE_RECLAIM_FULL (-1)
#define NODE_RECLAIM_SOME 0
#define NODE_RECLAIM_SUCCESS 1

extern "C" {
/* Direct reclaim for a request: the pages reclaimed, 0 when no progress was made. */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
/* Ask the zone's node's kswapd to reclaim for this order and zone index. */
void wakeup_kswapd(struct zone *zone, gfp_t gfp_mask, int order, enum zone_type highest_zoneidx);
/* Pages of the zone reclaim could free (file LRU, anonymous LRU with swap). */
unsigned long zone_reclaimable_pages(struct zone *zone);
/* Reclaim on a node before falling back to the next; NODE_RECLAIM_*. */
int node_reclaim(struct pglist_data *pgdat, gfp_t gfp_mask, unsigned int order);
/* Whether the node's dirty pages are within its dirty limit. */
bool node_dirty_ok(struct pglist_data *pgdat);
/* Whether and how node_reclaim runs (the "zone_reclaim_mode" sysctl); 0: never. */
extern int node_reclaim_mode;
}
