/*
 * VM statistics: per-CPU differentials folded into the shared counters at
 * a threshold or by a refresh, the thresholds themselves, the readers that
 * sum them, the event counts and the counter names.
 *
 * Zones and nodes that still use the shared boot sets (boot_pageset,
 * boot_nodestats) keep threshold 0 and send NUMA counts straight to the
 * counters: one set serves every zone, so a difference left in it would
 * belong to no zone in particular.
 */
#include "internal.h"

#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/mutex.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <tovek/topology.h>
#include <tovek/vmstat.h>
#include <tovek/workqueue.h>
#include <asm/irqflags.h>
#include <asm/memory.h>

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

extern "C" {
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_numa_stat[NR_VM_NUMA_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
int sysctl_vm_numa_stat = 1;
int sysctl_stat_interval = 100;
DEFINE_MUTEX(vm_numa_stat_lock);
}

/* A NUMA differential folds when it reaches this. */
static constexpr unsigned int NUMA_STAT_FOLD = 65534;

static unsigned int online_cpus(void)
{
	return cpumask_weight(cpu_online_mask);
}

/*
 * CPUs whose per-CPU copy an earlier CPU of the mask already has: until
 * per-CPU areas exist all CPUs share one, which must be counted once.
 */
static bool copy_seen_before(unsigned int cpu, const struct cpumask *mask)
{
	for (unsigned int other = 0; other < cpu; other++)
		if (cpumask_test_cpu(other, mask) && per_cpu_offset(other) == per_cpu_offset(cpu))
			return true;
	return false;
}

#define for_each_online_copy(cpu)    \
	for_each_online_cpu(cpu)         \
		if (copy_seen_before((cpu), cpu_online_mask)) \
			; /* counted already */ \
		else

static bool copy_is_this_cpus(unsigned int cpu)
{
	return per_cpu_offset(cpu) == __my_cpu_offset();
}

static bool zone_on_shared_set(const struct zone *zone)
{
	return zone->pageset == &boot_pageset;
}

static bool node_on_shared_set(const struct pglist_data *pgdat)
{
	return !pgdat->per_cpu_nodestats || pgdat->per_cpu_nodestats == &boot_nodestats;
}

/* ---------------------------------------------------------------- events */

void count_vm_events(enum vm_event_item item, long delta)
{
	unsigned long flags = arch_local_irq_save();
	__count_vm_events(item, delta);
	arch_local_irq_restore(flags);
}

unsigned long sum_vm_event(enum vm_event_item item)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (!copy_seen_before(cpu, cpu_possible_mask))
			sum += per_cpu(vm_event_states, cpu).event[item];
	return sum;
}

extern "C" void all_vm_events(unsigned long ret[NR_VM_EVENT_ITEMS])
{
	// A CPU going meanwhile would fold its events into another one's twice or not at all.
	cpus_read_lock();
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(ret[0]));
	unsigned int cpu;
	for_each_online_copy(cpu) {
		const struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += s->event[i];
	}
	cpus_read_unlock();
}

extern "C" void vm_events_fold_cpu(int cpu)
{
	unsigned int c = static_cast<unsigned int>(cpu);
	// Adding a shared copy to itself and zeroing it would lose every count.
	if (copy_is_this_cpus(c))
		return;
	struct vm_event_state *dead = &per_cpu(vm_event_states, c);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		if (dead->event[i]) {
			count_vm_events(static_cast<enum vm_event_item>(i), static_cast<long>(dead->event[i]));
			dead->event[i] = 0;
		}
	}
}

/* ---------------------------------------------------------------- readers */

extern "C" unsigned long zone_page_state_snapshot(const struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	unsigned int cpu;
	for_each_online_copy(cpu)
		x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
	return vmstat_nonnegative(x);
}

extern "C" unsigned long zone_numa_state(const struct zone *zone, enum numa_stat_item item)
{
	unsigned long x = static_cast<unsigned long>(atomic_long_read(&zone->vm_numa_stat[item]));
	unsigned int cpu;
	for_each_online_copy(cpu)
		x += per_cpu_ptr(zone->pageset, cpu)->vm_numa_stat_diff[item];
	return x;
}

extern "C" unsigned long sum_zone_node_page_state(int node, enum zone_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long sum = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		sum += zone_page_state(&zones[i], item);
	return sum;
}

extern "C" unsigned long sum_zone_numa_state(int node, enum numa_stat_item item)
{
	struct zone *zones = NODE_DATA(node)->node_zones;
	unsigned long sum = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		sum += zone_numa_state(&zones[i], item);
	return sum;
}

