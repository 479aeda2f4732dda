/*
 * What an allocation does when the first attempt found no page: wake
 * kswapd, compact, reclaim directly, retry within fixed limits, call the
 * OOM killer, and finally fail with a rate-limited report, or loop for a
 * request that must not fail.
 */
#include "internal.h"

#include <asm/irqflags.h>
#include <tovek/bug.h>
#include <tovek/compaction.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/oom.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/ratelimit.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/swap.h>
#include <tovek/timer.h>

/* Reclaim passes in a row without progress before the request gives up on reclaim. */
#define MAX_RECLAIM_RETRIES 16
/* Compaction retries at one priority; a quarter of that for costly orders. */
#define MAX_COMPACT_RETRIES 16

/* The memory dump of a failure report is limited to the nodes the task may use. */
#define SHOW_MEM_FILTER_NODES 0x0001u

extern "C" {
/* At most 10 failure reports per 5 s, and a memory dump at most once a second. */
DEFINE_RATELIMIT_STATE(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
DEFINE_RATELIMIT_STATE(show_mem_rs, HZ, 1);
}

/* ---------------------------------------------------------------- task context */

/* The task allocates for reclaim: it may use the reserves and must not recurse into reclaim. */
static bool in_reclaim_context(void)
{
	return current->flags & PF_MEMALLOC;
}

static unsigned int memalloc_noreclaim_save(void)
{
	unsigned int flags = current->flags & PF_MEMALLOC;

	current->flags |= PF_MEMALLOC;
	return flags;
}

static void memalloc_noreclaim_restore(unsigned int flags)
{
	current->flags = (current->flags & ~PF_MEMALLOC) | flags;
}

static bool rt_task(const struct task_struct *p)
{
	return p->prio < MAX_RT_PRIO;
}

/*
 * Sleeps one jiffy so the task holding oom_lock, or the work a worker
 * waits on, can run: offering to reschedule would let the retry loop
 * spin whenever nothing else is due on this CPU. Before the scheduler
 * runs tasks, in an idle task or in atomic context nothing can sleep,
 * and offering to reschedule is all there is.
 */
static void sleep_one_jiffy(void)
{
	if (system_state < SYSTEM_SCHEDULING || is_idle_task(current) || preempt_count() || irqs_disabled()) {
		_cond_resched();
		return;
	}
	schedule_timeout_uninterruptible(1);
}

/*
 * Whether the zonelists were rebuilt since seq was read: the walk may have
 * missed zones, so the request starts again instead of failing.
 */
static bool zonelist_changed(unsigned int seq)
{
	return read_seqretry(&zonelist_update_seq, seq);
}

/* ---------------------------------------------------------------- request flags */

static unsigned int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	unsigned int alloc_flags = ALLOC_MARK_MIN | ALLOC_CHECK_CPUSET;

	// __GFP_HIGH and ALLOC_HIGH_PRIO are the same bit.
	alloc_flags |= gfp_mask & __GFP_HIGH;

	if (gfp_mask & __GFP_ATOMIC) {
		// Only those that may not use the emergency reserves lose the atomic allowance too.
		if (!(gfp_mask & __GFP_NOMEMALLOC))
			alloc_flags |= ALLOC_TRY_HARD;
		// The caller cannot wait for a cpuset that forbids its node.
		alloc_flags &= ~ALLOC_CHECK_CPUSET;
	} else if (unlikely(rt_task(current)) && !in_interrupt()) {
		alloc_flags |= ALLOC_TRY_HARD;
	}

	if (gfp_mask & __GFP_KSWAPD_RECLAIM)
		alloc_flags |= ALLOC_WAKE_KSWAPD;
	return alloc_flags;
}

/* The reserve access a request is granted, as request flags; 0 for none. */
static unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOC_IGNORE_MARKS;
	if (in_serving_softirq() && in_reclaim_context())
		return ALLOC_IGNORE_MARKS;
	if (!in_interrupt()) {
		if (in_reclaim_context())
			return ALLOC_IGNORE_MARKS;
		if (tsk_is_oom_victim(current))
			return ALLOC_OOM_VICTIM;
	}
	return 0;
}

extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return __gfp_pfmemalloc_flags(gfp_mask) != 0;
}

/* ---------------------------------------------------------------- kswapd, compaction, reclaim */

