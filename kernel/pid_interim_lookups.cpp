/*
 * Looking pids up by number, until the id map exists: a walk of every
 * thread for the number as a thread, group, process-group or session id.
 * Slow but exact; callers hold rcu_read_lock (find_get_pid takes it).
 */
#include <tovek/pid.h>
#include <tovek/rcupdate.h>
#include <tovek/sched/thread_group.h>

extern "C" {

struct pid *find_vpid(int nr)
{
	if (nr <= 0)
		return nullptr;
	struct task_struct *p, *t;
	for_each_process(p) {
		if (pid_nr(task_pgrp(p)) == nr)
			return task_pgrp(p);
		if (pid_nr(task_session(p)) == nr)
			return task_session(p);
		for_each_thread(p, t) {
			struct pid *id = READ_ONCE(t->thread_pid);
			if (pid_nr(id) == nr)
				return id;
		}
	}
	return nullptr;
}

struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = rcu_dereference_raw(pid->tasks[type].first);
	return first ? container_of(first, struct task_struct, pid_links[type]) : nullptr;
}

}
