/*
 * How physical memory is divided: nodes, their zones, the free areas of
 * each zone by order and migrate type, pageblocks, and the sparse memory
 * sections that hold the memory map.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/list.h>
#include <tovek/mm_types.h>
#include <tovek/nodemask.h>
#include <tovek/page-flags.h>
#include <tovek/percpu.h>
#include <tovek/seqlock.h>
#include <tovek/spinlock.h>
#include <tovek/wait.h>
#include <asm/memory.h>

/* Free blocks have orders 0 to MAX_ORDER - 1: the largest is 8,192 pages, 512 MB. */
#define MAX_ORDER 14
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))
/* A pageblock is as large as the largest free block. */
#define pageblock_order (MAX_ORDER - 1)
#define pageblock_nr_pages (1UL << pageblock_order)
/* Orders above this are costly: the slow path tries less hard for them. */
#define PAGE_ALLOC_COSTLY_ORDER 3

#define MAX_NR_ZONES 3

enum zone_type {
	ZONE_DMA32 = 0,
	ZONE_NORMAL = 1,
	ZONE_MOVABLE = 2,
	__MAX_NR_ZONES
};
static_assert(__MAX_NR_ZONES == MAX_NR_ZONES);

enum migratetype {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_MOVABLE = 1,
	MIGRATE_RECLAIMABLE = 2,
	/* Only the types below this have per-CPU lists. */
	MIGRATE_PCPTYPES = 3,
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_ISOLATE = 4,
	MIGRATE_TYPES = 5
};

static inline bool is_migrate_isolate(int mt)
{
	return mt == MIGRATE_ISOLATE;
}

static inline bool is_migrate_highatomic(int mt)
{
	return mt == MIGRATE_HIGHATOMIC;
}

extern "C" {
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
/* Set at boot on machines too small to keep migrate types apart. */
extern int page_group_by_mobility_disabled;
}

/* Pageblock flags: four bits per pageblock in its section's usage record. */
enum pageblock_bits {
	PB_migrate = 0,
	PB_migrate_end = 2,
	PB_migrate_skip = 3,
	NR_PAGEBLOCK_BITS = 4
};
#define MIGRATETYPE_MASK 7UL

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK
};

enum zone_flags {
	/* A fragmenting fallback raised the watermarks: kswapd should run. */
	ZONE_BOOSTED_WATERMARK = 0,
};

/* Zone counters (the per-zone half of the VM statistics). */
enum zone_stat_item {
	NR_FREE_PAGES = 0,
	NR_ZONE_LRU_BASE = 1,
	NR_ZONE_INACTIVE_ANON = NR_ZONE_LRU_BASE,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 11);

enum numa_stat_item {
	NUMA_HIT,
	NUMA_MISS,
	NUMA_FOREIGN,
	NUMA_INTERLEAVE_HIT,
	NUMA_LOCAL,
	NUMA_OTHER,
	NR_VM_NUMA_STAT_ITEMS
};

enum node_stat_item {
	NR_LRU_BASE = 0,
	NR_INACTIVE_ANON = NR_LRU_BASE,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_ANON = WORKINGSET_REFAULT_BASE,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_ANON = WORKINGSET_ACTIVATE_BASE,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_ANON = WORKINGSET_RESTORE_BASE,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SWAPCACHE,
	NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 40);

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

/* Order-0 pages cached per CPU and zone. */
struct per_cpu_pages {
	/* Pages on the three lists together. */
	int count;
	/* When count reaches high after a free, batch pages go back. */
	int high;
	int batch;
	struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
	struct per_cpu_pages pcp;
	s8 expire;
	u16 vm_numa_stat_diff[NR_VM_NUMA_STAT_ITEMS];
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

struct zone {
	/*
	 * Read mostly. The watermarks, boost and lowmem reserves are written
	 * under the lock but read without it on every allocation: a stale
	 * mark moves one decision by a few pages, and the next one sees the
	 * new value.
	 */
	unsigned long _watermark[NR_WMARK];
	/* Pages in high-atomic pageblocks; watermark checks peek without the lock. */
	unsigned long nr_reserved_highatomic __guarded_by(lock);
	/* Pages kept back from requests whose highest allowed zone is index i. */
	long lowmem_reserve[MAX_NR_ZONES];
	int node;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pageset *pageset;
	unsigned long zone_start_pfn;
	/* Pages given to the allocator: present pages less boot reservations. */
	atomic_long_t managed_pages;
	/* Frames from the first to the last, holes included. */
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	/* Pageblocks isolated from allocation: a free then checks the pageblock's type. */
	unsigned long nr_isolate_pageblock __guarded_by(lock);
	int initialized;
	unsigned long watermark_boost;
	int pageset_high;
	int pageset_batch;
	/* Guards zone_start_pfn and spanned_pages while hot-plug resizes. */
	seqlock_t span_seqlock;

