/*
 * The per-CPU lists of order-0 pages: their limits, returning their pages
 * to the buddy lists in bulk, and draining them on request or when a CPU
 * goes away.
 */
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/mutex.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <tovek/workqueue.h>
#include <asm/irqflags.h>

/* The smallest non-zero fraction: larger shares of a zone would sit idle on the lists. */
static constexpr int MIN_PERCPU_PAGELIST_FRACTION = 8;

/* Every zone starts on these: high 0 sends each free straight back. */
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);
DEFINE_PER_CPU(struct per_cpu_nodestat, boot_nodestats);

/* Serialises every change of the lists' high and batch limits. */
extern "C" {
DEFINE_MUTEX(pcp_batch_high_lock);
}

extern "C" {
int percpu_pagelist_fraction;
}

static unsigned long rounddown_pow_of_two(unsigned long n)
{
	return 1UL << (63 - __builtin_clzl(n));
}

/*
 * One list, shared by every zone, must never hold pages: the bulk return
 * would merge them into the wrong zone. Zones on it keep high 0.
 */
static bool zone_on_boot_pageset(const struct zone *zone)
{
	return zone->pageset == &boot_pageset;
}

extern "C" {

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
	int migratetype = 0;
	int batch_free = 0;
	int prefetch_nr = READ_ONCE(pcp->batch);
	LIST_HEAD(head);

	count = min(count, pcp->count);
	if (WARN_ON_ONCE(count < 0))
		return;

	// Collect without the zone lock so that the lock covers only merging.
	while (count) {
		struct list_head *list;
		// Round-robin over the lists, so that no type is drained alone.
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &pcp->lists[migratetype];
		} while (list_empty(list));

		// Only one list has pages: take everything from it.
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = count;

		do {
			// The tail is the coldest page.
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			pcp->count--;
			if (unlikely(free_page_is_bad(page)))
				continue;
			list_add_tail(&page->lru, &head);
			if (prefetch_nr > 0) {
				prefetch_nr--;
				__builtin_prefetch(pfn_to_page(page_to_pfn(page) ^ 1));
			}
		} while (--count && --batch_free && !list_empty(list));
	}

	spin_lock(&zone->lock);
	bool isolated_pageblocks = zone->nr_isolate_pageblock != 0;
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &head, lru) {
		int mt = get_pcppage_migratetype(page);
		// The pageblock may have been isolated while the page sat on the list.
		if (unlikely(isolated_pageblocks))
			mt = get_pageblock_migratetype(page);
		__free_one_page(page, page_to_pfn(page), zone, 0, mt, FPI_NONE);
		// PENDING(trace): the mm_page_pcpu_drain trace event (tracing).
	}
	spin_unlock(&zone->lock);
}

int zone_batchsize(struct zone *zone)
{
	// About a thousandth of the zone, but no more than 1 MB.
	unsigned long batch = zone_managed_pages(zone) / 1024;
	if (batch * PAGE_SIZE > 1024 * 1024)
		batch = (1024 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	// One less than a power of two, so that batches do not keep hitting
	// the same cache colours.
	return static_cast<int>(rounddown_pow_of_two(batch + batch / 2) - 1);
}

/* Writes batch, then high, of the zone's lists on every possible CPU. */
extern "C" void __zone_set_pageset_high_and_batch(struct zone *zone, unsigned long high, unsigned long batch)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
		// Readers take no lock: batch first, so a high they see is never
		// paired with a batch larger than the new one.
		WRITE_ONCE(pcp->batch, static_cast<int>(batch));
		WRITE_ONCE(pcp->high, static_cast<int>(high));
	}
}

void zone_set_pageset_high_and_batch(struct zone *zone)
{
	unsigned long new_high, new_batch;

	if (zone_on_boot_pageset(zone))
		return;

	if (percpu_pagelist_fraction) {
		new_high = zone_managed_pages(zone) / static_cast<unsigned long>(percpu_pagelist_fraction);
		new_batch = max(1UL, new_high / 4);
		if (new_high / 4 > 128)
			new_batch = 128;
	} else {
		unsigned long batch = static_cast<unsigned long>(zone_batchsize(zone));
		new_high = 6 * batch;
		new_batch = max(1UL, batch);
	}

	if (zone->pageset_high == static_cast<int>(new_high) && zone->pageset_batch == static_cast<int>(new_batch))
		return;
	zone->pageset_high = static_cast<int>(new_high);
	zone->pageset_batch = static_cast<int>(new_batch);
	__zone_set_pageset_high_and_batch(zone, new_high, new_batch);
}

void pageset_init(struct per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	struct per_cpu_pages *pcp = &p->pcp;
	for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
		INIT_LIST_HEAD(&pcp->lists[mt]);
	pcp->batch = 1;
}

void zone_pcp_init(struct zone *zone)
{
	zone->pageset = &boot_pageset;
	zone->pageset_high = 0;
	zone->pageset_batch = 1;
	if (populated_zone(zone))
		pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
			 static_cast<unsigned int>(zone_batchsize(zone)));
}

