/*
 * How far free memory may fall: each zone's min, low and high watermarks,
 * the pages it keeps back from requests that could use a higher zone, the
 * checks against them, and the vm tunables that move these numbers.
 */
#include "internal.h"

#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/printk.h>
#include <tovek/string.h>
#include <tovek/topology.h>

extern "C" {
/* Raised at boot to the square-root rule; the early value keeps boot allocations honest. */
int min_free_kbytes = 1024;
/* -1 until someone writes "min_free_kbytes"; a written value wins over the rule. */
int user_min_free_kbytes = -1;
/* Boost in hundredths of a percent of the high watermark. */
int watermark_boost_factor = 15000;
/* Distance between watermarks in hundredths of a percent of the zone. */
int watermark_scale_factor = 10;
/* Of every pages_of_higher_zones / ratio[i], zone i keeps back from higher requests. */
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = { 256, 32, 0 };
int sysctl_min_unmapped_ratio = 1;
int sysctl_min_slab_ratio = 5;
/* Only the default order exists; kept for what a reader expects to see. */
char numa_zonelist_order[16] = "Node";

unsigned long totalreserve_pages;
}

/* Serialises recomputation; no allocation takes it. */
static DEFINE_SPINLOCK(watermark_lock);

static unsigned long isqrt_ul(unsigned long x)
{
	unsigned long r = 0;

	for (unsigned long bit = 1UL << 62; bit; bit >>= 2) {
		if (x >= r + bit) {
			x -= r + bit;
			r = (r >> 1) + bit;
		} else {
			r >>= 1;
		}
	}
	return r;
}

/* ---------------------------------------------------------------- checks */

extern "C" bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
				    unsigned int alloc_flags, long free_pages)
{
	long min = static_cast<long>(mark);

	if (order >= MAX_ORDER)
		return false;

	// What must stay free once this block is gone.
	free_pages -= (1L << order) - 1;

	if (alloc_flags & ALLOC_HIGH_PRIO)
		min -= min / 2;

	// The high-atomic reserve is only for requests that may try hard.
	// Like the free lists below, it is read without the zone lock: a
	// stale value can only pass or fail this one check wrongly, and the
	// allocation that follows takes the lock and finds out.
	if (likely(!(alloc_flags & (ALLOC_TRY_HARD | ALLOC_OOM_VICTIM)))) {
		free_pages -= static_cast<long>(racy_read(z->nr_reserved_highatomic));
	} else {
		// OOM victims may dig deeper than atomic requests: they free memory by exiting.
		if (alloc_flags & ALLOC_OOM_VICTIM)
			min -= min / 2;
		else
			min -= min / 4;
	}

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;

	if (!order)
		return true;

	// Enough pages in total: is one of them a free block large enough?
	for (unsigned int o = order; o < MAX_ORDER; o++) {
		struct free_area *area = &z->free_area[o];

		if (!racy_read(area->nr_free))
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
			if (!free_area_empty(area, mt))
				return true;
		}
		if ((alloc_flags & (ALLOC_TRY_HARD | ALLOC_OOM_VICTIM)) && !free_area_empty(area, MIGRATE_HIGHATOMIC))
			return true;
	}
	return false;
}

extern "C" bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
				  unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
				   static_cast<long>(zone_page_state(z, NR_FREE_PAGES)));
}

extern "C" bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));

	// Near the mark the cheap counter may be off by every CPU's pending delta.
	if (z->percpu_drift_mark && free_pages < static_cast<long>(z->percpu_drift_mark))
		free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));

	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

/* ---------------------------------------------------------------- setting the marks */

/* Every zone's worst-case reserve plus its high watermark, summed per node and overall. */
extern "C" void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat;
	unsigned long reserve_pages = 0;

	for_each_online_pgdat(pgdat) {
		pgdat->totalreserve_pages = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *zone = pgdat->node_zones + i;
			long max = 0;
			unsigned long managed = zone_managed_pages(zone);

			for (int j = i; j < MAX_NR_ZONES; j++) {
				if (zone->lowmem_reserve[j] > max)
					max = zone->lowmem_reserve[j];
			}

			unsigned long reserve = static_cast<unsigned long>(max) + high_wmark_pages(zone);
			if (reserve > managed)
				reserve = managed;
			pgdat->totalreserve_pages += reserve;
			reserve_pages += reserve;
		}
	}
	totalreserve_pages = reserve_pages;
}