	/* Written on every allocation and free. */
	alignas(64) struct free_area free_area[MAX_ORDER] __guarded_by(lock);
	unsigned long flags;
	/* Taken with interrupts off; nothing else is taken under it. */
	spinlock_t lock;

	unsigned long percpu_drift_mark;
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	/* Every pageblock of the span is present and belongs to this zone. */
	bool contiguous;

	/* Statistics. */
	alignas(64) atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
	atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
};

enum {
	ZONELIST_FALLBACK = 0,
	ZONELIST_NOFALLBACK = 1,
	MAX_ZONELISTS
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

/* Every zone of every node, best first, ended by an entry whose zone is null. */
#define MAX_ZONES_PER_ZONELIST (MAX_NUMNODES * MAX_NR_ZONES)
struct zonelist {
	struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};
static_assert(MAX_ZONES_PER_ZONELIST + 1 == 25);

/* The LRU lists of a node. PENDING(reclaim): the page cache's LRU vectors (reclaim). */
struct lruvec {
	struct list_head lists[5];
};

enum pgdat_flags {
	PGDAT_DIRTY,
	PGDAT_WRITEBACK,
	PGDAT_RECLAIM_LOCKED,
};

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	/* Highest populated zone index + 1. */
	int nr_zones;
	/* Serialises hot-plug resizing of the node's spans. */
	spinlock_t node_size_lock;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	struct task_struct *kswapd;
	int kswapd_order;
	enum zone_type kswapd_highest_zoneidx;
	int kswapd_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_highest_zoneidx;
	wait_queue_head_t kcompactd_wait;
	struct task_struct *kcompactd;
	/* This node's share of the pages no user allocation may take. */
	unsigned long totalreserve_pages;
	unsigned long min_unmapped_pages;
	unsigned long min_slab_pages;
	/* PENDING(thp): the deferred split queue of huge pages (transparent huge pages). */
	struct list_head deferred_split_queue;
	struct lruvec __lruvec;
	unsigned long flags;
	wait_queue_head_t reclaim_wait[4];
	struct per_cpu_nodestat *per_cpu_nodestats;
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
} pg_data_t;

extern "C" {
extern struct pglist_data *node_data[MAX_NUMNODES];
}
#define NODE_DATA(nid) (node_data[(nid)])

/*
 * The top bits of page->flags: the node (61-63), the zone (59-60) and the
 * last CPU and PID of NUMA balancing (39-58, all ones when unknown).
 */
#define NODES_PGSHIFT 61
#define NODES_MASK 7UL
#define ZONES_PGSHIFT 59
#define ZONES_MASK 3UL
#define LAST_CPUPID_PGSHIFT 39
#define LAST_CPUPID_MASK ((1UL << 20) - 1)

static inline enum zone_type page_zonenum(const struct page *page)
{
	return static_cast<enum zone_type>((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline int page_to_nid(const struct page *page)
{
	return static_cast<int>((page->flags >> NODES_PGSHIFT) & NODES_MASK);
}

static inline struct pglist_data *page_pgdat(const struct page *page)
{
	return NODE_DATA(page_to_nid(page));
}

static inline struct zone *page_zone(const struct page *page)
{
	return &NODE_DATA(page_to_nid(page))->node_zones[page_zonenum(page)];
}

/* The zone and node bits of a fresh descriptor, with no NUMA-balancing owner. */
static inline void set_page_links(struct page *page, enum zone_type zone, int nid)
{
	page->flags &= ~(NODES_MASK << NODES_PGSHIFT | ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= static_cast<unsigned long>(nid) << NODES_PGSHIFT |
		       static_cast<unsigned long>(zone) << ZONES_PGSHIFT;
}

static inline void page_cpupid_reset_last(struct page *page)
{
	page->flags |= LAST_CPUPID_MASK << LAST_CPUPID_PGSHIFT;
}

static inline int zone_idx(const struct zone *zone)
{
	return static_cast<int>(zone - zone->zone_pgdat->node_zones);
}

static inline int zone_to_nid(const struct zone *zone)
{
	return zone->node;
}

static inline bool populated_zone(const struct zone *zone)
{
	return zone->present_pages != 0;
}

static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return static_cast<unsigned long>(atomic_long_read(&zone->managed_pages));
}

static inline bool managed_zone(const struct zone *zone)
{
	return zone_managed_pages(zone) != 0;
}

static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}

static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}

static inline bool zone_is_empty(const struct zone *zone)
{
	return zone->spanned_pages == 0;
}

/* Watermarks include any temporary boost. */
static inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks i)
{
	return z->_watermark[i] + z->watermark_boost;
}
#define min_wmark_pages(z) wmark_pages((z), WMARK_MIN)
#define low_wmark_pages(z) wmark_pages((z), WMARK_LOW)
#define high_wmark_pages(z) wmark_pages((z), WMARK_HIGH)

static inline unsigned long pgdat_end_pfn(const pg_data_t *pgdat)
{
	return pgdat->node_start_pfn + pgdat->node_spanned_pages;
}

/* Iteration over online nodes and their zones. */
extern "C" {
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
}

#define for_each_online_pgdat(pgdat) \
	for ((pgdat) = first_online_pgdat(); (pgdat); (pgdat) = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
	for ((zone) = (first_online_pgdat())->node_zones; (zone); (zone) = next_zone(zone))
#define for_each_populated_zone(zone)           \
	for_each_zone(zone)                     \
		if (!populated_zone(zone))      \
			; /* skip */            \
		else

static inline struct zone *zonelist_zone(struct zoneref *zoneref)
{
	return zoneref->zone;
}

static inline int zonelist_zone_idx(struct zoneref *zoneref)
{
	return zoneref->zone_idx;
}

static inline int zonelist_node_idx(struct zoneref *zoneref)
{
	return zone_to_nid(zoneref->zone);
}

extern "C" struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
						  nodemask_t *nodes);

/* The first zoneref at or after z with a zone index <= highest and a node in nodes (null: any). */
static inline struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
						  nodemask_t *nodes)
{
	if (!nodes && zonelist_zone_idx(z) <= highest_zoneidx)
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
						   enum zone_type highest_zoneidx, nodemask_t *nodes)
{
	return next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
}

