/*
 * Allocating and freeing pages: the page allocator's interface, and how
 * a request's flags choose its zone and migrate type.
 */
#pragma once

#include <tovek/gfp_types.h>
#include <tovek/mmzone.h>
#include <tovek/nodemask.h>

/*
 * The highest zone a request may use, from its four zone bits: two bits
 * per combination, the meaningless ones mapped to DMA32.
 */
#define GFP_ZONE_TABLE 0x250015u
static inline enum zone_type gfp_zone(gfp_t flags)
{
	return static_cast<enum zone_type>((GFP_ZONE_TABLE >> (2 * (flags & GFP_ZONEMASK))) & 3);
}

static inline int gfp_migratetype(gfp_t flags)
{
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	return static_cast<int>((flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT);
}

/* The zonelist of node nid a request uses. */
static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
	return NODE_DATA(nid)->node_zonelists + ((flags & __GFP_THISNODE) ? ZONELIST_NOFALLBACK : ZONELIST_FALLBACK);
}

extern "C" {
/* Every request is masked with this: early boot may not reclaim or do I/O. */
extern gfp_t gfp_allowed_mask;

/* 2^order contiguous pages, the first returned; null when none can be found. */
struct page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
/* The memory-policy wrapper: the current task's policy picks the node. */
struct page *alloc_pages_current(gfp_t gfp, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(struct page *page);
void free_unref_page_list(struct list_head *list);

void drain_all_pages(struct zone *zone);
void drain_local_pages(struct zone *zone);

bool gfp_pfmemalloc_allowed(gfp_t gfp);
void warn_alloc(gfp_t gfp, nodemask_t *nodemask, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
}

static inline struct page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid)
{
	return __alloc_pages_nodemask(gfp, order, preferred_nid, nullptr);
}

static inline struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return alloc_pages_current(gfp, order);
}

static inline struct page *alloc_page(gfp_t gfp)
{
	return alloc_pages(gfp, 0);
}

/* On node nid, or the nearest node with memory for NUMA_NO_NODE. */
static inline struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
	if (nid == NUMA_NO_NODE)
		nid = 0;
	return __alloc_pages(gfp, order, nid);
}

static inline unsigned long __get_free_page(gfp_t gfp)
{
	return __get_free_pages(gfp, 0);
}

static inline void __free_page(struct page *page)
{
	__free_pages(page, 0);
}

static inline void free_page(unsigned long addr)
{
	free_pages(addr, 0);
}
