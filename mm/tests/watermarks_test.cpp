/*
 * Watermarks and reserves: the per-zone formulas on a hand-built node, the
 * boot minimum's square-root rule and clamps, the watermark check, and the
 * vm sysctls' effects.
 */
#include "../internal.h"
#include "page_test_helpers.h"

#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/string.h>

namespace {

pg_data_t fake_pgdat;

/*
 * For its scope the machine is one hand-built node 0 whose zones manage
 * the given page counts (no real memory behind them): the computations
 * that walk every online zone see only these. Interrupts stay off, and
 * nothing may allocate pages meanwhile. The tunables and the global
 * reserve are put back afterwards; the real zones are never touched.
 */
class scoped_fake_node {
public:
	explicit scoped_fake_node(const unsigned long (&managed)[MAX_NR_ZONES])
		: node_(NODE_DATA(0)), online_(node_states[N_ONLINE]), nr_online_(nr_online_nodes),
		  min_free_kbytes_(min_free_kbytes), user_min_free_kbytes_(user_min_free_kbytes),
		  scale_factor_(watermark_scale_factor), boost_factor_(watermark_boost_factor),
		  ratio_(sysctl_lowmem_reserve_ratio), unmapped_ratio_(sysctl_min_unmapped_ratio),
		  slab_ratio_(sysctl_min_slab_ratio), totalreserve_(totalreserve_pages)
	{
		memset(&fake_pgdat, 0, sizeof(fake_pgdat));
		fake_pgdat.node_id = 0;
		struct zoneref *zref = fake_pgdat.node_zonelists[ZONELIST_FALLBACK]._zonerefs;
		for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
			struct zone *z = &fake_pgdat.node_zones[i];
			z->node = 0;
			z->zone_pgdat = &fake_pgdat;
			z->name = zone_names[i];
			z->pageset = &boot_pageset;
			spin_lock_init(&z->lock);
			atomic_long_set(&z->managed_pages, static_cast<long>(managed[i]));
			z->present_pages = managed[i];
			if (managed[i])
				*zref++ = { z, i };
		}
		*zref = { nullptr, 0 };
		fake_pgdat.node_zonelists[ZONELIST_NOFALLBACK] = fake_pgdat.node_zonelists[ZONELIST_FALLBACK];

		NODE_DATA(0) = &fake_pgdat;
		nodes_clear(node_states[N_ONLINE]);
		node_set(0, node_states[N_ONLINE]);
		nr_online_nodes = 1;
	}

	scoped_fake_node(const scoped_fake_node &) = delete;
	scoped_fake_node &operator=(const scoped_fake_node &) = delete;

	struct zone *zone(int i) { return &fake_pgdat.node_zones[i]; }
	pg_data_t *pgdat() { return &fake_pgdat; }

private:
	// Declared first so that interrupts come back only once all is restored.
	scoped_irqs_off irqs_;
	scoped_restore<pg_data_t *> node_;
	scoped_restore<nodemask_t> online_;
	scoped_restore<unsigned int> nr_online_;
	scoped_restore<int> min_free_kbytes_, user_min_free_kbytes_;
	scoped_restore<int> scale_factor_, boost_factor_;
	scoped_restore<int[MAX_NR_ZONES]> ratio_;
	scoped_restore<int> unmapped_ratio_, slab_ratio_;
	scoped_restore<unsigned long> totalreserve_;
};

} // namespace

/* ---------------------------------------------------------------- setting the marks */