#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)                     \
	for (zone = z->zone; zone; z++, z = next_zones_zonelist(z, highidx, nodemask), \
	     zone = zonelist_zone(z))

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                 \
	for (z = first_zones_zonelist(zlist, highidx, nodemask), zone = zonelist_zone(z); \
	     zone; z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))

#define for_each_zone_zonelist(zone, z, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

/*
 * Sparse memory sections: 1 GB each (16,384 frames), in a two-level
 * table of 2,048 roots of 2,048 descriptors. A section is cut into 512
 * subsections of 2 MB (32 frames).
 */
#define SECTION_SIZE_BITS 30
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
#define MAX_PHYSMEM_BITS 52
#define SECTIONS_SHIFT (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define SECTIONS_PER_ROOT 2048UL
#define NR_SECTION_ROOTS (NR_MEM_SECTIONS / SECTIONS_PER_ROOT)
#define SECTION_NR_TO_ROOT(sec) ((sec) / SECTIONS_PER_ROOT)
#define SECTION_ROOT_MASK (SECTIONS_PER_ROOT - 1)

#define SUBSECTION_SHIFT 21
#define PFN_SUBSECTION_SHIFT (SUBSECTION_SHIFT - PAGE_SHIFT)
#define PAGES_PER_SUBSECTION (1UL << PFN_SUBSECTION_SHIFT)
#define PAGE_SUBSECTION_MASK (~(PAGES_PER_SUBSECTION - 1))
#define SUBSECTIONS_PER_SECTION (1UL << (SECTION_SIZE_BITS - SUBSECTION_SHIFT))
static_assert(PAGES_PER_SECTION == 16384 && SUBSECTIONS_PER_SECTION == 512 && PAGES_PER_SUBSECTION == 32);
static_assert(NR_SECTION_ROOTS == 2048 && NR_MEM_SECTIONS == 4194304);
/* Two pageblocks to a section, one word of their flags. */
static_assert(PAGES_PER_SECTION / pageblock_nr_pages * NR_PAGEBLOCK_BITS <= 64);

