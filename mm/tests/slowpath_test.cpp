/*
 * The allocation slow path on a test node: how deep each kind of request
 * may dig below the watermarks, how requests that cannot be met end (with
 * one rate-limited report, or silently), and the flag names the report
 * prints.
 */
#include "../internal.h"
#include "page_test_helpers.h"

#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ratelimit.h>
#include <tovek/sched.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>

namespace {

/* A fresh report budget, so what a case prints does not depend on the cases before it. */
void reset_report_limits(void)
{
	ratelimit_state_init(&nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	ratelimit_state_init(&show_mem_rs, HZ, 1);
}

nodemask_t test_node_mask(void)
{
	nodemask_t mask;
	nodes_clear(mask);
	node_set(scoped_test_node::nid, mask);
	return mask;
}

/* An allocation from the test node that may warn (the fixture's own never does). */
struct page *alloc_on_test_node(gfp_t gfp, unsigned int order)
{
	nodemask_t mask = test_node_mask();
	return __alloc_pages_nodemask(gfp | __GFP_THISNODE, order, scoped_test_node::nid, &mask);
}

/* Watermarks of 100, 200 and 300 pages: far enough apart to tell each request's depth. */
void set_test_watermarks(struct zone *zone)
{
	zone->_watermark[WMARK_MIN] = 100;
	zone->_watermark[WMARK_LOW] = 200;
	zone->_watermark[WMARK_HIGH] = 300;
}

/* Takes order-0 pages from the node until it refuses one, linking them on list. */
void take_until_refused(scoped_test_node &n, gfp_t gfp, struct list_head *list)
{
	struct page *page;
	while ((page = n.alloc(gfp, 0)))
		list_add(&page->lru, list);
}

/* Frees the order-0 pages linked on list by their lru. */
void free_page_list(struct list_head *list)
{
	struct page *page, *next;
	list_for_each_entry_safe(page, next, list, lru) {
		list_del(&page->lru);
		__free_pages(page, 0);
	}
}

/* Sets the task's flags and priority for a scope. */
class scoped_task_state {
public:
	scoped_task_state(unsigned int flags, int prio)
		: flags_(current->flags), prio_(current->prio)
	{
		current->flags |= flags;
		if (prio >= 0)
			current->prio = prio;
	}
	~scoped_task_state()
	{
		current->flags = flags_;
		current->prio = prio_;
	}

private:
	unsigned int flags_;
	int prio_;
};

} // namespace

/* ---------------------------------------------------------------- how deep a request may go */

static const struct {
	gfp_t gfp;
	unsigned int task_flags;
	int prio; // -1: the task's own
	unsigned long left; // free pages when the request first fails
} depth_cases[] = {
	// The first attempt stops at the low mark (200); the slow path goes on to the min mark.
	{ GFP_KERNEL, 0, -1, 100 },
	{ GFP_NOWAIT, 0, -1, 100 },
	// High priority: half the min mark; atomic: a quarter of that half more.
	{ GFP_KERNEL | __GFP_HIGH, 0, -1, 50 },
	{ GFP_ATOMIC, 0, -1, 38 },
	// Atomic without the emergency reserves keeps only the high priority.
	{ GFP_ATOMIC | __GFP_NOMEMALLOC, 0, -1, 50 },
	// A real-time task tries hard without asking.
	{ GFP_KERNEL, 0, 10, 75 },
	// The emergency reserves: everything, unless the request refuses them.
	{ GFP_KERNEL | __GFP_MEMALLOC, 0, -1, 0 },
	{ GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOMEMALLOC, 0, -1, 100 },
	{ GFP_KERNEL, PF_MEMALLOC, -1, 0 },
	{ GFP_KERNEL | __GFP_NOMEMALLOC, PF_MEMALLOC, -1, 100 },
	{ GFP_NOWAIT, PF_MEMALLOC, -1, 0 },
};

KTEST_TABLE(slowpath, each_request_digs_as_deep_as_it_may, depth_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	set_test_watermarks(zone);

	LIST_HEAD(taken);
	{
		scoped_task_state s(c.task_flags, c.prio);
		take_until_refused(n, c.gfp, &taken);
		// Reclaim and compaction set the reclaim flag only for their own call.
		EXPECT_EQ(current->flags & PF_MEMALLOC, c.task_flags & PF_MEMALLOC);
	}
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), c.left);

	free_page_list(&taken);
}