static const struct {
	int min_free_kbytes, scale_factor;
	unsigned long managed[MAX_NR_ZONES];
	unsigned long min[MAX_NR_ZONES], low[MAX_NR_ZONES], high[MAX_NR_ZONES];
} wmark_cases[] = {
	// 4096 KB is 64 pages, shared 3:1; the step is a quarter of the minimum.
	{ 4096, 10, { 3000, 1000, 0 }, { 48, 16, 0 }, { 60, 20, 0 }, { 72, 24, 0 } },
	// A large zone: 0.1 % of it (1000 pages) is wider than a quarter of the minimum.
	{ 4096, 10, { 0, 1000000, 0 }, { 0, 64, 0 }, { 0, 1064, 0 }, { 0, 2064, 0 } },
	// A large minimum: its quarter (1024) wins over the 0.1 %.
	{ 262144, 10, { 0, 1000000, 0 }, { 0, 4096, 0 }, { 0, 5120, 0 }, { 0, 6144, 0 } },
	// The highest scale factor: 10 % of the zone.
	{ 4096, 1000, { 0, 1000000, 0 }, { 0, 64, 0 }, { 0, 100064, 0 }, { 0, 200064, 0 } },
	// Three zones: shares truncate, and Movable gets its own.
	{ 4096, 10, { 1000, 1000, 1000 }, { 21, 21, 21 }, { 26, 26, 26 }, { 31, 31, 31 } },
};

KTEST_TABLE(watermarks, marks_follow_each_zones_share, wmark_cases, c)
{
	scoped_fake_node n(c.managed);
	min_free_kbytes = c.min_free_kbytes;
	watermark_scale_factor = c.scale_factor;
	n.zone(ZONE_NORMAL)->watermark_boost = 77;

	setup_per_zone_wmarks();

	unsigned long reserve = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *z = n.zone(i);
		EXPECT_EQ(z->_watermark[WMARK_MIN], c.min[i]);
		EXPECT_EQ(z->_watermark[WMARK_LOW], c.low[i]);
		EXPECT_EQ(z->_watermark[WMARK_HIGH], c.high[i]);
		EXPECT_EQ(z->watermark_boost, 0UL);
		reserve += c.high[i] < c.managed[i] ? c.high[i] : c.managed[i];
	}
	// No lower-zone reserves yet: what no user allocation may take is the high marks.
	EXPECT_EQ(n.pgdat()->totalreserve_pages, reserve);
	EXPECT_EQ(totalreserve_pages, reserve);
}

static const struct {
	int ratio[MAX_NR_ZONES];
	unsigned long managed[MAX_NR_ZONES];
	long dma32_reserve[MAX_NR_ZONES], normal_reserve[MAX_NR_ZONES];
	int ratio_after[MAX_NR_ZONES];
	unsigned long totalreserve;
} reserve_cases[] = {
	// 256,000 Normal pages at ratio 256: DMA32 keeps 1,000 back from Normal requests.
	{ { 256, 32, 0 }, { 100000, 256000, 0 }, { 0, 1000, 1000 }, { 0, 0, 0 }, { 256, 32, 0 }, 1000 },
	// Movable requests are held off by both lower zones, counting every zone above.
	{ { 256, 32, 0 }, { 100000, 256000, 64000 }, { 0, 1000, 1250 }, { 0, 0, 2000 }, { 256, 32, 0 }, 3250 },
	// Ratio 0 (and anything below 1, which becomes 0): no reserve at all.
	{ { 0, 32, 0 }, { 100000, 256000, 64000 }, { 0, 0, 0 }, { 0, 0, 2000 }, { 0, 32, 0 }, 2000 },
	{ { -5, 32, 0 }, { 100000, 256000, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 32, 0 }, 0 },
	// Also the highest zone's ratio, which no reserve uses.
	{ { 256, 32, -3 }, { 100000, 256000, 0 }, { 0, 1000, 1000 }, { 0, 0, 0 }, { 256, 32, 0 }, 1000 },
	// A reserve larger than the zone counts only what the zone has.
	{ { 256, 32, 0 }, { 10, 256000, 0 }, { 0, 1000, 1000 }, { 0, 0, 0 }, { 256, 32, 0 }, 10 },
};