struct mem_section_usage {
	/* Frees a hot-added section's record after a grace period. */
	struct callback_head rcu;
	unsigned long subsection_map[SUBSECTIONS_PER_SECTION / 64];
	unsigned long pageblock_flags[1];
};

struct page_ext;

struct mem_section {
	/* Flags in the low 5 bits; above them the node, then the encoded memory map. */
	unsigned long section_mem_map;
	struct mem_section_usage *usage;
	struct page_ext *page_ext;
	unsigned long pad;
};
static_assert(sizeof(struct mem_section) * SECTIONS_PER_ROOT == 65536, "a root block is one page");

#define SECTION_MARKED_PRESENT (1UL << 0)
#define SECTION_HAS_MEM_MAP (1UL << 1)
#define SECTION_IS_ONLINE (1UL << 2)
#define SECTION_IS_EARLY (1UL << 3)
#define SECTION_MAP_LAST_BIT (1UL << 5)
#define SECTION_MAP_MASK (~(SECTION_MAP_LAST_BIT - 1))
#define SECTION_NID_SHIFT 6

extern "C" {
extern struct mem_section **mem_section;
extern unsigned long __highest_present_section_nr;
}

static inline unsigned long pfn_to_section_nr(unsigned long pfn)
{
	return pfn >> PFN_SECTION_SHIFT;
}

static inline unsigned long section_nr_to_pfn(unsigned long sec)
{
	return sec << PFN_SECTION_SHIFT;
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	if (nr >= NR_MEM_SECTIONS || !mem_section)
		return nullptr;
	struct mem_section *root = mem_section[SECTION_NR_TO_ROOT(nr)];
	if (!root)
		return nullptr;
	return &root[nr & SECTION_ROOT_MASK];
}

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline bool present_section(const struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_MARKED_PRESENT);
}

static inline bool valid_section(const struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_HAS_MEM_MAP);
}

static inline bool online_section(const struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_IS_ONLINE);
}

static inline bool early_section(const struct mem_section *section)
{
	return section && (section->section_mem_map & SECTION_IS_EARLY);
}

static inline bool present_section_nr(unsigned long nr)
{
	return present_section(__nr_to_section(nr));
}

static inline bool valid_section_nr(unsigned long nr)
{
	return valid_section(__nr_to_section(nr));
}

static inline int subsection_map_index(unsigned long pfn)
{
	return static_cast<int>((pfn & ~PAGE_SECTION_MASK) / PAGES_PER_SUBSECTION);
}

/* Whether the subsection holding pfn is populated; callers treat early sections as populated first. */
static inline bool pfn_section_valid(struct mem_section *ms, unsigned long pfn)
{
	if (!ms->usage)
		return false;
	int idx = subsection_map_index(pfn);
	return test_bit(static_cast<unsigned long>(idx), READ_ONCE(ms->usage)->subsection_map);
}

/* The section's pageblock flag word. */
static inline unsigned long *section_to_usemap(struct mem_section *ms)
{
	return ms->usage->pageblock_flags;
}

#define for_each_present_section_nr(start, section_nr)                                   \
	for ((section_nr) = next_present_section_nr((start) - 1);                         \
	     (section_nr) != static_cast<unsigned long>(-1);                              \
	     (section_nr) = next_present_section_nr(section_nr))

static inline unsigned long next_present_section_nr(unsigned long section_nr)
{
	while (++section_nr <= __highest_present_section_nr) {
		if (present_section_nr(section_nr))
			return section_nr;
	}
	return static_cast<unsigned long>(-1);
}
