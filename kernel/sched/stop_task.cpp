/*
 * The stop class: the highest class, whose only task on a CPU is that
 * CPU's stopper thread. It runs before anything else once it has work,
 * never moves, and is never preempted by another class.
 */
#include "empty_class.h"

static void enqueue_task_stop(struct rq *rq, struct task_struct *, int) __must_hold(rq->lock)
{
	add_nr_running(rq, 1);
}

static void dequeue_task_stop(struct rq *rq, struct task_struct *, int) __must_hold(rq->lock)
{
	sub_nr_running(rq, 1);
}

static int balance_stop(struct rq *rq, struct task_struct *, struct rq_flags *)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

static void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool)
{
	stop->se.exec_start = rq_clock_task(rq);
}

static struct task_struct *pick_next_task_stop(struct rq *rq)
{
	if (!balance_stop(rq, nullptr, nullptr))
		return nullptr;
	set_next_task_stop(rq, rq->stop, true);
	return rq->stop;
}

/* Charges the slice just run, so that the stopper's time is accounted too. */
static void update_curr_stop(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	u64 now = rq_clock_task(rq);
	s64 delta = static_cast<s64>(now - curr->se.exec_start);
	if (delta < 0)
		delta = 0;
	curr->se.sum_exec_runtime += static_cast<u64>(delta);
	curr->se.exec_start = now;
}

static void put_prev_task_stop(struct rq *rq, struct task_struct *)
{
	update_curr_stop(rq);
}

/* The stopper is bound to its CPU. */
static int select_task_rq_stop(struct task_struct *p, int, int)
{
	return static_cast<int>(task_cpu(p));
}

static void yield_task_stop(struct rq *)
{
	// A stopper never yields: it runs its works and sleeps.
	BUG();
}

static constexpr struct sched_class make_stop_class()
{
	struct sched_class c = empty_sched_class(&dl_sched_class, enqueue_task_stop, dequeue_task_stop, balance_stop);
	c.yield_task = yield_task_stop;
	c.pick_next_task = pick_next_task_stop;
	c.put_prev_task = put_prev_task_stop;
	c.select_task_rq = select_task_rq_stop;
	c.set_next_task = set_next_task_stop;
	c.set_cpus_allowed = set_cpus_allowed_common;
	c.update_curr = update_curr_stop;
	return c;
}

extern "C" constinit const struct sched_class stop_sched_class = make_stop_class();