/* ---------------------------------------------------------------- updates */

/*
 * How an update leaves a differential that crossed the threshold: at 0,
 * or half the threshold on the far side so that a run of increments (or
 * decrements) folds less often.
 */
enum overstep { OVERSTEP_NONE = 0, OVERSTEP_UP = 1, OVERSTEP_DOWN = -1 };

/* Applies the update to n; returns the amount to fold and leaves n as stored. */
static long stat_step(long *n, long t, enum overstep os, bool both_ways)
{
	bool cross = os == OVERSTEP_UP ? *n > t : os == OVERSTEP_DOWN ? *n < -t : false;
	if (os == OVERSTEP_NONE || both_ways)
		cross = *n > t || *n < -t;
	if (!cross)
		return 0;
	long half = t / 2;
	long folded = *n;
	// A safe step folds with its own overstep even on the other side.
	if (os == OVERSTEP_UP) {
		folded += half;
		*n = -half;
	} else if (os == OVERSTEP_DOWN) {
		folded -= half;
		*n = half;
	} else {
		*n = 0;
	}
	return folded;
}

/* The plain form: interrupts are off, nothing else updates this byte. */
static long stat_update_plain(s8 *diff, s8 threshold, long delta, enum overstep os)
{
	long n = *diff + delta;
	long folded = stat_step(&n, threshold, os, false);
	*diff = static_cast<s8>(n);
	return folded;
}

/* The safe form: an interrupt updating the same byte retries this step. */
static long stat_update_safe(s8 *diff, const s8 *threshold, long delta, enum overstep os)
{
	s8 old = READ_ONCE(*diff);
	for (;;) {
		long n = old + delta;
		long folded = stat_step(&n, READ_ONCE(*threshold), os, true);
		s8 found = cmpxchg(diff, old, static_cast<s8>(n));
		if (found == old)
			return folded;
		old = found;
	}
}

static void zone_fold(struct zone *zone, enum zone_stat_item item, long x)
{
	if (x) {
		atomic_long_add(x, &zone->vm_stat[item]);
		atomic_long_add(x, &vm_zone_stat[item]);
	}
}

static void node_fold(struct pglist_data *pgdat, enum node_stat_item item, long x)
{
	if (x) {
		atomic_long_add(x, &pgdat->vm_stat[item]);
		atomic_long_add(x, &vm_node_stat[item]);
	}
}

static void zone_update_plain(struct zone *zone, enum zone_stat_item item, long delta, enum overstep os)
{
	struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
	zone_fold(zone, item, stat_update_plain(&p->vm_stat_diff[item], p->stat_threshold, delta, os));
}

static void zone_update_safe(struct zone *zone, enum zone_stat_item item, long delta, enum overstep os)
{
	struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
	zone_fold(zone, item, stat_update_safe(&p->vm_stat_diff[item], &p->stat_threshold, delta, os));
}

static bool is_slab_item(enum node_stat_item item)
{
	return item == NR_SLAB_RECLAIMABLE_B || item == NR_SLAB_UNRECLAIMABLE_B;
}

static void node_update_plain(struct pglist_data *pgdat, enum node_stat_item item, long delta,
			      enum overstep os)
{
	struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
	node_fold(pgdat, item, stat_update_plain(&p->vm_node_stat_diff[item], p->stat_threshold, delta, os));
}

static void node_update_safe(struct pglist_data *pgdat, enum node_stat_item item, long delta,
			     enum overstep os)
{
	struct per_cpu_nodestat *p = this_cpu_ptr(pgdat->per_cpu_nodestats);
	node_fold(pgdat, item, stat_update_safe(&p->vm_node_stat_diff[item], &p->stat_threshold, delta, os));
}

/* The slab items are counted in bytes by their callers and kept in pages. */
static long node_delta(enum node_stat_item item, long delta)
{
	return is_slab_item(item) ? delta >> PAGE_SHIFT : delta;
}

extern "C" {

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	zone_update_plain(zone, item, delta, OVERSTEP_NONE);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	zone_update_plain(zone, item, 1, OVERSTEP_UP);
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	zone_update_plain(zone, item, -1, OVERSTEP_DOWN);
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}

void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	zone_update_safe(zone, item, delta, OVERSTEP_NONE);
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_update_safe(page_zone(page), item, 1, OVERSTEP_UP);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	zone_update_safe(page_zone(page), item, -1, OVERSTEP_DOWN);
}

