/*
 * Scheduler topology.
 * PENDING(sched-balance): scheduling domains; until they exist only the node-reclaim
 * distance, which the page allocator reads, lives here.
 */
#include <tovek/topology.h>

extern "C" {
int node_reclaim_distance = 30;
}
