/*
 * VM statistics: the differential rules at a threshold, the thresholds'
 * formulas, folding and the readers, the NUMA counters, event sums with
 * shared per-CPU copies, the counter names and the two sysctls.
 */
#include "../internal.h"

#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/ktest_capture.h>
#include <tovek/sched.h>
#include <tovek/sched_clock.h>
#include <tovek/timer.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/vmstat.h>
#include <asm/irqflags.h>

namespace {

DEFINE_PER_CPU(struct per_cpu_pageset, vmstat_test_pageset);
DEFINE_PER_CPU(struct per_cpu_nodestat, vmstat_test_nodestat);
pg_data_t vmstat_test_node;

/*
 * A hand-built node 6 (not online, so no walk of the machine's zones sees
 * it) whose Normal zone has per-CPU sets of its own, with this CPU's zone
 * and node thresholds set to t, and a page descriptor that belongs to the
 * zone. Nothing else updates it. What its folds added to the global
 * counters is taken back at scope end.
 */
class scoped_stat_zone {
public:
	static constexpr int nid = 6;

	explicit scoped_stat_zone(int t) : saved_(NODE_DATA(nid))
	{
		memset(&vmstat_test_node, 0, sizeof(vmstat_test_node));
		pgdat = &vmstat_test_node;
		pgdat->node_id = nid;
		// Like every zone the machine sets up, the others start on the boot set.
		for (struct zone &other : pgdat->node_zones) {
			other.node = nid;
			other.zone_pgdat = pgdat;
			other.pageset = &boot_pageset;
		}
		zone = &pgdat->node_zones[ZONE_NORMAL];
		zone->pageset = &vmstat_test_pageset;
		pgdat->per_cpu_nodestats = &vmstat_test_nodestat;
		pageset_init(pset());
		memset(nset(), 0, sizeof(*nset()));
		pset()->stat_threshold = static_cast<s8>(t);
		nset()->stat_threshold = static_cast<s8>(t);
		memset(&page, 0, sizeof(page));
		page.flags = (static_cast<unsigned long>(nid) << NODES_PGSHIFT) |
			     (static_cast<unsigned long>(ZONE_NORMAL) << ZONES_PGSHIFT);
		NODE_DATA(nid) = pgdat;
	}
	~scoped_stat_zone()
	{
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			atomic_long_sub(atomic_long_read(&zone->vm_stat[i]), &vm_zone_stat[i]);
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			atomic_long_sub(atomic_long_read(&zone->vm_numa_stat[i]), &vm_numa_stat[i]);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			atomic_long_sub(atomic_long_read(&pgdat->vm_stat[i]), &vm_node_stat[i]);
		NODE_DATA(nid) = saved_;
	}
	scoped_stat_zone(const scoped_stat_zone &) = delete;
	scoped_stat_zone &operator=(const scoped_stat_zone &) = delete;

	struct per_cpu_pageset *pset() { return this_cpu_ptr(&vmstat_test_pageset); }
	struct per_cpu_nodestat *nset() { return this_cpu_ptr(&vmstat_test_nodestat); }

	pg_data_t *pgdat;
	struct zone *zone;
	struct page page;

private:
	pg_data_t *saved_;
};

enum stat_op { MOD, INC, DEC };
enum { PLAIN = 1, SAFE = 2, BOTH = 3 };

/* An item nothing else on the machine updates. */
constexpr enum zone_stat_item ITEM = NR_BOUNCE;

void apply(scoped_stat_zone &z, enum stat_op op, long delta, bool safe)
{
	if (op == MOD)
		safe ? mod_zone_page_state(z.zone, ITEM, delta) : __mod_zone_page_state(z.zone, ITEM, delta);
	else if (op == INC)
		safe ? inc_zone_page_state(&z.page, ITEM) : __inc_zone_state(z.zone, ITEM);
	else
		safe ? dec_zone_page_state(&z.page, ITEM) : __dec_zone_state(z.zone, ITEM);
}

} // namespace

