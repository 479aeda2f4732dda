/*
 * The allocation slow path waits by sleeping: a request that loops while
 * another task holds oom_lock gives its CPU away for a jiffy each time
 * round instead of spinning until the killer is done.
 */
#include "../internal.h"
#include "../../kernel/sched/tests/ktask.h"
#include "page_test_helpers.h"

#include <tovek/ktest.h>
#include <tovek/ktest_wait.h>
#include <tovek/mutex.h>
#include <tovek/oom.h>
#include <tovek/sched.h>

namespace {

/* The waiter's result; static, as a timed-out task may still write it. */
struct page *volatile waiter_page;
volatile bool waiter_done;

/* A request that may retry on the test node, which has nothing left. */
void alloc_while_killing(void *)
{
	nodemask_t mask;
	nodes_clear(mask);
	node_set(scoped_test_node::nid, mask);
	waiter_page = __alloc_pages_nodemask(GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_THISNODE, 0,
					     scoped_test_node::nid, &mask);
	waiter_done = true;
}

} // namespace

/* While oom_lock is taken the request loops, and each round it switches away by sleeping, not by preemption. */
KTEST(slowpath, oom_lock_waiter_sleeps_instead_of_spinning)
{
	scoped_test_node n(t, 0, 1);
	SKIP_WITHOUT_NODE(n);
	struct page *all = n.alloc(GFP_KERNEL, pageblock_order);
	ASSERT_TRUE(all != nullptr);

	waiter_page = nullptr;
	waiter_done = false;
	struct task_struct *p = ktask_create(alloc_while_killing, nullptr, "ktest-oomwait", 0);
	if (!p) {
		__free_pages(all, pageblock_order);
		ASSERT_TRUE(p != nullptr);
	}
	// Another task is killing for memory.
	mutex_lock(&oom_lock);
	ktask_start(p);
	// Each round sleeps once; a spinning loop switches only when preempted.
	EXPECT_TRUE(ktest_wait_until([&] { return READ_ONCE(p->nvcsw) >= 5; }, 2000));
	unsigned long slept = READ_ONCE(p->nvcsw), preempted = READ_ONCE(p->nivcsw);
	EXPECT_LT(preempted, slept);
	EXPECT_FALSE(waiter_done);
	mutex_unlock(&oom_lock);

	// With the lock free the killer step declines (the caller may fail), and the request ends.
	// A task still running keeps its record and the node's block.
	ASSERT_TRUE(ktask_wait_dead(p, 2000));
	EXPECT_TRUE(waiter_done);
	EXPECT_TRUE(waiter_page == nullptr);
	ktask_free(p);
	__free_pages(all, pageblock_order);
}
