/*
 * Giving pages back to the buddy allocator: the checks and preparation
 * every freed block goes through, merging with free buddies, order-0
 * frees through the per-CPU lists, bad-page reports, and the hand-over
 * of boot and reserved memory.
 */
#include "internal.h"

#include <tovek/bug.h>
#include <tovek/jiffies.h>
#include <tovek/kernel.h>
#include <tovek/module.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/string.h>
#include <asm/irqflags.h>
#include <asm/page.h>

/* Interrupts go back on this often while a list of pages is freed. */
static constexpr unsigned int FREE_LIST_IRQ_BATCH = 32;

/* Reports in one burst before the rest of the minute is counted only. */
static constexpr unsigned long BAD_PAGE_BURST = 60;

/*
 * Everything a block needs before it may join the free lists. Order-0
 * pages headed for a per-CPU list leave most of the check of the first
 * page to the bulk return, but not its flags: those are cleared here.
 */
static bool free_pages_prepare(struct page *page, unsigned int order, bool check_free)
{
	int bad = 0;

	// PENDING(trace): the mm_page_free trace event (tracing).

	if (unlikely(PageHWPoison(page)) && !order) {
		// PENDING(memcg): uncharge kernel memory.
		// PENDING(mm-debug): reset the owner record (page owner tracking, off).
		return false;
	}

	if (unlikely(order)) {
		bool compound = PageCompound(page);
		if (compound)
			__ClearPageDoubleMap(page + 1);
		for (unsigned long i = 1; i < (1UL << order); i++) {
			struct page *tail = page + i;
			if (compound) {
				tail->mapping = nullptr;
				clear_compound_head(tail);
			}
			if (unlikely(free_page_is_bad(tail))) {
				bad++;
				continue;
			}
			tail->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if (page_mapping_flags(page))
		page->mapping = nullptr;
	// PENDING(memcg): uncharge kernel memory (memory cgroups); accounting is never
	// active, so a page still bound to a cgroup fails the free check.
	if (check_free)
		bad += free_page_is_bad(page);
	else if (unlikely(page->flags & PAGE_FLAGS_CHECK_AT_FREE))
		// The bulk return would find these flags already cleared: a page
		// still locked, reserved or under writeback must be caught now.
		bad += free_page_is_bad(page);
	if (bad)
		return false;

	page_cpupid_reset_last(page);
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	// PENDING(mm-debug): reset the owner record (page owner tracking, off).
	if (want_init_on_free())
		kernel_init_free_pages(page, 1 << order);
	// PENDING(mm-debug): page poisoning (off: there is nothing to poison with).
	return true;
}

/* Whether buddy is the free head of an order-order block in page's zone and node. */
static bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order)
{
	if (!PageBuddy(buddy) || buddy_order(buddy) != order)
		return false;
	return ((page->flags ^ buddy->flags) >> ZONES_PGSHIFT) == 0;
}

/*
 * A block that could not merge goes to the tail of its list when its
 * buddy one order up is already free: the partner may soon come back, and
 * keeping this block unallocated until then lets the two merge.
 */
static bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, const struct page *page,
			       unsigned int order)
{
	if (order > MAX_ORDER - 3)
		return false;
	if (!pfn_valid(buddy_pfn))
		return false;
	unsigned long combined_pfn = buddy_pfn & pfn;
	unsigned long higher_buddy_pfn = __find_buddy_pfn(combined_pfn, order + 1);
	if (!pfn_valid(higher_buddy_pfn))
		return false;
	return page_is_buddy(page, pfn_to_page(higher_buddy_pfn), order + 1);
}

extern "C" bool free_pcp_prepare(struct page *page)
{
	return free_pages_prepare(page, 0, false);
}

extern "C" void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
			  int migratetype, fpi_t fpi_flags)
{
	// Interrupts are off in every caller.
	spin_lock(&zone->lock);
	if (unlikely(zone->nr_isolate_pageblock || is_migrate_isolate(migratetype)))
		migratetype = get_pfnblock_migratetype(page, pfn);
	__free_one_page(page, pfn, zone, order, migratetype, fpi_flags);
	spin_unlock(&zone->lock);
}