void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	node_update_plain(pgdat, item, node_delta(item, delta), OVERSTEP_NONE);
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_update_plain(pgdat, item, 1, OVERSTEP_UP);
}

void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_update_plain(pgdat, item, -1, OVERSTEP_DOWN);
}

void __inc_node_page_state(struct page *page, enum node_stat_item item)
{
	__inc_node_state(page_pgdat(page), item);
}

void __dec_node_page_state(struct page *page, enum node_stat_item item)
{
	__dec_node_state(page_pgdat(page), item);
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	node_update_safe(pgdat, item, node_delta(item, delta), OVERSTEP_NONE);
}

void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	node_update_safe(pgdat, item, 1, OVERSTEP_UP);
}

void inc_node_page_state(struct page *page, enum node_stat_item item)
{
	inc_node_state(page_pgdat(page), item);
}

void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	node_update_safe(page_pgdat(page), item, -1, OVERSTEP_DOWN);
}

void __inc_numa_state(struct zone *zone, enum numa_stat_item item)
{
	if (zone_on_shared_set(zone)) {
		atomic_long_inc(&zone->vm_numa_stat[item]);
		atomic_long_inc(&vm_numa_stat[item]);
		return;
	}
	u16 *diff = &this_cpu_ptr(zone->pageset)->vm_numa_stat_diff[item];
	unsigned int v = *diff + 1U;
	if (v >= NUMA_STAT_FOLD) {
		atomic_long_add(static_cast<long>(v), &zone->vm_numa_stat[item]);
		atomic_long_add(static_cast<long>(v), &vm_numa_stat[item]);
		v = 0;
	}
	*diff = static_cast<u16>(v);
}

/* ---------------------------------------------------------------- thresholds */

int normal_stat_threshold(unsigned long managed_pages, unsigned int cpus)
{
	// Grows with the log of both: more CPUs and more memory tolerate more drift.
	unsigned long mem = managed_pages >> (27 - PAGE_SHIFT);
	unsigned int t = 2 * fls64(cpus) * (1 + fls64(mem));
	return static_cast<int>(min(t, static_cast<unsigned int>(MAX_STAT_THRESHOLD)));
}

int pressure_stat_threshold(unsigned long wmark_distance, unsigned int cpus)
{
	// Keeps the drift of all CPUs together below the min-to-low gap.
	unsigned int t = cpus ? static_cast<unsigned int>(wmark_distance) / cpus : 0;
	t = max(t, 1U);
	return static_cast<int>(min(t, static_cast<unsigned int>(MAX_STAT_THRESHOLD)));
}

int calculate_normal_threshold(struct zone *zone)
{
	return normal_stat_threshold(zone_managed_pages(zone), online_cpus());
}

int calculate_pressure_threshold(struct zone *zone)
{
	return pressure_stat_threshold(low_wmark_pages(zone) - min_wmark_pages(zone), online_cpus());
}

static void set_zone_threshold(struct zone *zone, int t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		per_cpu_ptr(zone->pageset, cpu)->stat_threshold = static_cast<s8>(t);
}

void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat;
	struct zone *zone;
	unsigned int cpu;

	for_each_online_pgdat(pgdat) {
		if (!pgdat->per_cpu_nodestats)
			continue;
		for_each_online_cpu(cpu)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = 0;
	}

	for_each_populated_zone(zone) {
		int t = zone_on_shared_set(zone) ? 0 : calculate_normal_threshold(zone);
		set_zone_threshold(zone, t);
		pgdat = zone->zone_pgdat;
		if (!node_on_shared_set(pgdat)) {
			for_each_online_cpu(cpu) {
				struct per_cpu_nodestat *ns = per_cpu_ptr(pgdat->per_cpu_nodestats, cpu);
				ns->stat_threshold = max(ns->stat_threshold, static_cast<s8>(t));
			}
		}
		// Drift that can hide the gap to min makes watermark checks count exactly.
		unsigned long max_drift = online_cpus() * static_cast<unsigned long>(t);
		if (max_drift > low_wmark_pages(zone) - min_wmark_pages(zone))
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_threshold)(struct zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!zone->percpu_drift_mark)
			continue;
		set_zone_threshold(zone, zone_on_shared_set(zone) ? 0 : calculate_threshold(zone));
	}
}

/* ---------------------------------------------------------------- folding */

struct stat_sums {
	int zone[NR_VM_ZONE_STAT_ITEMS];
	int numa[NR_VM_NUMA_STAT_ITEMS];
	int node[NR_VM_NODE_STAT_ITEMS];
};

