/* A runqueue's task count read without its lock must not build. */
#include "kernel/sched/sched.h"

unsigned int probe_nr_running(struct rq *rq)
{
#ifdef TAKE_LOCK
	raw_spin_guard g(&rq->lock);
#endif
	return rq->nr_running;
}