KTEST_TABLE(watermarks, lowmem_reserve_by_ratio, reserve_cases, c)
{
	scoped_fake_node n(c.managed);

	// The sysctl write stores the ratios and recomputes; it always succeeds.
	EXPECT_EQ(lowmem_reserve_ratio_sysctl_handler(1, c.ratio), 0);

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		EXPECT_EQ(n.zone(ZONE_DMA32)->lowmem_reserve[j], c.dma32_reserve[j]);
		EXPECT_EQ(n.zone(ZONE_NORMAL)->lowmem_reserve[j], c.normal_reserve[j]);
		EXPECT_EQ(n.zone(ZONE_MOVABLE)->lowmem_reserve[j], 0L);
		EXPECT_EQ(sysctl_lowmem_reserve_ratio[j], c.ratio_after[j]);
	}
	EXPECT_EQ(totalreserve_pages, c.totalreserve);
}

/* ---------------------------------------------------------------- the boot minimum */

static const struct {
	unsigned long managed[MAX_NR_ZONES];
	int user_min_free_kbytes;
	int min_free_kbytes;
	bool keeps_user_value;
} boot_min_cases[] = {
	// 16 GB of low memory: sqrt(16,777,216 KB x 16) = 16,384 KB.
	{ { 0, 262144, 0 }, -1, 16384, false },
	// Movable pages are not low memory.
	{ { 0, 262144, 1000000 }, -1, 16384, false },
	// Split over DMA32 and Normal: the sum counts.
	{ { 131072, 131072, 0 }, -1, 16384, false },
	// Under 1 MB: at least 128 KB.
	{ { 0, 10, 0 }, -1, 128, false },
	// 8 TB: capped at 256 MB.
	{ { 0, 1UL << 27, 0 }, -1, 262144, false },
	// A user's larger value stays; a smaller one gives way to the rule.
	{ { 0, 262144, 0 }, 20000, 20000, true },
	{ { 0, 262144, 0 }, 1000, 16384, false },
};

KTEST_TABLE(watermarks, boot_minimum_square_root_rule, boot_min_cases, c)
{
	scoped_fake_node n(c.managed);
	user_min_free_kbytes = c.user_min_free_kbytes;
	min_free_kbytes = c.user_min_free_kbytes < 0 ? 1024 : c.user_min_free_kbytes;

	ktest_capture_start();
	EXPECT_EQ(init_per_zone_wmark_min(), 0);
	ktest_capture_stop();

	EXPECT_EQ(min_free_kbytes, c.min_free_kbytes);
	EXPECT_EQ(ktest_capture_count("min_free_kbytes is not updated to 16384 because user defined value 20000 "
				      "is preferred"),
		  c.keeps_user_value ? 1 : 0);

	// The new minimum reached the marks and the per-node ratios.
	unsigned long total = c.managed[0] + c.managed[1] + c.managed[2];
	unsigned long pages_min = static_cast<unsigned long>(c.min_free_kbytes) / 64;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		EXPECT_EQ(n.zone(i)->_watermark[WMARK_MIN], pages_min * c.managed[i] / total);
	unsigned long unmapped = 0, slab = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		unmapped += c.managed[i] / 100;
		slab += c.managed[i] * 5 / 100;
	}
	EXPECT_EQ(n.pgdat()->min_unmapped_pages, unmapped);
	EXPECT_EQ(n.pgdat()->min_slab_pages, slab);
}

/* The initcall ran: without it every mark would still be 0 and nothing would be held back. */
KTEST(watermarks, boot_set_the_marks)
{
	struct zone *zone;
	unsigned long min_sum = 0, zones = 0;

	if (user_min_free_kbytes >= 0) {
		ktest_skip(t, "min_free_kbytes was set by hand");
		return;
	}
	EXPECT_GE(min_free_kbytes, 128);
	EXPECT_LE(min_free_kbytes, 262144);
	EXPECT_NE(min_free_kbytes, 1024);
	for_each_populated_zone(zone) {
		min_sum += zone->_watermark[WMARK_MIN];
		zones++;
		EXPECT_LT(zone->_watermark[WMARK_MIN], zone->_watermark[WMARK_LOW]);
		EXPECT_LT(zone->_watermark[WMARK_LOW], zone->_watermark[WMARK_HIGH]);
	}
	// Each zone's share is rounded down.
	unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) / 64;
	EXPECT_LE(min_sum, pages_min);
	EXPECT_GE(min_sum + zones, pages_min);
	EXPECT_NE(totalreserve_pages, 0UL);
}