/* Adds what a fold collected to the global counters; returns how many changed. */
static int fold_diff(const struct stat_sums *s)
{
	int changes = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (s->zone[i]) {
			atomic_long_add(s->zone[i], &vm_zone_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		if (s->numa[i]) {
			atomic_long_add(s->numa[i], &vm_numa_stat[i]);
			changes++;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (s->node[i]) {
			atomic_long_add(s->node[i], &vm_node_stat[i]);
			changes++;
		}
	return changes;
}

/*
 * Returns true when some difference was folded into the zone. Each one is
 * exchanged with 0, so an interrupt's update on this CPU is never lost; a
 * dead CPU's would need no more than plain accesses.
 */
static bool fold_zone_diffs(struct zone *zone, struct per_cpu_pageset *p, struct stat_sums *s)
{
	bool any = false;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		int v = xchg(&p->vm_stat_diff[i], static_cast<s8>(0));
		if (v) {
			atomic_long_add(v, &zone->vm_stat[i]);
			s->zone[i] += v;
			any = true;
		}
	}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++) {
		int v = xchg(&p->vm_numa_stat_diff[i], static_cast<u16>(0));
		if (v) {
			atomic_long_add(v, &zone->vm_numa_stat[i]);
			s->numa[i] += v;
			any = true;
		}
	}
	return any;
}

static void fold_node_diffs(struct pglist_data *pgdat, struct per_cpu_nodestat *p, struct stat_sums *s)
{
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		int v = xchg(&p->vm_node_stat_diff[i], static_cast<s8>(0));
		if (v) {
			atomic_long_add(v, &pgdat->vm_stat[i]);
			s->node[i] += v;
		}
	}
}

/*
 * Returns a remote zone's per-CPU pages after three refreshes without
 * counter activity in it; true when it drained.
 */
static bool expire_remote_pages(struct zone *zone, struct per_cpu_pageset *p)
{
	_cond_resched();
	if (!p->expire || !p->pcp.count)
		return false;
	if (zone_to_nid(zone) == numa_node_id()) {
		p->expire = 0;
		return false;
	}
	if (--p->expire)
		return false;
	if (!p->pcp.count)
		return false;
	drain_zone_pages(zone, &p->pcp);
	return true;
}

int refresh_cpu_vm_stats(bool do_pagesets)
{
	struct stat_sums s = {};
	int changes = 0;
	struct zone *zone;
	struct pglist_data *pgdat;

	for_each_populated_zone(zone) {
		struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
		if (fold_zone_diffs(zone, p, &s))
			p->expire = 3;
		if (do_pagesets && expire_remote_pages(zone, p))
			changes++;
	}
	for_each_online_pgdat(pgdat)
		if (pgdat->per_cpu_nodestats)
			fold_node_diffs(pgdat, this_cpu_ptr(pgdat->per_cpu_nodestats), &s);
	return changes + fold_diff(&s);
}

void cpu_vm_stats_fold(int cpu)
{
	unsigned int c = static_cast<unsigned int>(cpu);
	// A copy this CPU shares holds this CPU's own differences.
	if (copy_is_this_cpus(c))
		return;
	struct stat_sums s = {};
	struct zone *zone;
	struct pglist_data *pgdat;
	for_each_populated_zone(zone)
		fold_zone_diffs(zone, per_cpu_ptr(zone->pageset, c), &s);
	for_each_online_pgdat(pgdat)
		if (pgdat->per_cpu_nodestats)
			fold_node_diffs(pgdat, per_cpu_ptr(pgdat->per_cpu_nodestats, c), &s);
	fold_diff(&s);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	struct stat_sums s = {};
	fold_zone_diffs(zone, pset, &s);
	fold_diff(&s);
}

/* ---------------------------------------------------------------- periodic work */

} // extern "C"

