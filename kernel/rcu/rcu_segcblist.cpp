/*
 * Counted and segmented callback lists. A segmented list is one singly
 * linked list with four tail pointers: each segment ends where its tail
 * points, an empty segment's tail equals the previous one, and every
 * segment but done and next carries the grace period it waits for.
 */
#include <tovek/rcu_segcblist.h>
#include <tovek/bug.h>
#include <asm/barrier.h>
#include "rcu.h"

extern "C" {

void rcu_cblist_init(struct rcu_cblist *rclp)
{
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
	rclp->len = 0;
}

void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp)
{
	*rclp->tail = rhp;
	rclp->tail = &rhp->next;
	WRITE_ONCE(rclp->len, rclp->len + 1);
}

struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp)
{
	struct callback_head *rhp = rclp->head;
	if (!rhp)
		return nullptr;
	rclp->len--;
	rclp->head = rhp->next;
	if (!rclp->head)
		rclp->tail = &rclp->head;
	return rhp;
}

void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct callback_head *rhp)
{
	drclp->head = srclp->head;
	drclp->tail = drclp->head ? srclp->tail : &drclp->head;
	WRITE_ONCE(drclp->len, srclp->len);
	if (!rhp) {
		rcu_cblist_init(srclp);
	} else {
		rhp->next = nullptr;
		srclp->head = rhp;
		srclp->tail = &rhp->next;
		WRITE_ONCE(srclp->len, 1);
	}
}

} // extern "C"

static void set_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], v);
}

static void add_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], rsclp->seglen[seg] + v);
}

/* Segment from's count joins segment to's. */
static void move_seglen(struct rcu_segcblist *rsclp, int from, int to)
{
	if (from == to)
		return;
	long len = rsclp->seglen[from];
	if (!len)
		return;
	add_seglen(rsclp, to, len);
	set_seglen(rsclp, from, 0);
}

extern "C" {

void rcu_segcblist_init(struct rcu_segcblist *rsclp)
{
	rsclp->head = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		rsclp->tails[i] = &rsclp->head;
		rsclp->gp_seq[i] = 0;
		set_seglen(rsclp, i, 0);
	}
	atomic_long_set(&rsclp->len, 0);
	// A new list belongs to its own CPU until a thread takes it over:
	// without softirq-only it would count as offloaded, and with no
	// offload thread its callbacks would never run.
	rsclp->flags = SEGCBLIST_ENABLED | SEGCBLIST_SOFTIRQ_ONLY;
}

void rcu_segcblist_disable(struct rcu_segcblist *rsclp)
{
	WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
	WRITE_ONCE(rsclp->flags, rsclp->flags & ~SEGCBLIST_ENABLED);
}

void rcu_segcblist_offload(struct rcu_segcblist *rsclp, bool offload)
{
	if (offload)
		WRITE_ONCE(rsclp->flags,
			   (rsclp->flags & ~SEGCBLIST_SOFTIRQ_ONLY) | SEGCBLIST_OFFLOADED);
	else
		WRITE_ONCE(rsclp->flags, rsclp->flags & ~SEGCBLIST_OFFLOADED);
}

/*
 * Other CPUs read the count without the list's lock (rcu_barrier): a
 * callback is counted before it is linked and uncounted after it left.
 */
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v)
{
	smp_mb__before_atomic();
	atomic_long_add(v, &rsclp->len);
	smp_mb__after_atomic();
}

void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp)
{
	rcu_segcblist_add_len(rsclp, 1);
}

long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp)
{
	long len = 0;
	for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++)
		len += rsclp->seglen[i];
	return len;
}

bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) &&
	       &rsclp->head != READ_ONCE(rsclp->tails[RCU_DONE_TAIL]);
}

bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) &&
	       !rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL);
}

struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? rsclp->head : nullptr;
}

struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? *rsclp->tails[RCU_DONE_TAIL] : nullptr;
}

bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return false;
	*lp = rsclp->gp_seq[RCU_WAIT_TAIL];
	return true;
}

void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp)
{
	rcu_segcblist_inc_len(rsclp);
	add_seglen(rsclp, RCU_NEXT_TAIL, 1);
	rhp->next = nullptr;
	WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rhp);
	WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], &rhp->next);
}

/*
 * Queues rhp behind the last callback there is, in that callback's
 * segment: it runs only after everything queued before it (rcu_barrier).
 */
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp)
{
	if (rcu_segcblist_n_cbs(rsclp) == 0)
		return false;
	rcu_segcblist_inc_len(rsclp);
	rhp->next = nullptr;
	int i;
	for (i = RCU_NEXT_TAIL; i > RCU_DONE_TAIL; i--)
		if (rsclp->tails[i] != rsclp->tails[i - 1])
			break;
	add_seglen(rsclp, i, 1);
	WRITE_ONCE(*rsclp->tails[i], rhp);
	for (; i <= RCU_NEXT_TAIL; i++)
		WRITE_ONCE(rsclp->tails[i], &rhp->next);
	return true;
}