KTEST(watermarks, free_zone_pages_leave_out_high_marks_and_higher_zones)
{
	const unsigned long managed[MAX_NR_ZONES] = { 1000, 5000, 7000 };
	scoped_fake_node n(managed);

	n.zone(ZONE_DMA32)->_watermark[WMARK_HIGH] = 60;
	n.zone(ZONE_DMA32)->watermark_boost = 40;
	// A zone below its high mark adds nothing (it never goes negative).
	n.zone(ZONE_NORMAL)->_watermark[WMARK_HIGH] = 6000;
	n.zone(ZONE_MOVABLE)->_watermark[WMARK_HIGH] = 50;

	EXPECT_EQ(nr_free_zone_pages(ZONE_DMA32), 900UL);
	EXPECT_EQ(nr_free_buffer_pages(), 900UL);
	EXPECT_EQ(nr_free_pagecache_pages(), 900UL + 6950);
}

/* ---------------------------------------------------------------- the check */

namespace {

struct zone check_zone;
struct page check_page;

/* A zone whose only free block is one of order list_order on list mt (-1: none). */
void set_check_zone(int list_order, int mt, unsigned long highatomic, long reserve)
	__no_lock_check("check_zone is the test's own: it is on no zonelist and no other code sees it")
{
	memset(&check_zone, 0, sizeof(check_zone));
	for (unsigned int o = 0; o < MAX_ORDER; o++)
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&check_zone.free_area[o].free_list[t]);
	if (list_order >= 0)
		add_to_free_list(&check_page, &check_zone, static_cast<unsigned int>(list_order), mt);
	check_zone.nr_reserved_highatomic = highatomic;
	check_zone.lowmem_reserve[ZONE_NORMAL] = reserve;
}

} // namespace

static const struct {
	unsigned int order;
	unsigned long mark;
	unsigned int alloc_flags;
	long free_pages;
	unsigned long highatomic;
	long reserve; // against requests up to ZONE_NORMAL
	int highest_zoneidx;
	int list_order, list_mt;
	bool ok;
} check_cases[] = {
	// Order 0 passes strictly above the mark.
	{ 0, 100, 0, 101, 0, 0, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, 0, 100, 0, 0, ZONE_NORMAL, -1, 0, false },
	{ 0, 0, 0, -5, 0, 0, ZONE_NORMAL, -1, 0, false },
	// High priority: half the mark.
	{ 0, 100, ALLOC_HIGH_PRIO, 51, 0, 0, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, ALLOC_HIGH_PRIO, 50, 0, 0, ZONE_NORMAL, -1, 0, false },
	// Trying hard: a quarter off, and the high-atomic reserve stays usable.
	{ 0, 100, ALLOC_TRY_HARD, 76, 30, 0, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, ALLOC_TRY_HARD, 75, 0, 0, ZONE_NORMAL, -1, 0, false },
	{ 0, 100, ALLOC_HIGH_PRIO | ALLOC_TRY_HARD, 39, 0, 0, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, ALLOC_HIGH_PRIO | ALLOC_TRY_HARD, 38, 0, 0, ZONE_NORMAL, -1, 0, false },
	// Everyone else must leave the high-atomic reserve alone.
	{ 0, 100, 0, 130, 30, 0, ZONE_NORMAL, -1, 0, false },
	{ 0, 100, 0, 131, 30, 0, ZONE_NORMAL, -1, 0, true },
	// An OOM victim: half the mark, and with high priority a quarter.
	{ 0, 100, ALLOC_OOM_VICTIM, 51, 30, 0, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, ALLOC_OOM_VICTIM | ALLOC_HIGH_PRIO, 26, 0, 0, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, ALLOC_OOM_VICTIM | ALLOC_HIGH_PRIO, 25, 0, 0, ZONE_NORMAL, -1, 0, false },
	// The reserve against the request's highest zone is added to the mark.
	{ 0, 100, 0, 141, 0, 40, ZONE_NORMAL, -1, 0, true },
	{ 0, 100, 0, 140, 0, 40, ZONE_NORMAL, -1, 0, false },
	{ 0, 100, 0, 101, 0, 40, ZONE_DMA32, -1, 0, true },
	// Order 3: the block's own pages do not count, and a block that large must be free.
	{ 3, 100, 0, 108, 0, 0, ZONE_NORMAL, 3, MIGRATE_MOVABLE, true },
	{ 3, 100, 0, 107, 0, 0, ZONE_NORMAL, 3, MIGRATE_MOVABLE, false },
	{ 3, 100, 0, 1000, 0, 0, ZONE_NORMAL, 2, MIGRATE_MOVABLE, false },
	{ 3, 100, 0, 1000, 0, 0, ZONE_NORMAL, 13, MIGRATE_UNMOVABLE, true },
	{ 3, 100, 0, 1000, 0, 0, ZONE_NORMAL, 5, MIGRATE_RECLAIMABLE, true },
	// Isolated blocks are never usable; high-atomic ones only for those trying hard.
	{ 3, 100, 0, 1000, 0, 0, ZONE_NORMAL, 5, MIGRATE_ISOLATE, false },
	{ 3, 100, 0, 1000, 0, 0, ZONE_NORMAL, 5, MIGRATE_HIGHATOMIC, false },
	{ 3, 100, ALLOC_TRY_HARD, 1000, 0, 0, ZONE_NORMAL, 5, MIGRATE_HIGHATOMIC, true },
	{ 3, 100, ALLOC_OOM_VICTIM, 1000, 0, 0, ZONE_NORMAL, 5, MIGRATE_HIGHATOMIC, true },
	// No order beyond the largest exists.
	{ 14, 0, 0, 1L << 40, 0, 0, ZONE_NORMAL, 13, MIGRATE_MOVABLE, false },
};

