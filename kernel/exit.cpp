/*
 * Ending the current task: do_exit gives up the task's resources in a
 * fixed order, tells its parent (exit_notify, kernel/exit_notify.cpp)
 * and leaves the CPU for good. The group exit, the exit system calls and
 * the hand-over of an address space's owner live here too.
 */
#include <asm/uaccess.h>
#include <tovek/audit.h>
#include <tovek/completion.h>
#include <tovek/cred.h>
#include <tovek/fdtable.h>
#include <tovek/fs_struct.h>
#include <tovek/hardirq.h>
#include <tovek/hrtimer.h>
#include <tovek/iocontext.h>
#include <tovek/ipc_task.h>
#include <tovek/kernel.h>
#include <tovek/mm.h>
#include <tovek/nsproxy.h>
#include <tovek/preempt.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/rwsem.h>
#include <tovek/sched.h>
#include <tovek/sched/coredump.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/thread_group.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <tovek/syscalls.h>
#include <tovek/task_work.h>
#include <tovek/tty.h>

#include "exit_internal.h"

namespace {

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
	// PENDING(vfs): the core-dump rendezvous (a dumper gathering the
	// threads through mm->core_state); no core is dumped yet.
	mmgrab(mm);
	BUG_ON(mm != tsk->active_mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	tsk->user_dumpable = get_dumpable(mm) == SUID_DUMP_USER;
	up_read(&mm->mmap_lock);
	// The CPU keeps mm as the lazy active one: the switch away drops it.
	task_unlock(tsk);
	mm_update_next_owner(mm);
	mmput(mm);
	// PENDING(oom): exit_oom_victim for a task the OOM killer chose; none is chosen yet.
}

} // namespace

extern "C" {

void do_exit(long code)
{
	struct task_struct *tsk = current;

	// PENDING(block): a warning for a block plug still holding requests.
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");

	// An exit from a kernel access (an oops) must not leave the kernel's
	// limit behind: it is checked again on any return to user mode.
	current_thread_info()->addr_limit = USER_DS;
	set_thread_flag(TF_FSCHECK);

	if (unlikely(preempt_count())) {
		pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
			preempt_count());
		current_thread_info()->preempt.count = 0;
	}
	// PENDING(perf): profile_task_exit, for the profiler.
	// PENDING(ptrace): the exit event a tracer asked for.

	if (unlikely(tsk->flags & PF_EXITING)) {
		pr_alert("Fixing recursive fault but reboot is needed!\n");
		// PENDING(futex): futex_exit_recursive.
		set_current_state(TSTATE_UNINTERRUPTIBLE);
		for (;;)
			schedule();
	}

	exit_signals(tsk);
	// PENDING(task): sync_mm_rss and acct_update_integrals (task statistics).

	struct signal_struct *sig = tsk->signal;
	bool group_dead = atomic_dec_and_test(&sig->live);
	if (group_dead) {
		if (unlikely(is_global_init(tsk)))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      sig->group_exit_code ? sig->group_exit_code : static_cast<int>(code));
		hrtimer_cancel(&sig->real_timer);
		// PENDING(signal): exit_itimers, the group's POSIX timers.
		// The address space goes below: keep its peak for getrusage and the reaper.
		if (tsk->mm)
			setmax_mm_hiwater_rss(&sig->maxrss, tsk->mm);
	}
	// PENDING(task): acct_collect, for BSD process accounting.
	// PENDING(audit): tty_audit_exit for a dead group.

	audit_free(tsk);
	tsk->exit_code = static_cast<int>(code);
	// PENDING(task): taskstats_exit (task statistics).

	exit_mm();

	// PENDING(task): acct_process for a dead group (BSD process accounting).
	// PENDING(trace): the sched_process_exit event.
	exit_sem(tsk);
	// PENDING(ipc): exit_shm, System V shared memory.
	exit_files(tsk);
	exit_fs(tsk);
	if (group_dead)
		disassociate_ctty(1);
	exit_task_namespaces(tsk);
	task_work_run();
	// PENDING(perf): perf_event_exit_task.
	// PENDING(sched-balance): sched_autogroup_exit_task (task groups).
	// PENDING(cgroup): cgroup_exit.
	// PENDING(ptrace): flush_ptrace_hw_breakpoint.
	// PENDING(rcu-tasks): exit_tasks_rcu_start.

	exit_notify(tsk, group_dead);

	// PENDING(net): proc_exit_connector.
	// PENDING(numa): mpol_put_task_policy.
	kfree(tsk->pi_state_cache);
	tsk->pi_state_cache = nullptr;
	if (tsk->io_context)
		exit_io_context(tsk);
	// PENDING(vfs): the splice pipe.
	if (tsk->task_frag.page)
		put_page(tsk->task_frag.page);
	exit_task_stack_account(tsk);
	// PENDING(reclaim): nr_dirtied added to this CPU's dirty_throttle_leaks.
	exit_rcu();
	// PENDING(rcu-tasks): exit_tasks_rcu_finish.
	do_task_dead();
}

void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

void do_group_exit(int exit_code)
{
	struct signal_struct *sig = current->signal;

	// Core dumps end their threads elsewhere.
	BUG_ON(exit_code & 0x80);

	if (sig->flags & SGF_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *const sighand = current->sighand;
		spin_irq_guard g(&sighand->siglock);
		if (sig->flags & SGF_GROUP_EXIT || sig->group_exit_task) {
			// Another thread won the race: its status is the group's.
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SGF_GROUP_EXIT;
			zap_other_threads(current);
		}
	}
	do_exit(exit_code);
}

/*
 * The exiting owner of mm hands it over: to a child, a sibling, or any
 * other task using it, or to nobody when it was the last user.
 */
void mm_update_next_owner(struct mm_struct *mm)
{
	struct task_struct *c, *g, *p = current;

retry:
	if (mm->owner != p)
		return;
	if (atomic_read(&mm->mm_users) <= 1) {
		WRITE_ONCE(mm->owner, nullptr);
		return;
	}

	read_lock(&tasklist_lock);
	list_for_each_entry(c, &p->children, sibling) {
		if (c->mm == mm)
			goto assign_new_owner;
	}
	list_for_each_entry(c, &p->real_parent->children, sibling) {
		if (c->mm == mm)
			goto assign_new_owner;
	}
	for_each_process(g) {
		if (g->flags & PF_KTHREAD)
			continue;
		for_each_thread(g, c) {
			if (c->mm == mm)
				goto assign_new_owner;
			if (c->mm)
				break;
		}
	}
	read_unlock(&tasklist_lock);
	// Nobody else holds a user reference that shows: no owner.
	WRITE_ONCE(mm->owner, nullptr);
	return;

assign_new_owner:
	BUG_ON(c == p);
	get_task_struct(c);
	task_lock(c);
	read_unlock(&tasklist_lock);
	if (c->mm != mm) {
		// It let go of mm meanwhile: look again.
		task_unlock(c);
		put_task_struct(c);
		goto retry;
	}
	WRITE_ONCE(mm->owner, c);
	task_unlock(c);
	put_task_struct(c);
}

static long sys_exit(int error_code)
{
	do_exit((error_code & 0xff) << 8);
}

static long sys_exit_group(int error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

}

SYSCALL_WRAPPER(exit, sys_exit)
SYSCALL_WRAPPER(exit_group, sys_exit_group)