/* ---------------------------------------------------------------- the update rules */

static const struct update_case {
	const char *what;
	int threshold;
	int start;
	enum stat_op op;
	long delta;
	int times;
	long folded;
	int diff;
	int forms;
} update_cases[] = {
	{ "ten increments stay per-CPU", 10, 0, INC, 1, 10, 0, 10, BOTH },
	{ "the eleventh folds 11 + 5", 10, 0, INC, 1, 11, 16, -5, BOTH },
	{ "the eleventh decrement folds -16", 10, 0, DEC, -1, 11, -16, 5, BOTH },
	{ "threshold 0 folds every increment", 0, 0, INC, 1, 3, 3, 0, BOTH },
	{ "threshold 0 folds every decrement", 0, 0, DEC, -1, 2, -2, 0, BOTH },
	{ "+200 at 125 folds at once", 125, 0, MOD, 200, 1, 200, 0, BOTH },
	{ "up to the threshold stays", 125, 0, MOD, 125, 1, 0, 125, BOTH },
	{ "past -t folds the whole sum", 10, 3, MOD, -14, 1, -11, 0, BOTH },
	{ "safe increment below a lowered threshold", 4, -8, INC, 1, 1, -5, -2, SAFE },
	{ "plain increment only looks up", 4, -8, INC, 1, 1, 0, -7, PLAIN },
};

KTEST_TABLE(vmstat, zone_update_rules, update_cases, c)
{
	for (int form = PLAIN; form <= SAFE; form++) {
		if (!(c.forms & form))
			continue;
		scoped_stat_zone z(c.threshold);
		long global = atomic_long_read(&vm_zone_stat[ITEM]);
		z.pset()->vm_stat_diff[ITEM] = static_cast<s8>(c.start);
		for (int i = 0; i < c.times; i++)
			apply(z, c.op, c.delta, form == SAFE);
		EXPECT_EQ(atomic_long_read(&z.zone->vm_stat[ITEM]), c.folded);
		EXPECT_EQ(atomic_long_read(&vm_zone_stat[ITEM]) - global, c.folded);
		EXPECT_EQ(z.pset()->vm_stat_diff[ITEM], c.diff);
		// Nothing is lost: counter plus differential is the true value.
		EXPECT_EQ(c.folded + c.diff, c.start + c.delta * c.times);
	}
}

KTEST(vmstat, node_updates_and_slab_bytes)
{
	scoped_stat_zone z(10);
	for (int i = 0; i < 11; i++)
		__inc_node_state(z.pgdat, NR_FILE_PAGES);
	EXPECT_EQ(node_page_state(z.pgdat, NR_FILE_PAGES), 16UL);
	EXPECT_EQ(z.nset()->vm_node_stat_diff[NR_FILE_PAGES], -5);
	for (int i = 0; i < 11; i++)
		inc_node_page_state(&z.page, NR_SHMEM);
	EXPECT_EQ(node_page_state(z.pgdat, NR_SHMEM), 16UL);
	dec_node_page_state(&z.page, NR_SHMEM);
	EXPECT_EQ(z.nset()->vm_node_stat_diff[NR_SHMEM], -6);

	// Bytes in, pages stored: 131072 bytes are two 64 KB pages.
	z.nset()->stat_threshold = 0;
	long global = atomic_long_read(&vm_node_stat[NR_SLAB_UNRECLAIMABLE_B]);
	__mod_node_page_state(z.pgdat, NR_SLAB_UNRECLAIMABLE_B, 131072);
	mod_node_page_state(z.pgdat, NR_SLAB_UNRECLAIMABLE_B, 131072);
	EXPECT_EQ(node_page_state(z.pgdat, NR_SLAB_UNRECLAIMABLE_B), 4UL);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_SLAB_UNRECLAIMABLE_B]) - global, 4);
	mod_node_page_state(z.pgdat, NR_SLAB_RECLAIMABLE_B, -65536);
	EXPECT_EQ(atomic_long_read(&z.pgdat->vm_stat[NR_SLAB_RECLAIMABLE_B]), -1);
}

