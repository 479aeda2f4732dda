/*
 * Ending the current task, and freeing its record once no reader under
 * RCU can still hold it.
 * PENDING(task): processes (releasing the task's resources, notifying the
 * parent, reaping). Until then only kernel threads other than the first
 * end here; a user task can only leave through its exit hook, which only
 * the in-kernel user-mode test harness sets, and the boot task and the
 * first thread must never exit.
 */
#include <tovek/completion.h>
#include <tovek/kernel.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/signal.h>
#include <tovek/sched/task.h>

/* A grace period after the last RCU user: no reader can still hold the task. */
static void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	// PENDING(perf): the delayed put of the task's performance events.
	// PENDING(trace): the sched_process_free event.
	put_task_struct(tsk);
}

extern "C" void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

extern "C" void do_exit(long code)
{
	struct task_struct *tsk = current;

	if (tsk->exit_hook)
		tsk->exit_hook(tsk, code);
	if (!tsk->pid)
		panic("Attempted to kill the idle task!");
	if (tsk->pid == 1 || !(tsk->flags & PF_KTHREAD))
		panic("Attempted to kill init! exitcode=0x%08lx\n", static_cast<unsigned long>(code));
	tsk->flags |= PF_EXITING;
	tsk->exit_code = static_cast<int>(code);
	// Whoever waits for the task's end (kthread_stop) may read exit_code now.
	if (struct completion *done = xchg(&tsk->vfork_done, static_cast<struct completion *>(nullptr)))
		complete_all(done);
	// Kernel threads are reaped at once: the task stops being visible
	// here, and the switch away drops the scheduler's reference.
	// PENDING(task): release_task drops this one once tasks are reaped.
	put_task_struct_rcu_user(tsk);
	do_task_dead();
}
