/*
 * What the classes that hold no task yet answer to the scheduler.
 */
#include "empty_class.h"

void empty_class_yield_task(struct rq *)
{
}

void empty_class_check_preempt_curr(struct rq *, struct task_struct *, int)
{
}

struct task_struct *empty_class_pick_next_task(struct rq *)
{
	return nullptr;
}

void empty_class_put_prev_task(struct rq *, struct task_struct *)
{
}

int empty_class_select_task_rq(struct task_struct *p, int, int)
{
	return static_cast<int>(task_cpu(p));
}

void empty_class_set_next_task(struct rq *, struct task_struct *, bool)
{
}

void empty_class_task_tick(struct rq *, struct task_struct *, int)
{
}

void empty_class_switched_to(struct rq *, struct task_struct *)
{
}

void empty_class_prio_changed(struct rq *, struct task_struct *, int)
{
}

void empty_class_update_curr(struct rq *)
{
}

int empty_class_balance(struct rq *, struct task_struct *, struct rq_flags *)
{
	return 0;
}