void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_ready_cbs(rsclp))
		return;
	rclp->len = rsclp->seglen[RCU_DONE_TAIL];
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, *rsclp->tails[RCU_DONE_TAIL]);
	WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
	rclp->tail = rsclp->tails[RCU_DONE_TAIL];
	for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_DONE_TAIL; i--)
		if (rsclp->tails[i] == rsclp->tails[RCU_DONE_TAIL])
			WRITE_ONCE(rsclp->tails[i], &rsclp->head);
	set_seglen(rsclp, RCU_DONE_TAIL, 0);
}

void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rcu_segcblist_pend_cbs(rsclp))
		return;
	rclp->len = 0;
	*rclp->tail = *rsclp->tails[RCU_DONE_TAIL];
	rclp->tail = rsclp->tails[RCU_NEXT_TAIL];
	WRITE_ONCE(*rsclp->tails[RCU_DONE_TAIL], nullptr);
	for (int i = RCU_DONE_TAIL + 1; i < RCU_CBLIST_NSEGS; i++) {
		rclp->len += rsclp->seglen[i];
		WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_DONE_TAIL]);
		set_seglen(rsclp, i, 0);
	}
}

void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	rcu_segcblist_add_len(rsclp, rclp->len);
}

void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	add_seglen(rsclp, RCU_DONE_TAIL, rclp->len);
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, rclp->head);
	for (int i = RCU_DONE_TAIL; i < RCU_CBLIST_NSEGS; i++) {
		if (&rsclp->head == rsclp->tails[i])
			WRITE_ONCE(rsclp->tails[i], rclp->tail);
		else
			break;
	}
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
}

void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	add_seglen(rsclp, RCU_NEXT_TAIL, rclp->len);
	WRITE_ONCE(*rsclp->tails[RCU_NEXT_TAIL], rclp->head);
	WRITE_ONCE(rsclp->tails[RCU_NEXT_TAIL], rclp->tail);
}

void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
		return;

	// Every segment whose grace period has ended joins done.
	int i;
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (ULONG_CMP_LT(seq, rsclp->gp_seq[i]))
			break;
		WRITE_ONCE(rsclp->tails[RCU_DONE_TAIL], rsclp->tails[i]);
		move_seglen(rsclp, i, RCU_DONE_TAIL);
	}
	if (i == RCU_WAIT_TAIL)
		return;

	// The moved segments are empty now: they end where done ends.
	int j;
	for (j = RCU_WAIT_TAIL; j < i; j++)
		WRITE_ONCE(rsclp->tails[j], rsclp->tails[RCU_DONE_TAIL]);

	// Shift the still-waiting segments down into the freed slots.
	for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		if (rsclp->tails[j] == rsclp->tails[RCU_NEXT_TAIL])
			break;
		WRITE_ONCE(rsclp->tails[j], rsclp->tails[i]);
		move_seglen(rsclp, i, j);
		rsclp->gp_seq[j] = rsclp->gp_seq[i];
	}
}

bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_restempty(rsclp, RCU_DONE_TAIL))
		return false;

	// Find the newest segment that already waits for an earlier grace
	// period: everything after it can share the one asked for now.
	int i;
	for (i = RCU_NEXT_READY_TAIL; i > RCU_DONE_TAIL; i--)
		if (!rcu_segcblist_segempty(rsclp, i) && ULONG_CMP_LT(rsclp->gp_seq[i], seq))
			break;

	if (rcu_segcblist_restempty(rsclp, i) || ++i >= RCU_NEXT_TAIL)
		return false;

	for (int j = i + 1; j <= RCU_NEXT_TAIL; j++)
		move_seglen(rsclp, j, i);

	for (; i < RCU_NEXT_TAIL; i++) {
		WRITE_ONCE(rsclp->tails[i], rsclp->tails[RCU_NEXT_TAIL]);
		rsclp->gp_seq[i] = seq;
	}
	return true;
}

void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp)
{
	struct rcu_cblist donecbs, pendcbs;

	rcu_cblist_init(&donecbs);
	rcu_cblist_init(&pendcbs);

	atomic_long_set(&src_rsclp->len, 0);
	rcu_segcblist_extract_done_cbs(src_rsclp, &donecbs);
	rcu_segcblist_extract_pend_cbs(src_rsclp, &pendcbs);

	rcu_segcblist_add_len(dst_rsclp, donecbs.len + pendcbs.len);
	rcu_segcblist_insert_done_cbs(dst_rsclp, &donecbs);
	rcu_segcblist_insert_pend_cbs(dst_rsclp, &pendcbs);

	rcu_segcblist_init(src_rsclp);
}

} // extern "C"
