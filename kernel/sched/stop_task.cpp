/*
 * The stop class
 * PENDING:  the highest class, whose task is a CPU's stopper thread.:the CPU stopper threads. Until then no task is in this class: it picks
 * nothing, and a task queued on it is a bug.
 */
#include "sched.h"

static void enqueue_task_stop(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static void dequeue_task_stop(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static void yield_task_stop(struct rq *)
{
}

static void check_preempt_curr_stop(struct rq *, struct task_struct *, int)
{
}

static struct task_struct *pick_next_task_stop(struct rq *)
{
	return nullptr;
}

static void put_prev_task_stop(struct rq *, struct task_struct *)
{
}

static int select_task_rq_stop(struct task_struct *p, int, int)
{
	return static_cast<int>(task_cpu(p));
}

static void set_next_task_stop(struct rq *, struct task_struct *, bool)
{
}

static void task_tick_stop(struct rq *, struct task_struct *, int)
{
}

static void switched_to_stop(struct rq *, struct task_struct *)
{
}

static void prio_changed_stop(struct rq *, struct task_struct *, int)
{
}

static void update_curr_stop(struct rq *)
{
}

static int balance_stop(struct rq *rq, struct task_struct *, struct rq_flags *)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

extern "C" const struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.select_task_rq = select_task_rq_stop,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_next_task = set_next_task_stop,
	.task_tick = task_tick_stop,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_stop,
	.task_change_group = nullptr,
	.balance = balance_stop,
	.find_lock_rq = nullptr,
};
