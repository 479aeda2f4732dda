/*
 * The high-resolution preemption tick: a class that wants its running
 * task looked at exactly when its slice ends, rather than at the next
 * periodic tick, arms this timer. Its expiry runs the class's tick with
 * queued set, which marks a tick of this timer.
 */
#include <tovek/bug.h>
#include "sched.h"

/* No slice is shorter: a shorter one would spend the CPU on timer interrupts. */
static constexpr s64 hrtick_min_delay_ns = 10000;

static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
	struct rq *rq = container_of(timer, struct rq, hrtick_timer);
	WARN_ON_ONCE(cpu_of(rq) != static_cast<int>(smp_processor_id()));
	struct rq_flags rf;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	rq->curr->sched_class->task_tick(rq, rq->curr, 1);
	rq_unlock(rq, &rf);
	return HRTIMER_NORESTART;
}

static void hrtick_restart(struct rq *rq) __must_hold(rq->lock)
{
	hrtimer_start(&rq->hrtick_timer, rq->hrtick_time, HRTIMER_MODE_ABS_PINNED_HARD);
}

/* The cross-call that arms the timer on its own CPU. */
static void __hrtick_start(void *arg)
{
	struct rq *rq = static_cast<struct rq *>(arg);
	struct rq_flags rf;
	rq_lock(rq, &rf);
	hrtick_restart(rq);
	rq_unlock(rq, &rf);
}

extern "C" {

void hrtick_start(struct rq *rq, u64 delay)
{
	struct hrtimer *timer = &rq->hrtick_timer;
	s64 delta = static_cast<s64>(delay) > hrtick_min_delay_ns ? static_cast<s64>(delay) : hrtick_min_delay_ns;
	rq->hrtick_time = ktime_add_ns(timer->base->get_time(), delta);
	if (cpu_of(rq) == static_cast<int>(smp_processor_id()))
		hrtick_restart(rq);
	else
		smp_call_function_single_async(cpu_of(rq), &rq->hrtick_csd);
}

void hrtick_clear(struct rq *rq)
{
	if (hrtimer_active(&rq->hrtick_timer))
		hrtimer_cancel(&rq->hrtick_timer);
}

void hrtick_rq_init(struct rq *rq)
{
	INIT_CSD(&rq->hrtick_csd, __hrtick_start, rq);
	hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	rq->hrtick_timer.function = hrtick;
}

} // extern "C"