extern "C" void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);

	if (!free_pages_prepare(page, order, true))
		return;

	int migratetype = get_pfnblock_migratetype(page, pfn);
	unsigned long flags = arch_local_irq_save();
	__count_vm_events(PGFREE, 1L << order);
	free_one_page(page_zone(page), page, pfn, order, migratetype, fpi_flags);
	arch_local_irq_restore(flags);
}

static void free_the_page(struct page *page, unsigned int order)
{
	if (order == 0)
		free_unref_page(page);
	else
		__free_pages_ok(page, order, FPI_NONE);
}

static bool free_unref_page_prepare(struct page *page, unsigned long pfn)
{
	if (!free_pcp_prepare(page))
		return false;
	// The type decides the list now and the free list on the way back.
	set_pcppage_migratetype(page, get_pfnblock_migratetype(page, pfn));
	return true;
}

/* Interrupts off. */
static void free_unref_page_commit(struct page *page, unsigned long pfn)
{
	struct zone *zone = page_zone(page);
	int migratetype = get_pcppage_migratetype(page);

	__count_vm_event(PGFREE);
	if (migratetype >= MIGRATE_PCPTYPES) {
		// An isolated pageblock must not hand its pages out again.
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, 0, migratetype, FPI_NONE);
			return;
		}
		// index still says high-atomic, so the page finds its list on return.
		migratetype = MIGRATE_MOVABLE;
	}

	struct per_cpu_pages *pcp = this_cpu_zone_pcp(zone);
	list_add(&page->lru, &pcp->lists[migratetype]);
	pcp->count++;
	if (pcp->count >= READ_ONCE(pcp->high))
		free_pcppages_bulk(zone, READ_ONCE(pcp->batch), pcp);
}

extern "C" {

const char *page_bad_reason(struct page *page, unsigned long flags)
{
	// Every test runs; the last that fails names the report.
	const char *reason = nullptr;
	if (unlikely(page_mapcount_raw(page) != -1))
		reason = "nonzero mapcount";
	if (unlikely(page->mapping != nullptr))
		reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		reason = "nonzero _refcount";
	if (unlikely(page->flags & flags)) {
		if (flags == PAGE_FLAGS_CHECK_AT_PREP)
			reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
		else
			reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	}
	if (unlikely(page->memcg_data))
		reason = "page still charged to cgroup";
	return reason;
}

extern "C" void bad_page(struct page *page, const char *reason)
{
	static unsigned long resume;
	static unsigned long nr_shown;
	static unsigned long nr_unshown;

	if (nr_shown == BAD_PAGE_BURST) {
		if (time_before(jiffies, resume)) {
			nr_unshown++;
			goto out;
		}
		if (nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
			nr_unshown = 0;
		}
		nr_shown = 0;
	}
	if (nr_shown++ == 0)
		resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
	// PENDING(mm-debug): the full page dump (page dumps); the reason is its last line.
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
	// PENDING(mm-debug): dump the owner record (page owner tracking, off).
	print_modules();
	dump_stack();
out:
	// A stale buddy type must not make the page look free.
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void check_free_page_bad(struct page *page)
{
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE));
}

void check_new_page_bad(struct page *page)
{
	// A poisoned page is kept out of use without a report.
	if (unlikely(PageHWPoison(page))) {
		page_mapcount_reset(page);
		return;
	}
	bad_page(page, page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP));
}

