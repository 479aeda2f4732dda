/*
 * The rcu_sync state machine. The first writer waits one grace period
 * for readers to leave the fast path; writers that follow while the
 * count is above zero pay nothing; the last one queues a callback that
 * lets readers back after one more grace period, without waiting.
 */
#include <tovek/rcu_sync.h>
#include <tovek/bug.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/spinlock.h>
#include <tovek/string.h>

extern "C" void rcu_sync_init(struct rcu_sync *rsp)
{
	memset(rsp, 0, sizeof(*rsp));
	init_waitqueue_head(&rsp->gp_wait);
}

/* At boot, before any reader runs: no grace period is needed. */
extern "C" void rcu_sync_enter_start(struct rcu_sync *rsp)
	__no_lock_check("at boot, before any reader or other writer can run")
{
	rsp->gp_count++;
	rsp->gp_state = GP_PASSED;
}

static void rcu_sync_func(struct callback_head *rhp);

static void rcu_sync_call(struct rcu_sync *rsp)
{
	call_rcu(&rsp->cb_head, rcu_sync_func);
}

/* A grace period has passed since readers were switched, or since the last writer left. */
static void rcu_sync_func(struct callback_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	unsigned long flags;

	WARN_ON_ONCE(racy_read(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(racy_read(rsp->gp_state) == GP_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		// A writer came in while the exit was pending: readers stay on the slow path.
		WRITE_ONCE(rsp->gp_state, GP_PASSED);
		__wake_up_locked(&rsp->gp_wait, TSTATE_NORMAL, 0);
	} else if (rsp->gp_state == GP_REPLAY) {
		// A writer came and went: readers may have seen it, one more grace period.
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
		rcu_sync_call(rsp);
	} else {
		WRITE_ONCE(rsp->gp_state, GP_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

extern "C" void rcu_sync_enter(struct rcu_sync *rsp)
{
	int gp_state;

	spin_lock_irq(&rsp->gp_wait.lock);
	gp_state = rsp->gp_state;
	if (gp_state == GP_IDLE) {
		WRITE_ONCE(rsp->gp_state, GP_ENTER);
		WARN_ON_ONCE(rsp->gp_count);
	}
	rsp->gp_count++;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (gp_state == GP_IDLE) {
		// The one writer that switched readers waits for them itself.
		synchronize_rcu();
		rcu_sync_func(&rsp->cb_head);
		return;
	}
	cond_resched();
	wait_event(rsp->gp_wait, racy_read(rsp->gp_state) >= GP_PASSED);
}

extern "C" void rcu_sync_exit(struct rcu_sync *rsp)
{
	WARN_ON_ONCE(racy_read(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(racy_read(rsp->gp_count) == 0);

	spin_lock_irq(&rsp->gp_wait.lock);
	if (!--rsp->gp_count) {
		if (rsp->gp_state == GP_PASSED) {
			WRITE_ONCE(rsp->gp_state, GP_EXIT);
			rcu_sync_call(rsp);
		} else if (rsp->gp_state == GP_EXIT) {
			WRITE_ONCE(rsp->gp_state, GP_REPLAY);
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
}

extern "C" void rcu_sync_dtor(struct rcu_sync *rsp)
{
	int gp_state;

	WARN_ON_ONCE(racy_read(rsp->gp_count));
	WARN_ON_ONCE(racy_read(rsp->gp_state) == GP_PASSED);

	spin_lock_irq(&rsp->gp_wait.lock);
	if (rsp->gp_state == GP_REPLAY)
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
	gp_state = rsp->gp_state;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (gp_state != GP_IDLE) {
		rcu_barrier();
		// The last callback has run: nothing changes the state any more.
		WARN_ON_ONCE(racy_read(rsp->gp_state) != GP_IDLE);
	}
}