/* ---------------------------------------------------------------- thresholds */

static const struct {
	unsigned long managed_pages;
	unsigned int cpus;
	int threshold;
} normal_cases[] = {
	{ 16384, 4, 30 },	 // 1 GB: 2 x fls(4) x (1 + fls(8))
	{ 1048576, 256, 125 }, // 64 GB: 2 x 9 x 11 = 198, capped
	{ 2047, 1, 2 },	 // under 128 MB counts as none
	{ 2048, 1, 4 },
	{ 16384, 3, 20 },
};

KTEST_TABLE(vmstat, normal_threshold, normal_cases, c)
{
	EXPECT_EQ(normal_stat_threshold(c.managed_pages, c.cpus), c.threshold);
}

static const struct {
	unsigned long distance;
	unsigned int cpus;
	int threshold;
} pressure_cases[] = {
	{ 100, 200, 1 }, // never 0
	{ 0, 1, 1 },
	{ 400, 4, 100 },
	{ 1000, 4, 125 },
};

KTEST_TABLE(vmstat, pressure_threshold, pressure_cases, c)
{
	EXPECT_EQ(pressure_stat_threshold(c.distance, c.cpus), c.threshold);
}

KTEST(vmstat, shared_boot_sets_keep_threshold_zero)
{
	refresh_zone_stat_thresholds();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		EXPECT_EQ(per_cpu_ptr(&boot_pageset, cpu)->stat_threshold, 0);
		EXPECT_EQ(per_cpu_ptr(&boot_nodestats, cpu)->stat_threshold, 0);
	}
	struct zone *zone;
	for_each_populated_zone(zone)
		if (zone->pageset == &boot_pageset) {
			set_pgdat_percpu_threshold(zone->zone_pgdat, calculate_pressure_threshold);
			EXPECT_EQ(this_cpu_ptr(zone->pageset)->stat_threshold, 0);
		}
}

/* ---------------------------------------------------------------- readers and folding */

KTEST(vmstat, readers_and_drain)
{
	scoped_stat_zone z(100);
	long global = atomic_long_read(&vm_zone_stat[ITEM]);
	__mod_zone_page_state(z.zone, ITEM, 50);
	__inc_numa_state(z.zone, NUMA_HIT);
	__inc_numa_state(z.zone, NUMA_HIT);
	// The plain reader drifts; the exact ones sum the differences once
	// per copy, also where CPUs share one.
	EXPECT_EQ(zone_page_state(z.zone, ITEM), 0UL);
	EXPECT_EQ(zone_page_state_snapshot(z.zone, ITEM), 50UL);
	EXPECT_EQ(zone_numa_state(z.zone, NUMA_HIT), 2UL);
	EXPECT_EQ(sum_zone_numa_state(z.nid, NUMA_HIT), 2UL);

	drain_zonestat(z.zone, z.pset());
	EXPECT_EQ(zone_page_state(z.zone, ITEM), 50UL);
	EXPECT_EQ(sum_zone_node_page_state(z.nid, ITEM), 50UL);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[ITEM]) - global, 50);
	EXPECT_EQ(z.pset()->vm_stat_diff[ITEM], 0);
	EXPECT_EQ(z.pset()->vm_numa_stat_diff[NUMA_HIT], 0);
	EXPECT_EQ(atomic_long_read(&z.zone->vm_numa_stat[NUMA_HIT]), 2);

	// A counter below zero reads as 0.
	__mod_zone_page_state(z.zone, ITEM, -120);
	EXPECT_EQ(atomic_long_read(&z.zone->vm_stat[ITEM]), -70);
	EXPECT_EQ(zone_page_state(z.zone, ITEM), 0UL);
	EXPECT_EQ(zone_page_state_snapshot(z.zone, ITEM), 0UL);
}

