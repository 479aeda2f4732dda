/*
 * VM statistics: zone, node and NUMA counters and per-CPU event counts.
 *
 * Each CPU keeps small signed differences in its per-CPU sets and adds
 * them to the shared atomic counters only when one crosses the set's
 * threshold, or when a fold runs. Readers accept that drift, or fold or
 * sum the differences when they need the exact value.
 */
#pragma once

#include <tovek/mmzone.h>
#include <tovek/percpu.h>

struct work_struct;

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

enum writeback_stat_item { NR_DIRTY_THRESHOLD, NR_DIRTY_BG_THRESHOLD, NR_VM_WRITEBACK_STAT_ITEMS };

/* Where each family's names start in vmstat_text. */
static constexpr int VMSTAT_TEXT_NUMA = static_cast<int>(NR_VM_ZONE_STAT_ITEMS);
static constexpr int VMSTAT_TEXT_NODE = VMSTAT_TEXT_NUMA + static_cast<int>(NR_VM_NUMA_STAT_ITEMS);
static constexpr int VMSTAT_TEXT_WRITEBACK = VMSTAT_TEXT_NODE + static_cast<int>(NR_VM_NODE_STAT_ITEMS);
static constexpr int VMSTAT_TEXT_EVENTS = VMSTAT_TEXT_WRITEBACK + static_cast<int>(NR_VM_WRITEBACK_STAT_ITEMS);
static constexpr int NR_VMSTAT_TEXT = VMSTAT_TEXT_EVENTS + static_cast<int>(NR_VM_EVENT_ITEMS);

/* The largest threshold: differentials are signed bytes. */
#define MAX_STAT_THRESHOLD 125

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

extern "C" {
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern const char *const vmstat_text[NR_VMSTAT_TEXT];
/* The "numa_stat" switch: NUMA hit and miss counters are kept while it is on. */
extern int sysctl_vm_numa_stat;
/* Period of the fold, in jiffies. */
extern int sysctl_stat_interval;
}

/* ---------------------------------------------------------------- events */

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

extern "C" {
/* Every event's sum over the online CPUs. */
void all_vm_events(unsigned long ret[NR_VM_EVENT_ITEMS]);
/* Moves a dead CPU's event counts to this CPU. */
void vm_events_fold_cpu(int cpu);
}

/* ---------------------------------------------------------------- readers */

/* A counter may be negative while differentials are unfolded: read that as 0. */
static inline unsigned long vmstat_nonnegative(long x)
{
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	return vmstat_nonnegative(atomic_long_read(&vm_zone_stat[item]));
}

static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	return vmstat_nonnegative(atomic_long_read(&vm_node_stat[item]));
}

static inline unsigned long global_numa_state(enum numa_stat_item item)
{
	return vmstat_nonnegative(atomic_long_read(&vm_numa_stat[item]));
}

static inline unsigned long zone_page_state(const struct zone *zone, enum zone_stat_item item)
{
	return vmstat_nonnegative(atomic_long_read(&zone->vm_stat[item]));
}

static inline unsigned long node_page_state(const struct pglist_data *pgdat, enum node_stat_item item)
{
	return vmstat_nonnegative(atomic_long_read(&pgdat->vm_stat[item]));
}

static inline unsigned long node_page_state_pages(const struct pglist_data *pgdat, enum node_stat_item item)
{
	return node_page_state(pgdat, item);
}

extern "C" {
/* The exact value: the zone's counter plus every online CPU's difference. */
unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item);
/* The zone's NUMA counter plus every online CPU's difference. */
unsigned long zone_numa_state(const struct zone *zone, enum numa_stat_item item);
unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item);
unsigned long sum_zone_numa_state(int node, enum numa_stat_item item);

/* ---------------------------------------------------------------- updates */

/*
 * The plain forms need interrupts off (or no other updater on this CPU);
 * the others may run anywhere.
 */
void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

/* The two slab items take bytes (whole pages' worth) and store pages. */
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);

/* Called by the page allocator with interrupts off. */
void __inc_numa_state(struct zone *zone, enum numa_stat_item item);
}

/* Free pages of the zone, counted the way the free lists change them. */
static inline void __mod_zone_freepage_state(struct zone *zone, long nr_pages, int migratetype)
{
	(void)migratetype;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

/* ---------------------------------------------------------------- thresholds and folding */

extern "C" {
/* The thresholds' formulas, for a zone of this size and this many CPUs. */
int normal_stat_threshold(unsigned long managed_pages, unsigned int cpus);
int pressure_stat_threshold(unsigned long wmark_distance, unsigned int cpus);

int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_threshold)(struct zone *));

/* Folds this CPU's differences; the result counts the changes made. */
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void quiet_vmstat(void);

void vmstat_update(struct work_struct *work);
void vmstat_shepherd(struct work_struct *work);
void refresh_vm_stats(struct work_struct *work);

int vmstat_cpu_online(unsigned int cpu);
int vmstat_cpu_down_prep(unsigned int cpu);
int vmstat_cpu_dead(unsigned int cpu);
void init_mm_internals(void);

/*
 * The "stat_refresh" and "numa_stat" sysctls. PENDING(sysctl): sysctl tables.
 * Until they exist a handler is given the value a write parsed
 * (write != 0) or serves a read (write == 0, value unused).
 */
int vmstat_refresh(int write);
int sysctl_vm_numa_stat_handler(int write, int value);
}
