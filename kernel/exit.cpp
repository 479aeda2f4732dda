/*
 * Ending the current task, and freeing its record once no reader under
 * RCU can still hold it.
 * PENDING(task): processes (exit_notify, reparenting, zombies and
 * reaping by wait). Until then only kernel threads other than the first
 * end here and are released at once; a user task can only leave through
 * its exit hook, which only the in-kernel user-mode test harness sets,
 * and the boot task and the first thread must never exit.
 */
#include <tovek/completion.h>
#include <tovek/cred.h>
#include <tovek/kernel.h>
#include <tovek/nsproxy.h>
#include <tovek/percpu.h>
#include <tovek/pid.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/signal.h>

extern "C" {
DECLARE_PER_CPU(unsigned long, process_counts);
}

namespace {

/* A grace period after the last RCU user: no reader can still hold the task. */
void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	// PENDING(perf): the delayed put of the task's performance events.
	// PENDING(trace): the sched_process_free event.
	put_task_struct(tsk);
}

/* Takes the task out of its group and the task tree; the handler table goes with the last user. */
void unhash_task(struct task_struct *p) __must_hold(tasklist_lock)
{
	struct sighand_struct *sighand = p->sighand;
	struct signal_struct *sig = p->signal;
	{
		spin_guard g(&sighand->siglock);
		detach_pid(p, PIDTYPE_PID);
		if (thread_group_leader(p)) {
			detach_pid(p, PIDTYPE_TGID);
			detach_pid(p, PIDTYPE_PGID);
			detach_pid(p, PIDTYPE_SID);
			list_del_rcu(&p->tasks);
			list_del_init(&p->sibling);
			(*this_cpu_ptr(&process_counts))--;
		}
		list_del_rcu(&p->thread_group);
		list_del_rcu(&p->thread_node);
		sig->nr_threads--;
		nr_threads--;
		p->sighand = nullptr;
	}
	__cleanup_sighand(sighand);
}

/*
 * The task lets go of its address space. The record stays referenced as
 * the active one until the scheduler switches away from the task.
 */
void exit_mm(void)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	exit_mm_release(tsk, mm);
	if (!mm)
		return;
	down_read(&mm->mmap_lock);
	mmgrab(mm);
	WARN_ON_ONCE(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	task_unlock(tsk);
	up_read(&mm->mmap_lock);
	mmput(mm);
}

/*
 * The release a reaped task gets: it stops counting for its user, leaves
 * the tree, and its visibility reference goes.
 */
void release_task(struct task_struct *p)
{
	atomic_dec(&p->real_cred->user->processes);
	write_lock_irq(&tasklist_lock);
	unhash_task(p);
	write_unlock_irq(&tasklist_lock);
	put_task_struct_rcu_user(p);
}

} // namespace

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
	exit_task_stack_account(tsk);
	// Whoever waits for the task's end (kthread_stop) may read exit_code now.
	exit_mm();
	exit_task_namespaces(tsk);
	// Kernel threads are reaped at once: the task stops being visible
	// here, and the switch away drops the scheduler's reference and the stack.
	tsk->exit_state = TSTATE_EXIT_DEAD;
	release_task(tsk);
	do_task_dead();
}