extern "C" void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	struct pglist_data *last_pgdat = nullptr;
	enum zone_type highest_zoneidx = ac->highest_zoneidx;

	// Once per node: zones of one node follow each other in the zonelist.
	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, highest_zoneidx, ac->nodemask) {
		if (last_pgdat != zone->zone_pgdat)
			wakeup_kswapd(zone, gfp_mask, static_cast<int>(order), highest_zoneidx);
		last_pgdat = zone->zone_pgdat;
	}
}

extern "C" struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						 const struct alloc_context *ac, enum compact_priority prio,
						 enum compact_result *compact_result)
{
	struct page *page = nullptr;

	if (!order)
		return nullptr;

	// PENDING(psi): psi_memstall_enter (pressure stall accounting).
	unsigned int noreclaim_flag = memalloc_noreclaim_save();
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &page);
	memalloc_noreclaim_restore(noreclaim_flag);
	// PENDING(psi): psi_memstall_leave.

	// Nothing was tried: not a stall worth counting.
	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;

	count_vm_event(COMPACTSTALL);

	if (page)
		prep_new_page(page, order, gfp_mask, alloc_flags);
	else
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);

	if (page) {
		struct zone *zone = page_zone(page);

		zone->compact_blockskip_flush = false;
		compaction_defer_reset(zone, static_cast<int>(order), true);
		count_vm_event(COMPACTSUCCESS);
		return page;
	}

	count_vm_event(COMPACTFAIL);
	_cond_resched();
	return nullptr;
}

/* Reclaims for the request; the pages reclaimed go to *did_some_progress. */
static unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac)
{
	unsigned long progress;

	_cond_resched();
	// PENDING(cgroup): cpuset_memory_pressure_bump (cpusets).
	// PENDING(psi): psi_memstall_enter.
	unsigned int noreclaim_flag = memalloc_noreclaim_save();
	progress = try_to_free_pages(ac->zonelist, static_cast<int>(order), gfp_mask, ac->nodemask);
	memalloc_noreclaim_restore(noreclaim_flag);
	// PENDING(psi): psi_memstall_leave.
	_cond_resched();
	return progress;
}

static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						 const struct alloc_context *ac, unsigned long *did_some_progress)
{
	bool drained = false;

	*did_some_progress = __perform_reclaim(gfp_mask, order, ac);
	if (unlikely(!*did_some_progress))
		return nullptr;

retry:
	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);

	// Reclaimed pages may sit in a high-atomic block or on some CPU's list.
	if (!page && !drained) {
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		drained = true;
		goto retry;
	}
	return page;
}

/* ---------------------------------------------------------------- retry decisions */

/*
 * Whether another reclaim pass is worth it: only while some zone would
 * pass its min watermark if everything reclaimable there were freed, and
 * not after MAX_RECLAIM_RETRIES passes in a row without progress.
 */
static bool should_reclaim_retry(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac,
				 unsigned int alloc_flags, bool did_some_progress, int *no_progress_loops)
{
	struct zone *zone;
	struct zoneref *z;
	bool ret = false;

	// Costly orders do not count progress: order-0 pages freed need not make a large block.
	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	// Before the OOM killer, at least release what the atomic reserve holds.
	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		return unreserve_highatomic_pageblock(ac, true);

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		unsigned long min_wmark = min_wmark_pages(zone);
		unsigned long reclaimable = zone_reclaimable_pages(zone);
		unsigned long available = reclaimable + zone_page_state_snapshot(zone, NR_FREE_PAGES);

		bool wmark = __zone_watermark_ok(zone, order, min_wmark, ac->highest_zoneidx, alloc_flags,
						 static_cast<long>(available));
		// PENDING(trace): trace event reclaim_retry_zone (z, order, reclaimable, available, min_wmark,
		// *no_progress_loops, wmark).
		if (wmark) {
			ret = true;
			break;
		}
	}

	// A worker that loops here would keep the work it waits on from running.
	if (current->flags & PF_WQ_WORKER)
		sleep_one_jiffy();
	else
		_cond_resched();
	return ret;
}

/*
 * Whether compaction deserves another run after reclaim made progress;
 * lowers the priority (makes it work harder) when retries at one
 * priority are spent or the run gave up early.
 */
