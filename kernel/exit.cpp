/*
 * Ending the current task.
 * PENDING(task): processes (releasing the task's resources, notifying the
 * parent, reaping). Until then only kernel threads other than the first
 * end here; a user task can only leave through its exit hook, which only
 * the in-kernel user-mode test harness sets, and the boot task and the
 * first thread must never exit.
 */
#include <tovek/completion.h>
#include <tovek/kernel.h>
#include <tovek/sched.h>
#include <tovek/signal.h>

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
	// Kernel threads are reaped at once: the switch away drops the last
	// reference of the task's own.
	do_task_dead();
}
