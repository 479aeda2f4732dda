/*
 * The deadline class.
 * PENDING: the deadline class. Until then no task is in this class: it picks
 * nothing, and a task queued on it is a bug.
 */
#include "sched.h"

static void enqueue_task_dl(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static void dequeue_task_dl(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static void yield_task_dl(struct rq *)
{
}

static void check_preempt_curr_dl(struct rq *, struct task_struct *, int)
{
}

static struct task_struct *pick_next_task_dl(struct rq *)
{
	return nullptr;
}

static void put_prev_task_dl(struct rq *, struct task_struct *)
{
}

static int select_task_rq_dl(struct task_struct *p, int, int)
{
	return static_cast<int>(task_cpu(p));
}

static void set_next_task_dl(struct rq *, struct task_struct *, bool)
{
}

static void task_tick_dl(struct rq *, struct task_struct *, int)
{
}

static void switched_to_dl(struct rq *, struct task_struct *)
{
}

static void prio_changed_dl(struct rq *, struct task_struct *, int)
{
}

static void update_curr_dl(struct rq *)
{
}

static int balance_dl(struct rq *, struct task_struct *, struct rq_flags *)
{
	return 0;
}

extern "C" const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_next_task = set_next_task_dl,
	.task_tick = task_tick_dl,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
	.task_change_group = nullptr,
	.balance = balance_dl,
	.find_lock_rq = nullptr,
};