/* A caller that may sleep is not atomic: the contradiction is reported once and the request gets no atomic depth. */
KTEST(slowpath, atomic_that_may_reclaim_is_treated_as_not_atomic)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct zone *zone = n.zone(ZONE_NORMAL);
	set_test_watermarks(zone);

	LIST_HEAD(taken);
	ktest_capture_start();
	take_until_refused(n, GFP_KERNEL | __GFP_ATOMIC, &taken);
	ktest_capture_stop();

	// Kept as atomic it would have gone down to 75.
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), 100UL);
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);

	free_page_list(&taken);
}

/* ---------------------------------------------------------------- requests that cannot be met */

static const struct {
	gfp_t gfp;
	unsigned int order;
	int reports;
	const char *nodes; // the nodemask the report names
} failure_cases[] = {
	{ GFP_KERNEL, 0, 1, "7" },
	{ GFP_NOWAIT, 0, 1, "7" },
	// Atomic requests serve the system, not a policy: they drop the nodemask.
	{ GFP_ATOMIC, 0, 1, "" },
	{ GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0, 1, "7" },
	// Costly orders give up after one round of compaction and reclaim...
	{ GFP_KERNEL | __GFP_NORETRY, 4, 1, "7" },
	{ GFP_KERNEL, 4, 1, "7" },
	// ...or, asked to retry, once the OOM step declines to kill for them.
	{ GFP_KERNEL | __GFP_RETRY_MAYFAIL, 4, 1, "7" },
	// Silent: asked to be, or a DMA request (no DMA zone exists to serve it).
	{ GFP_KERNEL | __GFP_NOWARN, 0, 0, nullptr },
	{ GFP_KERNEL | __GFP_NOWARN, 4, 0, nullptr },
	{ GFP_KERNEL | __GFP_DMA, 0, 0, nullptr },
};

KTEST_TABLE(slowpath, failure_ends_in_one_report, failure_cases, c)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	// Nothing is left: the node's only block is taken whole.
	struct page *all = n.alloc(GFP_KERNEL, pageblock_order);
	ASSERT_TRUE(all != nullptr);

	reset_report_limits();
	ktest_capture_start();
	struct page *page = alloc_on_test_node(c.gfp, c.order);
	ktest_capture_stop();

	EXPECT_TRUE(page == nullptr);
	EXPECT_EQ(ktest_capture_count("page allocation failure: order:"), c.reports);
	if (c.reports) {
		char line[128];
		gfp_t gfp = (c.gfp | __GFP_THISNODE) & gfp_allowed_mask;
		// What the request asked for, by number and by name, and where it could look.
		snprintf(line, sizeof(line), "%s: page allocation failure: order:%u, mode:%#x(", current->comm,
			 c.order, gfp);
		EXPECT_EQ(ktest_capture_count(line), 1);
		snprintf(line, sizeof(line), "), nodemask=%s\n", c.nodes);
		EXPECT_EQ(ktest_capture_count(line), 1);
		EXPECT_EQ(ktest_capture_count("Mem-Info:"), 1);
	}
	// Nothing was taken from the reserve counts or left half done.
	EXPECT_EQ(zone_page_state(n.zone(ZONE_NORMAL), NR_FREE_PAGES), 0UL);
	__free_pages(all, pageblock_order);
}

KTEST(slowpath, reports_are_rate_limited)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct page *all = n.alloc(GFP_KERNEL, pageblock_order);
	ASSERT_TRUE(all != nullptr);

	// Twelve failures in quick succession: ten reports, two counted as suppressed.
	reset_report_limits();
	for (int i = 0; i < 12; i++)
		EXPECT_TRUE(alloc_on_test_node(GFP_KERNEL, 0) == nullptr);
	EXPECT_EQ(nopage_rs.printed, 10);
	EXPECT_EQ(nopage_rs.missed, 2);
	// The memory dump has its own, tighter limit.
	EXPECT_EQ(show_mem_rs.printed, 1);
	__free_pages(all, pageblock_order);
}

