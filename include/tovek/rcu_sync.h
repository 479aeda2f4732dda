/*
 * rcu_sync: lets a rarely running writer switch readers between a fast
 * path and a slow path, paying one grace period per switch rather than
 * one per writer. Readers look only at gp_state: GP_IDLE means the fast
 * path is safe.
 */
#pragma once

#include <tovek/types.h>
#include <tovek/wait.h>

enum { GP_IDLE = 0, GP_ENTER, GP_PASSED, GP_EXIT, GP_REPLAY };

struct rcu_sync {
	/* Readers read it without the lock: see rcu_sync_is_idle. */
	int gp_state __guarded_by(gp_wait.lock);
	int gp_count __guarded_by(gp_wait.lock);
	struct wait_queue_head gp_wait;
	struct callback_head cb_head;
};

#define __RCU_SYNC_INITIALIZER(name) \
	{ .gp_state = GP_IDLE, .gp_count = 0, .gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER((name).gp_wait), .cb_head = {} }
#define DEFINE_RCU_SYNC(name) struct rcu_sync name = __RCU_SYNC_INITIALIZER(name)

extern "C" {
void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter_start(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);
}

/*
 * Readers may use their fast path. Read without the lock, inside the
 * reader's RCU section: a writer that switches readers waits a grace
 * period before relying on it, so a stale GP_IDLE ends before that.
 */
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	return !racy_read(rsp->gp_state);
}
