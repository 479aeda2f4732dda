/*
 * Marking a subtree as having a child subreaper above it, so its orphans
 * look for one when they are reparented.
 */
#include <tovek/pid.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>

extern "C" int propagate_has_child_subreaper(struct task_struct *p, void *)
{
	// A marked process's subtree was marked with it, and a namespace's
	// init is the reaper of everything below it: neither needs a visit.
	if (p->signal->has_child_subreaper || is_child_reaper(task_pid(p)))
		return 0;
	p->signal->has_child_subreaper = 1;
	return 1;
}
