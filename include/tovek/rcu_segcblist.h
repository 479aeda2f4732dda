/*
 * Callback lists of RCU. A simple counted list (rcu_cblist) carries
 * callbacks between places; a segmented list (rcu_segcblist) holds a
 * CPU's callbacks in four segments, each waiting for its own grace
 * period, so that one pass over the list moves whole groups at once.
 */
#pragma once

#include <tovek/atomic.h>
#include <tovek/types.h>

struct rcu_cblist {
	struct callback_head *head;
	struct callback_head **tail;
	long len;
	long reserved;
};

#define RCU_CBLIST_INITIALIZER(n) { nullptr, &(n).head, 0, 0 }

/* Segments in list order: done, then two waiting for their grace periods, then new arrivals. */
#define RCU_DONE_TAIL 0
#define RCU_WAIT_TAIL 1
#define RCU_NEXT_READY_TAIL 2
#define RCU_NEXT_TAIL 3
#define RCU_CBLIST_NSEGS 4

#define SEGCBLIST_ENABLED 0x1
#define SEGCBLIST_SOFTIRQ_ONLY 0x2
#define SEGCBLIST_KTHREAD_CB 0x4
#define SEGCBLIST_KTHREAD_GP 0x8
#define SEGCBLIST_OFFLOADED 0x10

struct rcu_segcblist {
	struct callback_head *head;
	struct callback_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	atomic_long_t len;
	u8 flags;
	long seglen[RCU_CBLIST_NSEGS];
};

extern "C" {
void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp);
struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct callback_head *rhp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_offload(struct rcu_segcblist *rsclp, bool offload);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);
}

static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp)
{
	return atomic_long_read(&rsclp->len);
}

static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp)
{
	return !READ_ONCE(rsclp->head);
}

static inline bool rcu_segcblist_test_flags(struct rcu_segcblist *rsclp, u8 flags)
{
	return READ_ONCE(rsclp->flags) & flags;
}

static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_test_flags(rsclp, SEGCBLIST_ENABLED);
}

/* A CPU whose callbacks no thread has taken over runs them itself. */
static inline bool rcu_segcblist_is_offloaded(struct rcu_segcblist *rsclp)
{
	return !rcu_segcblist_test_flags(rsclp, SEGCBLIST_SOFTIRQ_ONLY);
}

static inline bool rcu_segcblist_completely_offloaded(struct rcu_segcblist *rsclp)
{
	const u8 all = SEGCBLIST_KTHREAD_CB | SEGCBLIST_KTHREAD_GP | SEGCBLIST_OFFLOADED;
	return (READ_ONCE(rsclp->flags) & all) == all;
}

/* Nothing lies beyond segment seg. */
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}

static inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_DONE_TAIL)
		return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
	return rsclp->tails[seg - 1] == rsclp->tails[seg];
}