KTEST(slowpath, nofail_that_cannot_reclaim_warns_once_and_fails)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct page *all = n.alloc(GFP_KERNEL, pageblock_order);
	ASSERT_TRUE(all != nullptr);

	// Looping would never end without reclaim: the misuse is reported, the request fails.
	reset_report_limits();
	ktest_capture_start();
	struct page *first = alloc_on_test_node(GFP_ATOMIC | __GFP_NOFAIL, 0);
	struct page *second = alloc_on_test_node(GFP_ATOMIC | __GFP_NOFAIL, 0);
	ktest_capture_stop();

	EXPECT_TRUE(first == nullptr);
	EXPECT_TRUE(second == nullptr);
	EXPECT_EQ(ktest_capture_count("WARNING: "), 1);
	EXPECT_EQ(ktest_capture_count("page allocation failure: order:0"), 2);
	__free_pages(all, pageblock_order);
}

/* ---------------------------------------------------------------- reserves and names */

static const struct {
	gfp_t gfp;
	unsigned int task_flags;
	bool allowed;
} pfmemalloc_cases[] = {
	{ GFP_KERNEL, 0, false },
	{ GFP_ATOMIC, 0, false },
	{ GFP_KERNEL | __GFP_MEMALLOC, 0, true },
	{ GFP_KERNEL | __GFP_MEMALLOC | __GFP_NOMEMALLOC, 0, false },
	// Reclaim itself allocates to free memory: it may use the reserves.
	{ GFP_KERNEL, PF_MEMALLOC, true },
	{ GFP_NOWAIT, PF_MEMALLOC, true },
	{ GFP_KERNEL | __GFP_NOMEMALLOC, PF_MEMALLOC, false },
};

KTEST_TABLE(slowpath, emergency_reserves_for_reclaim_and_memalloc, pfmemalloc_cases, c)
{
	scoped_task_state s(c.task_flags, -1);
	EXPECT_EQ(gfp_pfmemalloc_allowed(c.gfp), c.allowed);
}

static const struct {
	gfp_t gfp;
	const char *names;
} gfp_name_cases[] = {
	{ GFP_KERNEL, "GFP_KERNEL" },
	{ GFP_ATOMIC | __GFP_NOFAIL, "GFP_ATOMIC|__GFP_NOFAIL" },
	// The first composite that matches takes its bits; single bits follow in order.
	{ GFP_KERNEL | __GFP_THISNODE | __GFP_NOWARN, "GFP_KERNEL|__GFP_NOWARN|__GFP_THISNODE" },
	{ GFP_HIGHUSER_MOVABLE | __GFP_ZERO, "GFP_HIGHUSER_MOVABLE|__GFP_ZERO" },
	{ GFP_TRANSHUGE, "GFP_TRANSHUGE" },
	{ GFP_TRANSHUGE_LIGHT, "GFP_TRANSHUGE_LIGHT" },
	{ GFP_NOIO, "GFP_NOIO" },
	{ __GFP_DIRECT_RECLAIM, "__GFP_DIRECT_RECLAIM" },
	{ GFP_DMA32 | __GFP_ZERO, "GFP_DMA32|__GFP_ZERO" },
	// Bits no row names come last, in hex; no bits print nothing.
	{ __GFP_ZERO | 0x1000000u, "__GFP_ZERO|0x1000000" },
	{ 0x80000000u, "0x80000000" },
	{ 0, "" },
};

KTEST_TABLE(slowpath, gfp_flags_print_by_name, gfp_name_cases, c)
{
	char buf[128];
	gfp_t gfp = c.gfp;

	snprintf(buf, sizeof(buf), "%pGg", &gfp);
	EXPECT_STREQ(buf, c.names);
}

KTEST(slowpath, gfp_flag_names_check_the_pointer)
{
	char buf[32];

	snprintf(buf, sizeof(buf), "%pGg", static_cast<gfp_t *>(nullptr));
	EXPECT_STREQ(buf, "(null)");
}