/* True when the CPU holds an unfolded difference for some populated zone or its node. */
static bool need_update(unsigned int cpu)
{
	struct zone *zone;
	pg_data_t *last_pgdat = nullptr;
	for_each_populated_zone(zone) {
		const struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
		for (s8 d : p->vm_stat_diff)
			if (d)
				return true;
		for (u16 d : p->vm_numa_stat_diff)
			if (d)
				return true;
		if (last_pgdat == zone->zone_pgdat || !zone->zone_pgdat->per_cpu_nodestats)
			continue;
		last_pgdat = zone->zone_pgdat;
		for (s8 d : per_cpu_ptr(last_pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff)
			if (d)
				return true;
	}
	return false;
}

/* Each CPU's periodic fold, armed while the CPU keeps producing differentials. */
DEFINE_PER_CPU(struct delayed_work, vmstat_work);
struct workqueue_struct *mm_percpu_wq;
/* Re-arms the folds of CPUs that went quiet but have something to fold. */
static struct delayed_work shepherd;

static bool vmstat_work_pending(unsigned int cpu)
{
	return delayed_work_pending(per_cpu_ptr(&vmstat_work, cpu));
}

extern "C" {

void quiet_vmstat(void)
{
	if (system_state != SYSTEM_RUNNING)
		return;
	unsigned int cpu = smp_processor_id();
	if (!vmstat_work_pending(cpu) || !need_update(cpu))
		return;
	refresh_cpu_vm_stats(false);
}

void vmstat_update(struct work_struct *work)
{
	(void)work;
	// A CPU whose counters stayed quiet is not woken again.
	if (refresh_cpu_vm_stats(true)) {
		unsigned int cpu = smp_processor_id();
		queue_delayed_work_on(static_cast<int>(cpu), mm_percpu_wq, per_cpu_ptr(&vmstat_work, cpu),
				      round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
	}
}

void vmstat_shepherd(struct work_struct *work)
{
	(void)work;
	// A CPU that goes away must not get its work queued after its
	// down-preparation cancelled it.
	cpus_read_lock();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct delayed_work *dw = per_cpu_ptr(&vmstat_work, cpu);
		if (!delayed_work_pending(dw) && need_update(cpu))
			queue_delayed_work_on(static_cast<int>(cpu), mm_percpu_wq, dw, 0);
	}
	cpus_read_unlock();
	schedule_delayed_work(&shepherd, round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

void refresh_vm_stats(struct work_struct *work)
{
	(void)work;
	refresh_cpu_vm_stats(true);
}

/* ---------------------------------------------------------------- CPU hot-plug and start-up */

static bool node_has_online_cpu(int node)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu_to_node(static_cast<int>(cpu)) == node)
			return true;
	return false;
}

int vmstat_cpu_online(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	node_set_state(cpu_to_node(static_cast<int>(cpu)), N_CPU);
	return 0;
}

int vmstat_cpu_down_prep(unsigned int cpu)
{
	cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
	return 0;
}

int vmstat_cpu_dead(unsigned int cpu)
{
	refresh_zone_stat_thresholds();
	int node = cpu_to_node(static_cast<int>(cpu));
	if (!node_has_online_cpu(node))
		node_clear_state(node, N_CPU);
	return 0;
}

void init_mm_internals(void)
{
	mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
	if (cpuhp_setup_state_nocalls(CPUHP_MM_VMSTAT_DEAD, "mm/vmstat:dead", nullptr, vmstat_cpu_dead) < 0)
		pr_err("vmstat: failed to register 'dead' hotplug state\n");
	if (cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/vmstat:online", vmstat_cpu_online,
				      vmstat_cpu_down_prep) < 0)
		pr_err("vmstat: failed to register 'online' hotplug state\n");
	// PENDING(procfs): the /proc files (proc file system).
	unsigned int cpu;
	cpus_read_lock();
	for_each_online_cpu(cpu) {
		int node = cpu_to_node(static_cast<int>(cpu));
		if (node_state(node, N_ONLINE))
			node_set_state(node, N_CPU);
	}
	cpus_read_unlock();
	for_each_possible_cpu(cpu)
		INIT_DEFERRABLE_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
	INIT_DEFERRABLE_WORK(&shepherd, vmstat_shepherd);
	schedule_delayed_work(&shepherd, round_jiffies_relative(static_cast<unsigned long>(sysctl_stat_interval)));
}

/* ---------------------------------------------------------------- sysctls */

int vmstat_refresh(int write)
{
	(void)write;
	int err = schedule_on_each_cpu(refresh_vm_stats);
	if (err)
		return err;

	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		long v = atomic_long_read(&vm_zone_stat[i]);
		// These two go negative for short periods by design.
		if (v < 0 && i != NR_ZONE_WRITE_PENDING && i != NR_FREE_CMA_PAGES)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], v);
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		long v = atomic_long_read(&vm_node_stat[i]);
		if (v < 0 && i != NR_WRITEBACK)
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[VMSTAT_TEXT_NODE + i], v);
	}
	return 0;
}

} // extern "C"

