/*
 * The real-time class.
 * PENDING(sched-rt): the real-time class. Until then no task is in this class: it picks
 * nothing, and a task queued on it is a bug.
 */
#include "empty_class.h"

static void enqueue_task_rt(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

static void dequeue_task_rt(struct rq *, struct task_struct *, int)
{
	WARN_ON_ONCE(1);
}

extern "C" constinit const struct sched_class rt_sched_class =
	empty_sched_class(&fair_sched_class, enqueue_task_rt, dequeue_task_rt);
