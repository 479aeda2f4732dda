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
	int gp_state;
	int gp_count;
	struct wait_queue_head gp_wait;  // its lock also guards gp_state and gp_count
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

/* Readers may use their fast path. */
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	return !READ_ONCE(rsp->gp_state);
}
