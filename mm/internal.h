/*
 * What the page allocator's sources share: the request flags and context
 * one allocation carries down, the free-list primitives, and the steps
 * that one file calls in another.
 */
#pragma once

#include <tovek/compaction.h>
#include <tovek/gfp.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/mutex.h>
#include <tovek/vmstat.h>

struct vmem_altmap;
struct mminit_pfnnid_cache;
struct notifier_block;
struct work_struct;
struct workqueue_struct;
struct ratelimit_state;

/* Internal request flags; the low two bits select the watermark. */
#define ALLOC_MARK_MIN WMARK_MIN
#define ALLOC_MARK_LOW WMARK_LOW
#define ALLOC_MARK_HIGH WMARK_HIGH
#define ALLOC_MARK_MASK 0x3u
#define ALLOC_IGNORE_MARKS 0x4u
#define ALLOC_OOM_VICTIM 0x8u
#define ALLOC_TRY_HARD 0x10u
#define ALLOC_HIGH_PRIO 0x20u
#define ALLOC_CHECK_CPUSET 0x40u
#define ALLOC_CMA_OK 0x80u
#define ALLOC_NO_FRAGMENT 0x100u
#define ALLOC_WAKE_KSWAPD 0x200u
static_assert(ALLOC_HIGH_PRIO == __GFP_HIGH, "the slow path passes __GFP_HIGH through as ALLOC_HIGH_PRIO");

/* a * n / d without forming a * n, which may not fit. */
static inline unsigned long mult_frac_ul(unsigned long a, unsigned long n, unsigned long d)
{
	return a / d * n + a % d * n / d;
}

/* Built once per request and passed down. */
struct alloc_context {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

/* How a free queues its block. */
typedef int fpi_t;
#define FPI_NONE 0
/* Do not tell free page reporting. */
#define FREE_NO_REPORT 1
/* Queue the merged block at the tail of its free list. */
#define FREE_TO_TAIL 2

/* Free-list primitives. */
static inline void set_buddy_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

static inline unsigned int buddy_order(const struct page *page)
{
	return static_cast<unsigned int>(page_private(page));
}

static inline void add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype)
	__must_hold(zone->lock)
{
	struct free_area *area = &zone->free_area[order];
	list_add(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}

static inline void add_to_free_list_tail(struct page *page, struct zone *zone, unsigned int order,
					 int migratetype) __must_hold(zone->lock)
{
	struct free_area *area = &zone->free_area[order];
	list_add_tail(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}

/* Moves a free block to the tail of another type's list of its order. */
static inline void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype)
	__must_hold(zone->lock)
{
	list_move_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
}

/* Takes a free block off its list; it is no longer a buddy head. */
static inline void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order)
	__must_hold(zone->lock)
{
	// PENDING(virtio): clear the "reported" mark of free page reporting.
	list_del(&page->lru);
	__ClearPageBuddy(page);
	set_page_private(page, 0);
	zone->free_area[order].nr_free--;
}

static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], struct page, lru);
}

static inline bool free_area_empty(const struct free_area *area, int migratetype)
{
	return list_empty(&area->free_list[migratetype]);
}

/* A page on a per-CPU list, or just taken for one, carries its migrate type in index. */
static inline void set_pcppage_migratetype(struct page *page, int migratetype)
{
	page->index = static_cast<unsigned long>(migratetype);
}

static inline int get_pcppage_migratetype(const struct page *page)
{
	return static_cast<int>(page->index);
}

/* The frame of the buddy of the order-order block at pfn. */
static inline unsigned long __find_buddy_pfn(unsigned long pfn, unsigned int order)
{
	return pfn ^ (1UL << order);
}

extern "C" {
/* Pageblock flags (mmzone.cpp). */
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);
void set_zone_contiguous(struct zone *zone);
void clear_zone_contiguous(struct zone *zone);
extern gfp_t saved_gfp_mask;
/* Counter folding and per-CPU list draining; has a rescuer. */
extern struct workqueue_struct *mm_percpu_wq;
}

static inline int get_pfnblock_migratetype(struct page *page, unsigned long pfn)
{
	return static_cast<int>(get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK));
}

static inline int get_pageblock_migratetype(struct page *page)
{
	return get_pfnblock_migratetype(page, page_to_pfn(page));
}

extern "C" {
/* Taking pages (page_alloc.cpp). */
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
			   bool *can_steal);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags);
void prep_compound_page(struct page *page, unsigned int order);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype, int *num_movable)
	__must_hold(zone->lock);
bool should_fail_alloc_page(gfp_t gfp_mask, unsigned int order);
extern const int fallbacks[MIGRATE_TYPES][4];

