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