KTEST_TABLE(watermarks, check_cases, check_cases, c)
{
	set_check_zone(c.list_order, c.list_mt, c.highatomic, c.reserve);
	EXPECT_EQ(__zone_watermark_ok(&check_zone, c.order, c.mark, c.highest_zoneidx, c.alloc_flags, c.free_pages),
		  c.ok);
}

KTEST(watermarks, plain_check_reads_the_free_counter)
{
	set_check_zone(-1, 0, 0, 0);

	atomic_long_set(&check_zone.vm_stat[NR_FREE_PAGES], 101);
	EXPECT_TRUE(zone_watermark_ok(&check_zone, 0, 100, ZONE_NORMAL, 0));
	EXPECT_TRUE(zone_watermark_ok_safe(&check_zone, 0, 100, ZONE_NORMAL));
	atomic_long_set(&check_zone.vm_stat[NR_FREE_PAGES], 100);
	EXPECT_FALSE(zone_watermark_ok(&check_zone, 0, 100, ZONE_NORMAL, 0));
	// The safe check takes no request flags: no high-priority discount.
	EXPECT_FALSE(zone_watermark_ok_safe(&check_zone, 0, 100, ZONE_NORMAL));
	// A counter driven below zero by pending deltas reads as empty, not as huge.
	atomic_long_set(&check_zone.vm_stat[NR_FREE_PAGES], -5);
	EXPECT_FALSE(zone_watermark_ok(&check_zone, 0, 0, ZONE_NORMAL, ALLOC_HIGH_PRIO));
}

/* ---------------------------------------------------------------- the sysctls */