KTEST(vmstat, numa_counts_fold_at_65534)
{
	scoped_stat_zone z(0);
	z.pset()->vm_numa_stat_diff[NUMA_LOCAL] = 65532;
	__inc_numa_state(z.zone, NUMA_LOCAL);
	EXPECT_EQ(z.pset()->vm_numa_stat_diff[NUMA_LOCAL], 65533);
	EXPECT_EQ(atomic_long_read(&z.zone->vm_numa_stat[NUMA_LOCAL]), 0);
	__inc_numa_state(z.zone, NUMA_LOCAL);
	EXPECT_EQ(z.pset()->vm_numa_stat_diff[NUMA_LOCAL], 0);
	EXPECT_EQ(atomic_long_read(&z.zone->vm_numa_stat[NUMA_LOCAL]), 65534);

	// On the shared boot set the count goes straight to the zone.
	struct per_cpu_pageset before = *this_cpu_ptr(&boot_pageset);
	z.zone->pageset = &boot_pageset;
	__inc_numa_state(z.zone, NUMA_OTHER);
	EXPECT_EQ(atomic_long_read(&z.zone->vm_numa_stat[NUMA_OTHER]), 1);
	EXPECT_EQ(memcmp(before.vm_numa_stat_diff, this_cpu_ptr(&boot_pageset)->vm_numa_stat_diff,
			 sizeof(before.vm_numa_stat_diff)), 0);
}

KTEST(vmstat, events_count_once_per_copy)
{
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	all_vm_events(before);
	unsigned long sum = sum_vm_event(SWAP_RA_HIT);
	count_vm_events(SWAP_RA_HIT, 7);
	all_vm_events(after);
	EXPECT_EQ(after[SWAP_RA_HIT] - before[SWAP_RA_HIT], 7UL);
	EXPECT_EQ(sum_vm_event(SWAP_RA_HIT) - sum, 7UL);

	// A dead CPU that shared this CPU's copy has nothing of its own to move.
	unsigned int me = smp_processor_id(), cpu, other = nr_cpu_ids;
	for_each_possible_cpu(cpu)
		if (cpu != me && per_cpu_offset(cpu) == per_cpu_offset(me))
			other = cpu;
	if (other == nr_cpu_ids) {
		ktest_skip(t, "no CPU shares this CPU's per-CPU copy");
		return;
	}
	vm_events_fold_cpu(static_cast<int>(other));
	cpu_vm_stats_fold(static_cast<int>(other));
	EXPECT_EQ(sum_vm_event(SWAP_RA_HIT) - sum, 7UL);
}

/*
 * For its scope the hand-built node is online with one present page, so
 * the folds that walk every zone see it. Interrupts stay off: nothing else
 * walks the zones meanwhile, and no zonelist leads to it.
 */
class scoped_online {
public:
	explicit scoped_online(scoped_stat_zone &z) : z_(z), flags_(arch_local_irq_save())
	{
		z_.zone->present_pages = 1;
		node_set_state(scoped_stat_zone::nid, N_ONLINE);
	}
	~scoped_online()
	{
		node_clear_state(scoped_stat_zone::nid, N_ONLINE);
		z_.zone->present_pages = 0;
		arch_local_irq_restore(flags_);
	}
	scoped_online(const scoped_online &) = delete;
	scoped_online &operator=(const scoped_online &) = delete;

private:
	scoped_stat_zone &z_;
	unsigned long flags_;
};

