/*
 * Task work. The queue is a stack pushed lock-free; runs and cancels
 * agree through pi_lock and the exchange on the head, so a cancel never
 * unlinks an entry a run has already taken.
 */
#include <tovek/atomic.h>
#include <tovek/bug.h>
#include <tovek/errno.h>
#include <tovek/sched.h>
#include <tovek/sched/jobctl.h>
#include <tovek/sched/signal.h>
#include <tovek/spinlock.h>
#include <tovek/task_work.h>

namespace {

/* Stored as the head once the task has run its last work: the queue is closed. */
struct callback_head work_exited;

/* Makes the task leave interruptible sleeps and run its work from the signal path. */
void notify_signal(struct task_struct *task) __no_lock_check("__lock_task_sighand returns the table locked")
{
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(task, &flags);
	// A task without a handler table is past its signals and will not run it.
	if (sighand) {
		task->jobctl |= JC_TASK_WORK;
		signal_wake_up_state(task, 0);
		spin_unlock_irqrestore(&sighand->siglock, flags);
	}
}

} // namespace

extern "C" {

int task_work_add(struct task_struct *task, struct callback_head *work, enum task_work_notify_mode notify)
{
	struct callback_head *head = READ_ONCE(task->task_works);
	do {
		if (head == &work_exited)
			return -ESRCH;
		work->next = head;
	} while (!try_cmpxchg(&task->task_works, &head, work));

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!test_and_set_bit(TF_NOTIFY_RESUME, &task->thread_info.flags))
			kick_process(task);
		break;
	case TWA_SIGNAL:
		notify_signal(task);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
	if (!READ_ONCE(task->task_works))
		return nullptr;

	raw_spin_lock_irqsave_guard g(&task->pi_lock);
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	// Only new entries can appear at the head meanwhile; a failed unlink rereads the link.
	while ((work = READ_ONCE(*pprev))) {
		if (work->func != func)
			pprev = &work->next;
		else if (cmpxchg(pprev, work, work->next) == work)
			break;
	}
	return work;
}

void task_work_run(void)
{
	struct task_struct *task = current;

	for (;;) {
		struct callback_head *work;
		{
			raw_spin_lock_irqsave_guard g(&task->pi_lock);
			work = READ_ONCE(task->task_works);
			for (;;) {
				if (work == &work_exited)
					return;
				struct callback_head *head = nullptr;
				if (!work) {
					if (!(task->flags & PF_EXITING))
						break;
					head = &work_exited;
				}
				if (try_cmpxchg(&task->task_works, &work, head))
					break;
			}
		}
		if (!work)
			return;

		// Newest first; a callback may free or requeue its own entry.
		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}

} // extern "C"
