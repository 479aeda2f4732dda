/*
 * Interim lookup of a task by thread id: a walk of the process list and
 * each process's threads, until pids can be looked up directly.
 */
#include <tovek/rculist.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>

extern "C" struct task_struct *find_task_by_vpid(int nr)
{
	struct task_struct *leader;
	list_for_each_entry_rcu(leader, &init_task.tasks, tasks) {
		struct task_struct *t;
		list_for_each_entry_rcu(t, &leader->signal->thread_head, thread_node) {
			if (t->pid == nr)
				return t;
		}
	}
	return nullptr;
}