static void invalidate_numa_statistics(void)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
			atomic_long_set(&zone->vm_numa_stat[i], 0);
		unsigned int cpu;
		for_each_online_cpu(cpu)
			memset(per_cpu_ptr(zone->pageset, cpu)->vm_numa_stat_diff, 0,
			       sizeof(zone->pageset->vm_numa_stat_diff));
	}
	for (int i = 0; i < NR_VM_NUMA_STAT_ITEMS; i++)
		atomic_long_set(&vm_numa_stat[i], 0);
}

extern "C" int sysctl_vm_numa_stat_handler(int write, int value)
{
	mutex_lock(&vm_numa_stat_lock);
	int rc = 0;
	if (write && (value < 0 || value > 1)) {
		rc = -EINVAL;
	} else if (write && value != sysctl_vm_numa_stat) {
		// No static key: the page allocator reads sysctl_vm_numa_stat
		// itself, so it follows every write of the switch.
		sysctl_vm_numa_stat = value;
		if (value) {
			pr_info("enable numa statistics\n");
		} else {
			invalidate_numa_statistics();
			pr_info("disable numa statistics, and clear numa counters\n");
		}
	}
	mutex_unlock(&vm_numa_stat_lock);
	return rc;
}

/* ---------------------------------------------------------------- names */

extern "C" const char *const vmstat_text[NR_VMSTAT_TEXT] = {
	"nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
	"nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_bounce",
	"nr_zspages", "nr_free_cma",

	"numa_hit", "numa_miss", "numa_foreign", "numa_interleave", "numa_local", "numa_other",

	"nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
	"nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file",
	"workingset_nodes", "workingset_refault_anon", "workingset_refault_file",
	"workingset_activate_anon", "workingset_activate_file", "workingset_restore_anon",
	"workingset_restore_file", "workingset_nodereclaim", "nr_anon_pages", "nr_mapped",
	"nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp", "nr_shmem",
	"nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
	"nr_anon_transparent_hugepages", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_dirtied",
	"nr_written", "nr_throttled_written", "nr_kernel_misc_reclaimable", "nr_foll_pin_acquired",
	"nr_foll_pin_released", "nr_kernel_stack", "nr_page_table_pages", "nr_swapcached",

	"nr_dirty_threshold", "nr_dirty_background_threshold",

	"pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma32", "pgalloc_normal", "pgalloc_movable",
	"allocstall_dma32", "allocstall_normal", "allocstall_movable", "pgskip_dma32", "pgskip_normal",
	"pgskip_movable", "pgfree", "pgactivate", "pgdeactivate", "pglazyfree", "pgfault", "pgmajfault",
	"pglazyfreed", "pgrefill", "pgsteal_kswapd", "pgsteal_direct", "pgscan_kswapd", "pgscan_direct",
	"pgscan_direct_throttle", "pgscan_anon", "pgscan_file", "pgsteal_anon", "pgsteal_file",
	"zone_reclaim_failed", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "pgrotated",
	"drop_pagecache", "drop_slab", "oom_kill", "numa_pte_updates", "numa_huge_pte_updates",
	"numa_hint_faults", "numa_hint_faults_local", "numa_pages_migrated", "pgmigrate_success",
	"pgmigrate_fail", "compact_migrate_scanned", "compact_free_scanned", "compact_isolated",
	"compact_stall", "compact_fail", "compact_success", "compact_daemon_wake",
	"compact_daemon_migrate_scanned", "compact_daemon_free_scanned", "htlb_buddy_alloc_success",
	"htlb_buddy_alloc_fail", "unevictable_pgs_culled", "unevictable_pgs_scanned",
	"unevictable_pgs_rescued", "unevictable_pgs_mlocked", "unevictable_pgs_munlocked",
	"unevictable_pgs_cleared", "unevictable_pgs_stranded", "thp_fault_alloc", "thp_fault_fallback",
	"thp_fault_fallback_charge", "thp_collapse_alloc", "thp_collapse_alloc_failed", "thp_file_alloc",
	"thp_file_fallback", "thp_file_fallback_charge", "thp_file_mapped", "thp_split_page",
	"thp_split_page_failed", "thp_deferred_split_page", "thp_split_pmd", "thp_zero_page_alloc",
	"thp_zero_page_alloc_failed", "thp_swpout", "thp_swpout_fallback", "balloon_inflate",
	"balloon_deflate", "balloon_migrate", "swap_ra", "swap_ra_hit",
};
static_assert(NR_VMSTAT_TEXT == 147);