KTEST(vmstat, refresh_folds_this_cpu)
{
	scoped_stat_zone z(100);
	long global = atomic_long_read(&vm_zone_stat[ITEM]);
	long node_global = atomic_long_read(&vm_node_stat[NR_FILE_DIRTY]);
	{
		scoped_online on(z);
		// The system's own zones fold their changes too: those first.
		refresh_cpu_vm_stats(false);
		__mod_zone_page_state(z.zone, ITEM, 40);
		__mod_node_page_state(z.pgdat, NR_FILE_DIRTY, -7);
		__inc_numa_state(z.zone, NUMA_HIT);
		// One change per global counter that moved.
		EXPECT_EQ(refresh_cpu_vm_stats(false), 3);
		EXPECT_EQ(z.pset()->expire, 3);
		EXPECT_EQ(refresh_cpu_vm_stats(false), 0);

		// The shepherd has a CPU that has something to fold fold it,
		// through the CPU's work item: give the CPU to the workers.
		__mod_zone_page_state(z.zone, ITEM, 2);
		vmstat_shepherd(nullptr);
		ktest_wait_until([&] { return !READ_ONCE(z.pset()->vm_stat_diff[ITEM]); }, 2000);
		EXPECT_EQ(z.pset()->vm_stat_diff[ITEM], 0);
	}
	EXPECT_EQ(zone_page_state(z.zone, ITEM), 42UL);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[ITEM]) - global, 42);
	EXPECT_EQ(atomic_long_read(&z.pgdat->vm_stat[NR_FILE_DIRTY]), -7);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_FILE_DIRTY]) - node_global, -7);
	EXPECT_EQ(atomic_long_read(&z.zone->vm_numa_stat[NUMA_HIT]), 1);
	EXPECT_EQ(z.nset()->vm_node_stat_diff[NR_FILE_DIRTY], 0);
}

KTEST(vmstat, thresholds_and_drift_mark)
{
	scoped_stat_zone z(0);
	scoped_online on(z);
	atomic_long_set(&z.zone->managed_pages, 16384);
	z.zone->_watermark[WMARK_MIN] = 20;
	z.zone->_watermark[WMARK_LOW] = 20;
	z.zone->_watermark[WMARK_HIGH] = 30;
	z.zone->watermark_boost = 5;
	z.nset()->stat_threshold = 120;
	unsigned int cpus = cpumask_weight(cpu_online_mask);
	int thr = normal_stat_threshold(16384, cpus);

	// The node's threshold restarts from 0 and takes its largest zone's.
	refresh_zone_stat_thresholds();
	EXPECT_EQ(z.pset()->stat_threshold, thr);
	EXPECT_EQ(z.nset()->stat_threshold, thr);
	// No gap between min and low: any drift needs the exact count above high + boost.
	EXPECT_EQ(z.zone->percpu_drift_mark, 35 + static_cast<unsigned long>(cpus) * thr);

	// Under pressure the threshold shrinks to the gap per CPU, never below 1.
	set_pgdat_percpu_threshold(z.pgdat, calculate_pressure_threshold);
	EXPECT_EQ(z.pset()->stat_threshold, 1);

	// A gap wider than the drift leaves the mark as it was.
	z.zone->_watermark[WMARK_MIN] = 0;
	z.zone->_watermark[WMARK_LOW] = 100000;
	z.zone->percpu_drift_mark = 7;
	refresh_zone_stat_thresholds();
	EXPECT_EQ(z.zone->percpu_drift_mark, 7UL);

	// Without a drift mark the pressure threshold is not applied.
	z.zone->percpu_drift_mark = 0;
	set_pgdat_percpu_threshold(z.pgdat, calculate_pressure_threshold);
	EXPECT_EQ(z.pset()->stat_threshold, thr);
}

/* ---------------------------------------------------------------- names and sysctls */

static const struct {
	int index;
	const char *name;
} name_cases[] = {
	{ 0, "nr_free_pages" },	      { VMSTAT_TEXT_NUMA - 1, "nr_free_cma" },
	{ VMSTAT_TEXT_NUMA, "numa_hit" }, { VMSTAT_TEXT_NODE, "nr_inactive_anon" },
	{ VMSTAT_TEXT_WRITEBACK - 1, "nr_swapcached" }, { VMSTAT_TEXT_WRITEBACK, "nr_dirty_threshold" },
	{ VMSTAT_TEXT_EVENTS, "pgpgin" }, { VMSTAT_TEXT_EVENTS + PGSCAN_ZONE_RECLAIM_FAILED, "zone_reclaim_failed" },
	{ NR_VMSTAT_TEXT - 1, "swap_ra_hit" },
};

