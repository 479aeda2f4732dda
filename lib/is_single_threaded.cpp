/*
 * Whether the caller is alone with its address space: exec and unshare
 * may then change it without telling anyone.
 */
#include <tovek/mm_types.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/thread_group.h>

extern "C" bool current_is_single_threaded(void)
{
	struct task_struct *task = current;
	struct mm_struct *mm = task->mm;

	if (atomic_read(&task->signal->live) != 1)
		return false;
	// A task without an address space shares none.
	if (!mm || atomic_read(&mm->mm_users) == 1)
		return true;

	// Another process may share it (CLONE_VM without CLONE_THREAD).
	rcu_read_lock();
	struct task_struct *p;
	bool alone = true;
	for_each_process(p) {
		if ((p->flags & PF_KTHREAD) || p == task->group_leader)
			continue;
		struct task_struct *t;
		for_each_thread(p, t) {
			if (t->mm == mm) {
				alone = false;
				goto out;
			}
			// The threads of a group share one address space.
			if (t->mm)
				break;
		}
	}
out:
	rcu_read_unlock();
	return alone;
}