/* Freeing pages and the per-CPU lists (page_free.cpp, pcp_lists.cpp). */
void __free_pages_core(struct page *page, unsigned int order);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags);
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
		   int migratetype, fpi_t fpi_flags);
void bad_page(struct page *page, const char *reason);
bool free_pcp_prepare(struct page *page);
void setup_zone_pageset(struct zone *zone);
/* Writes batch, then high, of the zone's lists on every possible CPU. */
void __zone_set_pageset_high_and_batch(struct zone *zone, unsigned long high, unsigned long batch);
void drain_pages(unsigned int cpu);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
extern struct mutex pcp_batch_high_lock;
/* Merges the block with its free buddies and queues it. */
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags) __must_hold(zone->lock);
void __putback_isolated_page(struct page *page, unsigned int order, int mt) __must_hold(page_zone(page)->lock);
void free_compound_page(struct page *page);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp);
const char *page_bad_reason(struct page *page, unsigned long flags);
void check_free_page_bad(struct page *page);
void check_new_page_bad(struct page *page);
void kernel_init_free_pages(struct page *page, int numpages);
int zone_batchsize(struct zone *zone);
void zone_set_pageset_high_and_batch(struct zone *zone);
void pageset_init(struct per_cpu_pageset *p);
void zone_pcp_init(struct zone *zone);
void zone_pcp_update(struct zone *zone);
/* Keeps pcp_batch_high_lock until zone_pcp_enable, so nobody raises the limits meanwhile. */
void zone_pcp_disable(struct zone *zone) __acquires(pcp_batch_high_lock);
void zone_pcp_enable(struct zone *zone) __releases(pcp_batch_high_lock);
void zone_pcp_reset(struct zone *zone);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
/* What a write of "percpu_pagelist_fraction" does once parsed: 0 or -EINVAL. */
int set_percpu_pagelist_fraction(int fraction);
/* The per-CPU drain work item's handler. */
void drain_local_pages_wq(struct work_struct *work);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
int page_alloc_cpu_dead(unsigned int cpu);
extern int percpu_pagelist_fraction;

/* Watermarks and the slow path (watermarks.cpp, page_alloc_slowpath.cpp). */
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
/* Runs when the first attempt failed; gfp and context as the entry left them. */
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
void setup_min_unmapped_ratio(void);
void setup_min_slab_ratio(void);
void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac);
struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					  const struct alloc_context *ac, enum compact_priority prio,
					  enum compact_result *compact_result);
unsigned long nr_free_zone_pages(int offset);
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern int sysctl_min_unmapped_ratio;
extern int sysctl_min_slab_ratio;
/* The failure report's rate limits (tests reset them). */
extern struct ratelimit_state nopage_rs;
extern struct ratelimit_state show_mem_rs;
extern char numa_zonelist_order[16];
/* 0 for the orders that exist; else a warning and -EINVAL. */
int __parse_numa_zonelist_order(const char *s);
/*
 * The vm sysctls' effects. PENDING(sysctl): sysctl tables and proc_dointvec_minmax;
 * a handler is given the parsed value of a write (write != 0) or serves a read.
 */
int min_free_kbytes_sysctl_handler(int write, int value);
int watermark_boost_factor_sysctl_handler(int write, int value);
int watermark_scale_factor_sysctl_handler(int write, int value);
int lowmem_reserve_ratio_sysctl_handler(int write, const int *values);
int percpu_pagelist_fraction_sysctl_handler(int write, int value);
int sysctl_min_unmapped_ratio_sysctl_handler(int write, int value);
int sysctl_min_slab_ratio_sysctl_handler(int write, int value);
int numa_zonelist_order_handler(int write, char *buffer, size_t *lenp);

/* Zone and memory-map initialisation (mm_init.cpp). */
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end);
int __early_pfn_to_nid(unsigned long pfn, struct mminit_pfnnid_cache *state);
void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      unsigned long zone_end_pfn, int context, struct vmem_altmap *altmap, int migratetype);
void setup_nr_node_ids(void);
void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_start_pfn,
					unsigned long node_end_pfn, unsigned long *zone_start_pfn,
					unsigned long *zone_end_pfn);