KTEST(watermarks, sysctl_writes_check_bounds_and_recompute)
{
	const unsigned long managed[MAX_NR_ZONES] = { 0, 1000000, 0 };
	scoped_fake_node n(managed);
	struct zone *z = n.zone(ZONE_NORMAL);
	min_free_kbytes = 4096;
	user_min_free_kbytes = -1;
	watermark_scale_factor = 10;
	setup_per_zone_wmarks();

	// Refused writes change nothing.
	EXPECT_EQ(min_free_kbytes_sysctl_handler(1, -1), -EINVAL);
	EXPECT_EQ(watermark_scale_factor_sysctl_handler(1, 0), -EINVAL);
	EXPECT_EQ(watermark_scale_factor_sysctl_handler(1, 1001), -EINVAL);
	EXPECT_EQ(watermark_boost_factor_sysctl_handler(1, -1), -EINVAL);
	EXPECT_EQ(min_free_kbytes, 4096);
	EXPECT_EQ(user_min_free_kbytes, -1);
	EXPECT_EQ(watermark_scale_factor, 10);
	EXPECT_EQ(z->_watermark[WMARK_LOW], 1064UL);

	// A written minimum is the user's from now on, and moves the marks at once.
	EXPECT_EQ(min_free_kbytes_sysctl_handler(1, 8192), 0);
	EXPECT_EQ(user_min_free_kbytes, 8192);
	EXPECT_EQ(z->_watermark[WMARK_MIN], 128UL);
	EXPECT_EQ(watermark_scale_factor_sysctl_handler(1, 1000), 0);
	EXPECT_EQ(z->_watermark[WMARK_LOW], 100128UL);

	// The boost factor is only stored: the next boost reads it.
	z->watermark_boost = 5;
	EXPECT_EQ(watermark_boost_factor_sysctl_handler(1, 0), 0);
	EXPECT_EQ(watermark_boost_factor, 0);
	EXPECT_EQ(z->watermark_boost, 5UL);

	// The ratios recompute on writes and on reads alike.
	EXPECT_EQ(sysctl_min_unmapped_ratio_sysctl_handler(1, 101), -EINVAL);
	EXPECT_EQ(sysctl_min_slab_ratio_sysctl_handler(1, -1), -EINVAL);
	EXPECT_EQ(sysctl_min_unmapped_ratio_sysctl_handler(1, 50), 0);
	EXPECT_EQ(n.pgdat()->min_unmapped_pages, 500000UL);
	sysctl_min_slab_ratio = 10;
	EXPECT_EQ(sysctl_min_slab_ratio_sysctl_handler(0, 0), 0);
	EXPECT_EQ(n.pgdat()->min_slab_pages, 100000UL);
}

static const struct {
	const char *text;
	size_t len;
	int rc;
	const char *warned; // the rejected value as the warning shows it
} zonelist_order_cases[] = {
	{ "Node", 4, 0, nullptr },
	{ "default", 7, 0, nullptr },
	{ "n", 1, 0, nullptr },
	{ "D\n", 2, 0, nullptr },
	{ "zone", 4, -EINVAL, "Ignoring unsupported numa_zonelist_order value:  zone" },
	{ "", 0, -EINVAL, "Ignoring unsupported numa_zonelist_order value:  \n" },
	// Only the bytes written are looked at...
	{ "zNode", 1, -EINVAL, "Ignoring unsupported numa_zonelist_order value:  z\n" },
	// ...and at most the 16 the setting holds.
	{ "xxxxxxxxxxxxxxxxyyyy", 20, -EINVAL, "Ignoring unsupported numa_zonelist_order value:  xxxxxxxxxxxxxxxx\n" },
};

KTEST_TABLE(watermarks, zonelist_order_accepts_only_the_node_order, zonelist_order_cases, c)
{
	char buf[32];
	size_t len = c.len;

	memcpy(buf, c.text, c.len);
	ktest_capture_start();
	EXPECT_EQ(numa_zonelist_order_handler(1, buf, &len), c.rc);
	ktest_capture_stop();
	EXPECT_EQ(ktest_capture_count("Ignoring unsupported numa_zonelist_order value"), c.warned ? 1 : 0);
	if (c.warned)
		EXPECT_EQ(ktest_capture_count(c.warned), 1);

	// Nothing a write says changes what a read returns.
	len = sizeof(buf);
	EXPECT_EQ(numa_zonelist_order_handler(0, buf, &len), 0);
	EXPECT_STREQ(buf, "Node");
	EXPECT_EQ(len, 4UL);
}