static bool should_compact_retry(const struct alloc_context *ac, unsigned int order, unsigned int alloc_flags,
				 enum compact_result compact_result, enum compact_priority *compact_priority,
				 int *compaction_retries)
{
	int max_retries = MAX_COMPACT_RETRIES;
	int min_priority;
	bool ret = false;

	if (!order)
		return false;
	if (fatal_signal_pending(current))
		return false;

	if (compact_result == COMPACT_SUCCESS)
		(*compaction_retries)++;

	switch (compact_result) {
	case COMPACT_COMPLETE:
		goto check_priority;
	case COMPACT_SKIPPED:
		// Too few free pages to compact: retry only if reclaim could change that.
		ret = compaction_zonelist_suitable(const_cast<struct alloc_context *>(ac), static_cast<int>(order),
						   static_cast<int>(alloc_flags));
		goto out;
	case COMPACT_DEFERRED:
	case COMPACT_PARTIAL_SKIPPED:
	case COMPACT_CONTENDED:
		goto check_priority;
	default:
		break;
	}

	if (order > PAGE_ALLOC_COSTLY_ORDER)
		max_retries /= 4;
	if (*compaction_retries <= max_retries) {
		ret = true;
		goto out;
	}

check_priority:
	min_priority = order > PAGE_ALLOC_COSTLY_ORDER ? MIN_COMPACT_COSTLY_PRIORITY : MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		*compact_priority = static_cast<enum compact_priority>(*compact_priority - 1);
		*compaction_retries = 0;
		ret = true;
	}
out:
	// PENDING(trace): trace event compact_retry (order, the priority and retries at entry, compact_result,
	// max_retries, ret).
	return ret;
}

/* ---------------------------------------------------------------- the OOM step */

static struct page *__alloc_pages_cpuset_fallback(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
						  const struct alloc_context *ac)
{
	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags | ALLOC_CHECK_CPUSET, ac);

	// The cpuset's nodes are exhausted; a request that must not fail may leave them.
	if (!page)
		page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	return page;
}

static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac,
					  unsigned long *did_some_progress)
{
	struct oom_control oc = {
		.zonelist = ac->zonelist,
		.nodemask = ac->nodemask,
		.memcg = nullptr,
		.gfp_mask = gfp_mask,
		.order = static_cast<int>(order),
	};
	struct page *page;

	*did_some_progress = 0;

	// Someone else is killing: count that as progress and give the victim time.
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		sleep_one_jiffy();
		return nullptr;
	}

	// A high watermark, so a kill that just finished is caught but one
	// merely under way is not mistaken for free memory.
	page = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				      ALLOC_MARK_HIGH | ALLOC_CHECK_CPUSET, ac);
	if (page)
		goto out;

	// A dumping task is exiting anyway; killing for it helps nobody.
	if (current->flags & PF_DUMPCORE)
		goto out;
	// Large blocks are not worth a life: the caller has a fallback.
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp_mask & __GFP_RETRY_MAYFAIL)
		goto out;
	// A kill frees mostly higher memory; it seldom helps a request limited to DMA32.
	if (ac->highest_zoneidx <= ZONE_DMA32)
		goto out;
	// With storage suspended the shortage is I/O that cannot run, not too many tasks.
	if (pm_suspended_storage())
		goto out;
	// One node's shortage is no reason to kill for the whole machine.
	if (gfp_mask & __GFP_THISNODE)
		goto out;

	if (out_of_memory(&oc) || WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL)) {
		*did_some_progress = 1;

		// A request that must not fail may use every reserve once a victim is on its way.
		if (gfp_mask & __GFP_NOFAIL)
			page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALLOC_IGNORE_MARKS, ac);
	}
out:
	mutex_unlock(&oom_lock);
	return page;
}

/* ---------------------------------------------------------------- the slow path */

extern "C" struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	struct page *page = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress = 0;
	enum compact_priority compact_priority;
	enum compact_result compact_result = COMPACT_SKIPPED;
	int compaction_retries;
	int no_progress_loops;
	unsigned int zonelist_seq;
	unsigned int reserve_flags;

	// A caller that can sleep is not atomic: the flags contradict each other.
	if (WARN_ON_ONCE((gfp_mask & (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)) ==
			 (__GFP_ATOMIC | __GFP_DIRECT_RECLAIM)))
		gfp_mask &= ~__GFP_ATOMIC;

