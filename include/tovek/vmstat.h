/*
 * VM statistics: zone, node and NUMA counters and per-CPU event counts.
 * PENDING: per-CPU differentials with thresholds and periodic folding
 * (VM statistics counters). Until they exist every update goes straight to
 * the shared atomic counters, so readers always see exact values.
 */
#pragma once

#include <tovek/mmzone.h>
#include <tovek/percpu.h>

enum vm_event_item {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	PGALLOC_DMA32, PGALLOC_NORMAL, PGALLOC_MOVABLE,
	ALLOCSTALL_DMA32, ALLOCSTALL_NORMAL, ALLOCSTALL_MOVABLE,
	PGSCAN_SKIP_DMA32, PGSCAN_SKIP_NORMAL, PGSCAN_SKIP_MOVABLE,
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE, PGFAULT, PGMAJFAULT, PGLAZYFREED,
	PGREFILL, PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGSCAN_KSWAPD, PGSCAN_DIRECT,
	PGSCAN_DIRECT_THROTTLE, PGSCAN_ANON, PGSCAN_FILE, PGSTEAL_ANON, PGSTEAL_FILE,
	PGSCAN_ZONE_RECLAIM_FAILED, PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN, PGROTATED,
	DROP_PAGECACHE, DROP_SLAB, OOM_KILL,
	NUMA_PTE_UPDATES, NUMA_HUGE_PTE_UPDATES, NUMA_HINT_FAULTS, NUMA_HINT_FAULTS_LOCAL,
	NUMA_PAGE_MIGRATE, PGMIGRATE_SUCCESS, PGMIGRATE_FAIL,
	COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED, COMPACTSTALL, COMPACTFAIL,
	COMPACTSUCCESS, KCOMPACTD_WAKE, KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
	HTLB_BUDDY_PGALLOC, HTLB_BUDDY_PGALLOC_FAIL,
	UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED, UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED, UNEVICTABLE_PGSTRANDED,
	THP_FAULT_ALLOC, THP_FAULT_FALLBACK, THP_FAULT_FALLBACK_CHARGE, THP_COLLAPSE_ALLOC,
	THP_COLLAPSE_ALLOC_FAILED, THP_FILE_ALLOC, THP_FILE_FALLBACK, THP_FILE_FALLBACK_CHARGE,
	THP_FILE_MAPPED, THP_SPLIT_PAGE, THP_SPLIT_PAGE_FAILED, THP_DEFERRED_SPLIT_PAGE,
	THP_SPLIT_PMD, THP_ZERO_PAGE_ALLOC, THP_ZERO_PAGE_ALLOC_FAILED, THP_SWPOUT,
	THP_SWPOUT_FALLBACK, BALLOON_INFLATE, BALLOON_DEFLATE, BALLOON_MIGRATE, SWAP_RA, SWAP_RA_HIT,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 88);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

extern "C" {
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
/* The "numa_stat" switch: NUMA hit and miss counters are kept while it is on. */
extern int sysctl_vm_numa_stat;
}

static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_ptr(&vm_event_states)->event[item] += static_cast<unsigned long>(delta);
}

static inline void __count_vm_event(enum vm_event_item item)
{
	__count_vm_events(item, 1);
}

/* The event counts are per CPU; these may run with interrupts on. */
void count_vm_events(enum vm_event_item item, long delta);

static inline void count_vm_event(enum vm_event_item item)
{
	count_vm_events(item, 1);
}

/* An event counted per zone type, such as PGALLOC_DMA32 + zone index. */
static inline void __count_zid_vm_events(enum vm_event_item base, int zid, long delta)
{
	__count_vm_events(static_cast<enum vm_event_item>(base + zid), delta);
}

/* The sum of every CPU's count of one event. */
unsigned long sum_vm_event(enum vm_event_item item);

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

/* The exact value, pending per-CPU differences included. */
static inline unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	return zone_page_state(zone, item);
}

static inline unsigned long node_page_state(const struct pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

static inline unsigned long zone_numa_state(const struct zone *zone, enum numa_stat_item item)
{
	return static_cast<unsigned long>(atomic_long_read(&zone->vm_numa_stat[item]));
}

static inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	atomic_long_add(delta, &zone->vm_stat[item]);
	atomic_long_add(delta, &vm_zone_stat[item]);
}
#define mod_zone_page_state __mod_zone_page_state

static inline void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	atomic_long_add(delta, &pgdat->vm_stat[item]);
	atomic_long_add(delta, &vm_node_stat[item]);
}
#define mod_node_page_state __mod_node_page_state

static inline void __inc_numa_state(struct zone *zone, enum numa_stat_item item)
{
	atomic_long_inc(&zone->vm_numa_stat[item]);
	atomic_long_inc(&vm_numa_stat[item]);
}

/* Free pages of the zone, counted the way the free lists change them. */
static inline void __mod_zone_freepage_state(struct zone *zone, long nr_pages, int migratetype)
{
	(void)migratetype;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}
