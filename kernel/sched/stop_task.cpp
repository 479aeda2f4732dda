/*
 * The stop class: the highest class, whose task is a CPU's stopper thread.
 * PENDING: the CPU stopper threads. Until then no task is in this class: it
 * picks nothing, and a task queued on it is a bug.
 */
#include "empty_class.h"

static void enqueue_task_stop(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static void dequeue_task_stop(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static int balance_stop(struct rq *rq, struct task_struct *, struct rq_flags *)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

extern "C" const struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = empty_class_yield_task,
	.yield_to_task = nullptr,
	.check_preempt_curr = empty_class_check_preempt_curr,
	.pick_next_task = empty_class_pick_next_task,
	.put_prev_task = empty_class_put_prev_task,
	.select_task_rq = empty_class_select_task_rq,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_next_task = empty_class_set_next_task,
	.task_tick = empty_class_task_tick,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = empty_class_switched_to,
	.prio_changed = empty_class_prio_changed,
	.get_rr_interval = nullptr,
	.update_curr = empty_class_update_curr,
	.task_change_group = nullptr,
	.balance = balance_stop,
	.find_lock_rq = nullptr,
};