KTEST_TABLE(vmstat, counter_names, name_cases, c)
{
	EXPECT_EQ(strcmp(vmstat_text[c.index], c.name), 0);
}

KTEST(vmstat, numa_stat_switch)
{
	int saved = sysctl_vm_numa_stat;
	sysctl_vm_numa_stat = 1;
	ktest_capture_start();
	EXPECT_EQ(sysctl_vm_numa_stat_handler(1, 2), -EINVAL);
	EXPECT_EQ(sysctl_vm_numa_stat_handler(1, 0), 0);
	EXPECT_EQ(sysctl_vm_numa_stat_handler(1, 0), 0);
	ktest_capture_stop();
	EXPECT_EQ(sysctl_vm_numa_stat, 0);
	EXPECT_EQ(ktest_capture_count("disable numa statistics, and clear numa counters"), 1);
	EXPECT_EQ(atomic_long_read(&vm_numa_stat[NUMA_HIT]), 0);
	EXPECT_EQ(sum_zone_numa_state(first_online_pgdat()->node_id, NUMA_HIT), 0UL);

	// Disabling also clears what a zone's own per-CPU set still holds.
	{
		scoped_stat_zone z(0);
		scoped_online on(z);
		EXPECT_EQ(sysctl_vm_numa_stat_handler(1, 1), 0);
		z.pset()->vm_numa_stat_diff[NUMA_HIT] = 5;
		atomic_long_set(&z.zone->vm_numa_stat[NUMA_MISS], 4);
		atomic_long_add(4, &vm_numa_stat[NUMA_MISS]);
		EXPECT_EQ(sum_zone_numa_state(z.nid, NUMA_HIT), 5UL);
		ktest_capture_start();
		EXPECT_EQ(sysctl_vm_numa_stat_handler(1, 0), 0);
		ktest_capture_stop();
		EXPECT_EQ(sum_zone_numa_state(z.nid, NUMA_HIT), 0UL);
		EXPECT_EQ(sum_zone_numa_state(z.nid, NUMA_MISS), 0UL);
		EXPECT_EQ(atomic_long_read(&vm_numa_stat[NUMA_MISS]), 0);
	}

	ktest_capture_start();
	EXPECT_EQ(sysctl_vm_numa_stat_handler(1, 1), 0);
	EXPECT_EQ(sysctl_vm_numa_stat_handler(0, 0), 0);
	ktest_capture_stop();
	EXPECT_EQ(sysctl_vm_numa_stat, 1);
	EXPECT_EQ(ktest_capture_count("enable numa statistics"), 1);
	sysctl_vm_numa_stat = saved;
}

KTEST(vmstat, stat_refresh_reports_negative_counters)
{
	atomic_long_sub(3, &vm_zone_stat[NR_BOUNCE]);
	atomic_long_sub(3, &vm_zone_stat[NR_ZONE_WRITE_PENDING]);
	long bounce = atomic_long_read(&vm_zone_stat[NR_BOUNCE]);
	ktest_capture_start();
	EXPECT_EQ(vmstat_refresh(0), 0);
	ktest_capture_stop();
	atomic_long_add(3, &vm_zone_stat[NR_BOUNCE]);
	atomic_long_add(3, &vm_zone_stat[NR_ZONE_WRITE_PENDING]);
	if (bounce < 0) {
		char line[64];
		snprintf(line, sizeof(line), "vmstat_refresh: nr_bounce %ld", bounce);
		EXPECT_EQ(ktest_capture_count(line), 1);
	}
	EXPECT_EQ(ktest_capture_count("vmstat_refresh: nr_zone_write_pending -3"), 0);
}