void kernel_init_free_pages(struct page *page, int numpages)
{
	// PENDING(vma): pagefault_disable around each clear (user-access faults);
	// a clear through the linear map cannot fault.
	for (int i = 0; i < numpages; i++)
		clear_page(page_address(page + i));
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype, fpi_t fpi_flags) __must_hold(zone->lock)
{
	unsigned long buddy_pfn = 0;

	// PENDING(compaction): compaction capture (compaction). No compaction ever waits
	// for a block, so nothing is handed over here.
	if (likely(!is_migrate_isolate(migratetype)))
		__mod_zone_freepage_state(zone, 1L << order, migratetype);

	while (order < MAX_ORDER - 1) {
		buddy_pfn = __find_buddy_pfn(pfn, order);
		if (!pfn_valid(buddy_pfn))
			break;
		struct page *buddy = pfn_to_page(buddy_pfn);
		if (!page_is_buddy(page, buddy, order))
			break;
		del_page_from_free_list(buddy, zone, order);
		unsigned long combined_pfn = buddy_pfn & pfn;
		page = pfn_to_page(combined_pfn);
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(page, order);

	// PENDING(mm-debug): free-list shuffling (off): an order-13 block would pick a
	// random end with shuffle_pick_tail.
	bool to_tail = (fpi_flags & FREE_TO_TAIL) || buddy_merge_likely(pfn, buddy_pfn, page, order);
	if (to_tail)
		add_to_free_list_tail(page, zone, order, migratetype);
	else
		add_to_free_list(page, zone, order, migratetype);

	// PENDING(virtio): free page reporting (off): a new order-13 block would be
	// announced with __page_reporting_notify unless FREE_NO_REPORT is set.
}

void __free_pages_core(struct page *page, unsigned int order)
{
	unsigned long nr_pages = 1UL << order;
	struct page *p = page;

	for (unsigned long i = 0; i < nr_pages; i++, p++) {
		if (i + 1 < nr_pages)
			__builtin_prefetch(p + 1, 1);
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	atomic_long_add(static_cast<long>(nr_pages), &page_zone(page)->managed_pages);
	// Fresh memory goes to the tail: what was freed recently stays first in line.
	__free_pages_ok(page, order, FREE_TO_TAIL);
}

void __putback_isolated_page(struct page *page, unsigned int order, int mt) __must_hold(page_zone(page)->lock)
{
	__free_one_page(page, page_to_pfn(page), page_zone(page), order, mt, FREE_NO_REPORT | FREE_TO_TAIL);
}

void free_compound_page(struct page *page)
{
	// PENDING(memcg): mem_cgroup_uncharge (memory cgroups); nothing is ever charged.
	__free_pages_ok(page, compound_order(page), FPI_NONE);
}

void free_unref_page(struct page *page)
{
	unsigned long pfn = page_to_pfn(page);

	if (!free_unref_page_prepare(page, pfn))
		return;
	unsigned long flags = arch_local_irq_save();
	free_unref_page_commit(page, pfn);
	arch_local_irq_restore(flags);
}

void free_unref_page_list(struct list_head *list)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru) {
		unsigned long pfn = page_to_pfn(page);
		if (!free_unref_page_prepare(page, pfn)) {
			list_del(&page->lru);
			continue;
		}
		set_page_private(page, pfn);
	}

	unsigned int batch_count = 0;
	unsigned long flags = arch_local_irq_save();
	list_for_each_entry_safe(page, next, list, lru) {
		unsigned long pfn = page_private(page);
		set_page_private(page, 0);
		// PENDING(trace): the mm_page_free_batched trace event (tracing).
		free_unref_page_commit(page, pfn);
		// Long lists must not keep interrupts off for long.
		if (++batch_count == FREE_LIST_IRQ_BATCH) {
			arch_local_irq_restore(flags);
			batch_count = 0;
			flags = arch_local_irq_save();
		}
	}
	arch_local_irq_restore(flags);
}

void __free_pages(struct page *page, unsigned int order)
{
	// Read first: once the count drops, the page may be someone else's.
	bool head = PageHead(page);

	if (page_ref_dec_and_test(page)) {
		free_the_page(page, order);
	} else if (!head) {
		// Another holder keeps the first page; the rest of the block is ours to free.
		while (order-- > 0)
			free_the_page(page + (1UL << order), order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page(addr), order);
}

void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	set_page_count(page, 1);
	__free_pages(page, 0);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long first = PAGE_ALIGN(reinterpret_cast<unsigned long>(start));
	unsigned long last = reinterpret_cast<unsigned long>(end) & PAGE_MASK;
	unsigned long pages = 0;

	for (unsigned long pos = first; pos < last; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page(pos);
		if (static_cast<unsigned int>(poison) <= 0xff)
			memset(page_address(page), poison, PAGE_SIZE);
		free_reserved_page(page);
	}

	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)));
	return pages;
}

}