static void __setup_per_zone_wmarks(void) __must_hold(watermark_lock)
{
	unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes >> (PAGE_SHIFT - 10));
	unsigned long total_pages = 0;
	struct zone *zone;

	for_each_zone(zone)
		total_pages += zone_managed_pages(zone);

	for_each_zone(zone) {
		unsigned long managed = zone_managed_pages(zone);
		unsigned long flags;

		// Each zone's share of the minimum follows its share of the memory.
		unsigned long tmp = total_pages ? pages_min * managed / total_pages : 0;

		spin_lock_irqsave(&zone->lock, flags);
		zone->_watermark[WMARK_MIN] = tmp;

		// Large zones need more room between the marks than the minimum gives,
		// or kswapd wakes too late to keep up.
		unsigned long step = mult_frac_ul(managed, static_cast<unsigned long>(watermark_scale_factor), 10000);
		if (tmp / 4 > step)
			step = tmp / 4;

		zone->watermark_boost = 0;
		zone->_watermark[WMARK_LOW] = tmp + step;
		zone->_watermark[WMARK_HIGH] = tmp + 2 * step;
		spin_unlock_irqrestore(&zone->lock, flags);
	}

	calculate_totalreserve_pages();
}

extern "C" void setup_per_zone_wmarks(void)
{
	unsigned long flags;

	spin_lock_irqsave(&watermark_lock, flags);
	__setup_per_zone_wmarks();
	spin_unlock_irqrestore(&watermark_lock, flags);
}

/*
 * A request that may use a higher zone must not exhaust a lower one, which
 * requests limited to it cannot replace.
 */
extern "C" void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat;
	unsigned long flags;

	spin_lock_irqsave(&watermark_lock, flags);
	for_each_online_pgdat(pgdat) {
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = pgdat->node_zones + j;
			unsigned long managed_pages = zone_managed_pages(zone);
			unsigned long zflags;

			spin_lock_irqsave(&zone->lock, zflags);
			zone->lowmem_reserve[j] = 0;
			spin_unlock_irqrestore(&zone->lock, zflags);

			for (int idx = j - 1; idx >= 0; idx--) {
				struct zone *lower_zone = pgdat->node_zones + idx;
				long reserve = 0;

				if (sysctl_lowmem_reserve_ratio[idx] < 1)
					sysctl_lowmem_reserve_ratio[idx] = 0;
				else
					reserve = static_cast<long>(managed_pages /
								    static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[idx]));

				spin_lock_irqsave(&lower_zone->lock, zflags);
				lower_zone->lowmem_reserve[j] = reserve;
				spin_unlock_irqrestore(&lower_zone->lock, zflags);
				managed_pages += zone_managed_pages(lower_zone);
			}
		}
	}
	calculate_totalreserve_pages();
	spin_unlock_irqrestore(&watermark_lock, flags);
}

/* Sets a per-node page count to percent of the managed pages of the node's zones. */
static void set_node_pages_percent(unsigned long pglist_data::*node_pages, int percent)
{
	struct pglist_data *pgdat;
	struct zone *zone;

	for_each_online_pgdat(pgdat)
		pgdat->*node_pages = 0;
	for_each_zone(zone)
		zone->zone_pgdat->*node_pages += zone_managed_pages(zone) * static_cast<unsigned long>(percent) / 100;
}

extern "C" void setup_min_unmapped_ratio(void)
{
	set_node_pages_percent(&pglist_data::min_unmapped_pages, sysctl_min_unmapped_ratio);
}

extern "C" void setup_min_slab_ratio(void)
{
	set_node_pages_percent(&pglist_data::min_slab_pages, sysctl_min_slab_ratio);
}

/* ---------------------------------------------------------------- free-page estimates */

extern "C" unsigned long nr_free_zone_pages(int offset)
{
	struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;

	for_each_zone_zonelist(zone, z, zonelist, static_cast<enum zone_type>(offset)) {
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);

		if (size > high)
			sum += size - high;
	}
	return sum;
}

extern "C" unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(ZONE_NORMAL);
}

extern "C" unsigned long nr_free_pagecache_pages(void)
{
	return nr_free_zone_pages(ZONE_MOVABLE);
}

/* ---------------------------------------------------------------- the boot minimum */

/*
 * The minimum grows with the square root of low memory: small machines
 * cannot spare much, large ones need proportionally less.
 */