restart:
	compaction_retries = 0;
	no_progress_loops = 0;
	compact_priority = DEF_COMPACT_PRIORITY;
	// PENDING(cgroup): cpusets (read_mems_allowed_begin); no task has a cpuset whose nodes could change.
	zonelist_seq = read_seqbegin(&zonelist_update_seq);

	// The first attempt used the low watermark; now the min watermark.
	alloc_flags = gfp_to_alloc_flags(gfp_mask);

	// The policy's nodemask may have changed the best zone since the first attempt.
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;
	// PENDING(cgroup): cpusets (the inconsistent-configuration check for __GFP_HARDWALL).

	if (alloc_flags & ALLOC_WAKE_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	// Compaction first for blocks reclaim alone rarely produces; requests
	// that may use the reserves go straight to them instead.
	if (can_direct_reclaim && (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, INIT_COMPACT_PRIORITY,
						    &compact_result);
		if (page)
			goto got_pg;

		// Opportunistic large requests stop here: they have a fallback.
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			// Compaction failed recently; reclaim would only make it likely to run again.
			if (compact_result == COMPACT_DEFERRED)
				goto nopage;
			// Asynchronous compaction only: the caller does not want to wait.
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	// Keep kswapd from going to sleep while this request loops.
	if (alloc_flags & ALLOC_WAKE_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & ALLOC_WAKE_KSWAPD);

	// Requests that serve the system rather than a policy may use any node.
	if (!(alloc_flags & ALLOC_CHECK_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	page = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (page)
		goto got_pg;

	if (!can_direct_reclaim)
		goto nopage;
	// Reclaim itself is allocating: recursing would deadlock.
	if (in_reclaim_context())
		goto nopage;

	page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (page)
		goto got_pg;

	page = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority, &compact_result);
	if (page)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	// Costly orders loop only when the caller asked for it.
	if (costly_order && !(gfp_mask & __GFP_RETRY_MAYFAIL))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0, &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority, &compaction_retries))
		goto retry;

	// A stale zonelist may be why nothing was found; do not kill over it.
	if (zonelist_changed(zonelist_seq))
		goto restart;

	page = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (page)
		goto got_pg;

	// A victim that already had the OOM reserve gains nothing by looping.
	if (tsk_is_oom_victim(current) && ((alloc_flags & ALLOC_OOM_VICTIM) || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (zonelist_changed(zonelist_seq))
		goto restart;

	if (gfp_mask & __GFP_NOFAIL) {
		// Looping without being able to reclaim would never end: fail and say why.
		if (WARN_ON_ONCE(!can_direct_reclaim))
			goto fail;
		// Reclaim cannot run for a request that reclaim itself makes.
		WARN_ON_ONCE(in_reclaim_context());
		// Large blocks that must not fail may never come.
		WARN_ON_ONCE(costly_order);

		// Some of the atomic reserve, in the cpuset first, then anywhere.
		page = __alloc_pages_cpuset_fallback(gfp_mask, order, ALLOC_TRY_HARD, ac);
		if (page)
			goto got_pg;

		_cond_resched();
		goto retry;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return page;
}

/* ---------------------------------------------------------------- the failure report */

static void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	unsigned int filter = SHOW_MEM_FILTER_NODES;

	// Those allowed to use every node's reserves see every node.
	if (!(gfp_mask & __GFP_NOMEMALLOC))
		if (tsk_is_oom_victim(current) || (current->flags & (PF_MEMALLOC | PF_EXITING)))
			filter &= ~SHOW_MEM_FILTER_NODES;
	if (in_interrupt() || !(gfp_mask & __GFP_DIRECT_RECLAIM))
		filter &= ~SHOW_MEM_FILTER_NODES;

	show_mem(filter, nodemask);
}

extern "C" void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	static const nodemask_t no_nodes = NODE_MASK_NONE;
	struct va_format vaf;
	va_list args;

	// No DMA zone exists: such requests always fail, and say nothing new.
	if ((gfp_mask & (__GFP_NOWARN | __GFP_DMA)) || !__ratelimit(&nopage_rs))
		return;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current->comm, &vaf, gfp_mask, &gfp_mask,
		MAX_NUMNODES, nodemask ? nodemask->bits : no_nodes.bits);
	va_end(args);

	// PENDING(cgroup): cpuset_print_current_mems_allowed (cpusets).
	pr_cont("\n");
	dump_stack();
	if (__ratelimit(&show_mem_rs))
		warn_alloc_show_mem(gfp_mask, nodemask);
}
