/*
 * Running a task's queued work, until the queueing side exists: whatever
 * is on the list runs, newest first, until the list stays empty.
 */
#include <tovek/atomic.h>
#include <tovek/sched.h>
#include <tovek/task_work.h>

extern "C" void task_work_run(void)
{
	struct task_struct *task = current;
	for (;;) {
		struct callback_head *work = xchg(&task->task_works, nullptr);
		if (!work)
			return;
		while (work) {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
		}
	}
}
