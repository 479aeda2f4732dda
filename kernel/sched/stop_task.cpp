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

extern "C" constinit const struct sched_class stop_sched_class =
	empty_sched_class(&dl_sched_class, enqueue_task_stop, dequeue_task_stop, balance_stop);
