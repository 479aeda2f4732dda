/*
 * Ending the current task.
 * PENDING: processes (releasing the task's resources, notifying the
 * parent, reaping, and switching away for good). Until then a task that
 * exits can only leave through its exit hook, which only the in-kernel
 * user-mode test harness sets; the boot task must never exit.
 */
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
	panic("Attempted to kill init! exitcode=0x%08lx\n", static_cast<unsigned long>(code));
}