extern "C" int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	unsigned long root = isqrt_ul(lowmem_kbytes * 16);
	int new_min_free_kbytes = root > 0x7fffffffUL ? 0x7fffffff : static_cast<int>(root);

	if (new_min_free_kbytes > user_min_free_kbytes) {
		min_free_kbytes = new_min_free_kbytes;
		if (min_free_kbytes < 128)
			min_free_kbytes = 128;
		if (min_free_kbytes > 262144)
			min_free_kbytes = 262144;
	} else {
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
	}

	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_min_unmapped_ratio();
	setup_min_slab_ratio();
	// PENDING(thp): khugepaged_min_free_kbytes_update (transparent huge pages).
	return 0;
}
postcore_initcall(init_per_zone_wmark_min);

/* ---------------------------------------------------------------- the vm sysctls */

/*
 * PENDING(sysctl): sysctl tables and proc_dointvec_minmax. Until they exist a
 * handler is given the value a write parsed (write != 0) or serves a read
 * (write == 0, value unused), and returns what the parser's bounds and
 * the handler's effect would: 0, or -EINVAL with nothing changed.
 */
static int store_int_minmax(int write, int *var, int value, int min, int max)
{
	if (!write)
		return 0;
	if (value < min || value > max)
		return -EINVAL;
	*var = value;
	return 0;
}

extern "C" int min_free_kbytes_sysctl_handler(int write, int value)
{
	int rc = store_int_minmax(write, &min_free_kbytes, value, 0, 0x7fffffff);
	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

extern "C" int watermark_boost_factor_sysctl_handler(int write, int value)
{
	return store_int_minmax(write, &watermark_boost_factor, value, 0, 0x7fffffff);
}

extern "C" int watermark_scale_factor_sysctl_handler(int write, int value)
{
	int rc = store_int_minmax(write, &watermark_scale_factor, value, 1, 1000);
	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

/* values: MAX_NR_ZONES ratios for a write; any value is taken, those below 1 become 0. */
extern "C" int lowmem_reserve_ratio_sysctl_handler(int write, const int *values)
{
	// The recomputation visits only ratios of zones with a zone above them;
	// the highest zone's ratio must read back as 0 too when written below 1.
	if (write) {
		for (int i = 0; i < MAX_NR_ZONES; i++)
			sysctl_lowmem_reserve_ratio[i] = values[i] < 1 ? 0 : values[i];
	}
	setup_per_zone_lowmem_reserve();
	return 0;
}

// The per-CPU lists own the limits and their lock; set_percpu_pagelist_fraction
// checks the value and recomputes every populated zone's limits.
extern "C" int percpu_pagelist_fraction_sysctl_handler(int write, int value)
{
	if (!write)
		return 0;
	return set_percpu_pagelist_fraction(value);
}

extern "C" int sysctl_min_unmapped_ratio_sysctl_handler(int write, int value)
{
	int rc = store_int_minmax(write, &sysctl_min_unmapped_ratio, value, 0, 100);
	if (rc)
		return rc;
	setup_min_unmapped_ratio();
	return 0;
}

extern "C" int sysctl_min_slab_ratio_sysctl_handler(int write, int value)
{
	int rc = store_int_minmax(write, &sysctl_min_slab_ratio, value, 0, 100);
	if (rc)
		return rc;
	setup_min_slab_ratio();
	return 0;
}

/* Only the node order is built; "default" and "Node" in any case name it. */
extern "C" int __parse_numa_zonelist_order(const char *s)
{
	if (*s == 'd' || *s == 'D' || *s == 'n' || *s == 'N')
		return 0;
	pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", s);
	return -EINVAL;
}

/*
 * A read copies the stored text into buffer (at most *lenp bytes with its
 * terminator) and sets *lenp to its length. A write looks at no more than
 * the *lenp bytes it was given, and at most the 16 the setting holds.
 */
extern "C" int numa_zonelist_order_handler(int write, char *buffer, size_t *lenp)
{
	if (!write) {
		size_t len = strnlen(numa_zonelist_order, sizeof(numa_zonelist_order));

		if (!*lenp)
			return 0;
		if (len > *lenp - 1)
			len = *lenp - 1;
		memcpy(buffer, numa_zonelist_order, len);
		buffer[len] = '\0';
		*lenp = len;
		return 0;
	}

	char str[sizeof(numa_zonelist_order) + 1];
	size_t len = *lenp < sizeof(numa_zonelist_order) ? *lenp : sizeof(numa_zonelist_order);

	memcpy(str, buffer, len);
	str[len] = '\0';
	return __parse_numa_zonelist_order(str);
}
