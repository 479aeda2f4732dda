/*
 * The operations of a class that holds no task yet: it picks nothing,
 * places a task where it already is, and has nothing to account. Each
 * such class still warns from its own enqueue and dequeue, so that a
 * report names the class a task was wrongly queued on.
 */
#pragma once

#include "sched.h"

void empty_class_yield_task(struct rq *rq);
void empty_class_check_preempt_curr(struct rq *rq, struct task_struct *p, int flags);
struct task_struct *empty_class_pick_next_task(struct rq *rq);
void empty_class_put_prev_task(struct rq *rq, struct task_struct *p);
int empty_class_select_task_rq(struct task_struct *p, int task_cpu, int flags);
void empty_class_set_next_task(struct rq *rq, struct task_struct *p, bool first);
void empty_class_task_tick(struct rq *rq, struct task_struct *p, int queued);
void empty_class_switched_to(struct rq *rq, struct task_struct *p);
void empty_class_prio_changed(struct rq *rq, struct task_struct *p, int oldprio);
void empty_class_update_curr(struct rq *rq);
int empty_class_balance(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);

/*
 * The table of such a class: its place in the chain, its own warning
 * enqueue and dequeue, and a balance step where the class has one.
 */
constexpr struct sched_class empty_sched_class(const struct sched_class *next,
					       decltype(sched_class::enqueue_task) enqueue,
					       decltype(sched_class::dequeue_task) dequeue,
					       decltype(sched_class::balance) balance = empty_class_balance)
{
	struct sched_class c = {};
	c.next = next;
	c.enqueue_task = enqueue;
	c.dequeue_task = dequeue;
	c.yield_task = empty_class_yield_task;
	c.check_preempt_curr = empty_class_check_preempt_curr;
	c.pick_next_task = empty_class_pick_next_task;
	c.put_prev_task = empty_class_put_prev_task;
	c.select_task_rq = empty_class_select_task_rq;
	c.set_next_task = empty_class_set_next_task;
	c.task_tick = empty_class_task_tick;
	c.switched_to = empty_class_switched_to;
	c.prio_changed = empty_class_prio_changed;
	c.update_curr = empty_class_update_curr;
	c.balance = balance;
	return c;
}
