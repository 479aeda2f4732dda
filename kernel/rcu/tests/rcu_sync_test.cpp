/*
 * rcu_sync: the states a writer burst walks through, and what one more
 * writer during the pending exit costs.
 */
#include <tovek/ktest.h>
#include <tovek/rcu_sync.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include "../tree.h"

static bool can_wait(struct ktest *t)
{
	if (!READ_ONCE(rcu_state.gp_kthread) || is_idle_task(current)) {
		ktest_skip(t, "no grace-period thread, or the runner cannot sleep");
		return false;
	}
	return true;
}

KTEST(rcu_sync, writer_burst_pays_one_grace_period_each_way)
{
	if (!can_wait(t))
		return;
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	EXPECT_TRUE(rcu_sync_is_idle(&rs));

	rcu_sync_enter(&rs);
	EXPECT_EQ(racy_read(rs.gp_state), GP_PASSED);
	rcu_sync_enter(&rs);  // a second writer: no new grace period
	EXPECT_EQ(racy_read(rs.gp_count), 2);
	rcu_sync_exit(&rs);
	EXPECT_EQ(racy_read(rs.gp_state), GP_PASSED);  // one writer is still in
	rcu_sync_exit(&rs);
	EXPECT_EQ(racy_read(rs.gp_state), GP_EXIT);     // readers stay slow until a grace period passes
	EXPECT_FALSE(rcu_sync_is_idle(&rs));
	rcu_barrier();
	EXPECT_EQ(racy_read(rs.gp_state), GP_IDLE);
	rcu_sync_dtor(&rs);
}

/* Readers are still on the slow path: the writer goes through at once, and the pending callback lets it stay. */
KTEST(rcu_sync, enter_during_pending_exit_skips_the_grace_period)
{
	if (!can_wait(t))
		return;
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	ASSERT_EQ(racy_read(rs.gp_state), GP_EXIT);
	rcu_sync_enter(&rs);
	EXPECT_EQ(racy_read(rs.gp_count), 1);
	EXPECT_FALSE(rcu_sync_is_idle(&rs));
	rcu_barrier();
	EXPECT_EQ(racy_read(rs.gp_state), GP_PASSED);
	rcu_sync_exit(&rs);
	EXPECT_EQ(racy_read(rs.gp_state), GP_EXIT);
	rcu_barrier();
	EXPECT_EQ(racy_read(rs.gp_state), GP_IDLE);
}

/* A writer that came and went before the callback may have been seen: one more grace period. */
KTEST(rcu_sync, enter_exit_during_pending_exit_replays)
{
	if (!can_wait(t))
		return;
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	EXPECT_EQ(racy_read(rs.gp_state), GP_REPLAY);
	rcu_barrier();
	EXPECT_EQ(racy_read(rs.gp_state), GP_EXIT);
	rcu_barrier();
	EXPECT_EQ(racy_read(rs.gp_state), GP_IDLE);
	rcu_sync_dtor(&rs);
}

KTEST(rcu_sync, enter_start_needs_no_grace_period)
{
	struct rcu_sync rs;
	rcu_sync_init(&rs);
	rcu_sync_enter_start(&rs);
	EXPECT_EQ(racy_read(rs.gp_state), GP_PASSED);
	EXPECT_EQ(racy_read(rs.gp_count), 1);
	EXPECT_FALSE(rcu_sync_is_idle(&rs));
}