extern "C" void setup_zone_pageset(struct zone *zone)
{
	auto *sets = alloc_percpu(struct per_cpu_pageset);
	// Without lists of its own the zone stays on the boot lists, where
	// every free goes straight back to the buddy lists: slower, not wrong.
	if (!sets)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		pageset_init(per_cpu_ptr(sets, cpu));
	zone->pageset = sets;
	zone_set_pageset_high_and_batch(zone);
}

void setup_per_cpu_pageset(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
	// Nodes keep boot_nodestats (exact counters, threshold 0): their own
	// per_cpu_nodestats from __alloc_percpu are not allocated.
}

void zone_pcp_update(struct zone *zone)
{
	mutex_lock(&pcp_batch_high_lock);
	zone_set_pageset_high_and_batch(zone);
	mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_reset(struct zone *zone)
{
	struct per_cpu_pageset *sets = nullptr;
	unsigned long flags = arch_local_irq_save();
	if (!zone_on_boot_pageset(zone)) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
		sets = zone->pageset;
		zone->pageset = &boot_pageset;
	}
	arch_local_irq_restore(flags);
	if (sets)
		free_percpu(sets);
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	unsigned long flags = arch_local_irq_save();
	struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
	if (pcp->count)
		free_pcppages_bulk(zone, pcp->count, pcp);
	arch_local_irq_restore(flags);
}

extern "C" void drain_pages(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
	unsigned int cpu = smp_processor_id();
	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp)
{
	unsigned long flags = arch_local_irq_save();
	int to_drain = min(pcp->count, READ_ONCE(pcp->batch));
	if (to_drain > 0)
		free_pcppages_bulk(zone, to_drain, pcp);
	arch_local_irq_restore(flags);
}

void drain_local_pages_wq(struct work_struct *work)
{
	// Runs on the CPU whose lists it drains: every zone of it.
	(void)work;
	drain_local_pages(nullptr);
}

/* Serialises drain-alls: the mask and the work items below are shared. */
static DEFINE_MUTEX(pcpu_drain_mutex);
static struct cpumask cpus_with_pcps __guarded_by(pcpu_drain_mutex);
DEFINE_PER_CPU(struct work_struct, pcpu_drain)

static bool cpu_has_pcp_pages(unsigned int cpu, struct zone *zone)
{
	if (zone)
		return per_cpu_ptr(zone->pageset, cpu)->pcp.count != 0;
	struct zone *z;
	for_each_populated_zone(z) {
		if (per_cpu_ptr(z->pageset, cpu)->pcp.count)
			return true;
	}
	return false;
}

extern "C" void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	// Remote lists are drained by work items on their own CPUs.
	if (WARN_ON_ONCE(!mm_percpu_wq))
		return;
	if (!mutex_trylock(&pcpu_drain_mutex)) {
		// A drain of everything is already running: it covers this one.
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (force_all_cpus || cpu_has_pcp_pages(cpu, zone))
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}
	for_each_cpu(cpu, &cpus_with_pcps) {
		struct work_struct *work = per_cpu_ptr(&pcpu_drain, cpu);
		INIT_WORK(work, drain_local_pages_wq);
		queue_work_on(static_cast<int>(cpu), mm_percpu_wq, work);
	}
	for_each_cpu(cpu, &cpus_with_pcps)
		flush_work(per_cpu_ptr(&pcpu_drain, cpu));
	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(struct zone *zone)
{
	__drain_all_pages(zone, false);
}

void zone_pcp_disable(struct zone *zone) __acquires(pcp_batch_high_lock)
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone) __releases(pcp_batch_high_lock)
{
	__zone_set_pageset_high_and_batch(zone, static_cast<unsigned long>(zone->pageset_high),
					  static_cast<unsigned long>(zone->pageset_batch));
	mutex_unlock(&pcp_batch_high_lock);
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	// PENDING(reclaim): lru_add_drain_cpu (page cache LRU add-caches).
	drain_pages(cpu);
	// Its event counts move to this CPU; its differences go to the counters.
	vm_events_fold_cpu(static_cast<int>(cpu));
	cpu_vm_stats_fold(static_cast<int>(cpu));
	return 0;
}

/*
 * The "percpu_pagelist_fraction" sysctl's effect: 0 or at least 8; a
 * change recomputes every populated zone's limits.
 */
int set_percpu_pagelist_fraction(int fraction)
{
	// PENDING(sysctl): the sysctl entry and its proc_dointvec_minmax parsing
	// (sysctl tables); this is what a write does once parsed.
	int ret = 0;

	mutex_lock(&pcp_batch_high_lock);
	int old = percpu_pagelist_fraction;
	if (fraction < 0 || (fraction > 0 && fraction < MIN_PERCPU_PAGELIST_FRACTION)) {
		ret = -EINVAL;
	} else if (fraction != old) {
		percpu_pagelist_fraction = fraction;
		struct zone *zone;
		for_each_populated_zone(zone)
			zone_set_pageset_high_and_batch(zone);
	}
	mutex_unlock(&pcp_batch_high_lock);
	return ret;
}

}