void free_area_init_node(int nid);
int build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs);
void build_all_zonelists_init(void);
int early_init_on_free(char *buf);
int init_reserve_notifier(void);
extern unsigned long dma_reserve;
int early_pfn_to_nid(unsigned long pfn);
extern unsigned long highest_memmap_pfn;
extern unsigned long nr_kernel_pages, nr_all_pages;
extern seqlock_t zonelist_update_seq;
extern int movable_zone;
extern int hashdist;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long required_kernelcore, required_kernelcore_percent;
extern unsigned long required_movablecore, required_movablecore_percent;
extern bool mirrored_kernelcore;
extern int node_order[MAX_NUMNODES];
extern int node_load[MAX_NUMNODES];
extern bool _init_on_alloc_enabled_early, _init_on_free_enabled_early;
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
unsigned long node_map_pfn_alignment(void);
void find_zone_movable_pfns_for_nodes(void);
void free_area_init_memoryless_node(int nid);
void free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn);
void sparse_memory_present_with_active_regions(int nid);
void set_dma_reserve(unsigned long new_dma_reserve);
void set_pageblock_order(void);
bool arch_has_descending_max_zone_pfns(void);
void build_zonelists(struct pglist_data *pgdat);
void __build_all_zonelists(void *data);
int cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent);
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);
int early_init_on_alloc(char *buf);
int setup_numa_zonelist_order(char *s);
int set_hashdist(char *str);
void mm_compute_batch(void);
int mm_compute_batch_notifier(struct notifier_block *self, unsigned long action, void *arg);

/* Sparse memory sections (sparse.cpp, sparse_vmemmap.cpp). */
void subsection_map_init(unsigned long pfn, unsigned long nr_pages);
void *sparse_buffer_alloc(unsigned long size);
int sparse_index_init(unsigned long section_nr, int nid);
struct mem_section *sparse_index_alloc(int nid);
void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages);
void section_deactivate(unsigned long pfn, unsigned long nr_pages, struct vmem_altmap *altmap);
/*
 * Removes [base, base + size) from memblock's memory; false, and nothing
 * removed, when memory in the range is reserved.
 */
bool sparse_forget_memory(phys_addr_t base, phys_addr_t size);
void *vmemmap_alloc_block_zero(unsigned long size, int node);
void *__earlyonly_bootmem_alloc(int node, unsigned long size, unsigned long align, unsigned long goal);
/* PENDING(hwpoison): the hardware memory-error code owns this count. */
extern atomic_long_t num_poisoned_pages;
}

/* Steps of zone set-up that the tests drive on hand-made layouts (mm_init.cpp). */
void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
			       unsigned long node_end_pfn);
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages);
unsigned int hash_table_log2(unsigned long bucketsize, unsigned long numentries, int scale, int flags,
			     unsigned int hash_shift, unsigned long low_limit, unsigned long high_limit);
bool hash_table_in_vmalloc(unsigned long size, int flags);
/* Each zone type's range over all nodes, from the first frame of memory. */
void set_zone_ranges(const unsigned long *max_zone_pfn);
/* The "Zone ranges:", movable-start and "Early memory node ranges" lines. */
void print_zone_ranges(void);
/* The order of the block memblock_free_all frees at pfn before end_pfn (memblock.cpp). */
unsigned int memblock_free_block_order(unsigned long pfn, unsigned long end_pfn);

/* Where memmap_init_zone is called from. */
enum meminit_context {
	MEMINIT_EARLY,
	MEMINIT_HOTPLUG,
};

/* The last memblock range __early_pfn_to_nid found. */
struct mminit_pfnnid_cache {
	unsigned long last_start;
	unsigned long last_end;
	int last_nid;
};

/* Reports the page when it is not fit to free; true when it is bad. */
static inline bool free_page_is_bad(struct page *page)
{
	if (likely(!page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE)))
		return false;
	check_free_page_bad(page);
	return true;
}

/* The zone's per-CPU lists on this CPU; interrupts off. */
static inline struct per_cpu_pages *this_cpu_zone_pcp(struct zone *zone)
{
	return &this_cpu_ptr(zone->pageset)->pcp;
}

DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);
DECLARE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

/*
 * The flags kvmalloc_node gives its kmalloc attempt (util.cpp): above a
 * page only a quick, quiet try, since vmalloc can take over.
 */
gfp_t kvmalloc_kmalloc_gfp(size_t size, gfp_t flags);

/* Kernel virtual areas: what the vmalloc files share, and what their tests look at. */
struct vmap_area;
struct vmap_purge_stats {
	unsigned long flushes; // purges that found lazily freed areas
};
extern struct vmap_purge_stats vmap_purge_stats;
unsigned long vmap_lazy_limit(void);
void vmalloc_nr_pages_add(long nr);
void vmalloc_init_deferred_free(void);
extern "C" void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush);
/* Calls show for every busy area, then every lazily freed one, under the report's locks. */
void vmap_area_report(void (*show)(void *arg, const struct vmap_area *va, bool lazy), void *arg);
/* Whether the free tree and list agree and every subtree size is exact; the largest block. */
bool vmap_free_space_check(unsigned long *largest);
/* Whether [start, end) lies inside one free block. */
bool vmap_range_is_free(unsigned long start, unsigned long end);
