/* A free-list count read without the zone lock must not build. */
#include <tovek/mmzone.h>
#include <tovek/spinlock.h>

unsigned long probe_free_blocks(struct zone *zone, unsigned int order)
{
#ifdef TAKE_LOCK
	spin_guard g(&zone->lock);
#endif
	return zone->free_area[order].nr_free;
}
