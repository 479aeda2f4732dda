/*
 * What an exit tells others: the children go to a new parent, the parent
 * learns of the end (or will not wait, and the task is released at once),
 * orphaned process groups with stopped members are woken. release_task
 * is the final unlink of a dead task from every table, by whoever reaped
 * it; its record goes after a grace period.
 */
#include <tovek/cred.h>
#include <tovek/kernel.h>
#include <tovek/percpu.h>
#include <tovek/perf_event.h>
#include <tovek/pid.h>
#include <tovek/random.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/rcuwait.h>
#include <tovek/sched.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/sched/thread_group.h>
#include <tovek/seqlock.h>
#include <tovek/signal.h>
#include <tovek/tty.h>
#include <tovek/wait.h>
#include <asm/processor.h>

#include "exit_internal.h"

extern "C" {
DECLARE_PER_CPU(unsigned long, process_counts);
}

namespace {

/* A grace period after the last RCU user: no reader can still hold the task. */
void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	perf_event_delayed_put(tsk);
	// PENDING(trace): the sched_process_free event.
	put_task_struct(tsk);
}

void __unhash_process(struct task_struct *p, bool group_dead) __must_hold(tasklist_lock)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		(*this_cpu_ptr(&process_counts))--;
	}
	list_del_rcu(&p->thread_group);
	list_del_rcu(&p->thread_node);
}

/* The thread leaves its group: its counts join the group's, its ids and links go. */
void __exit_signal(struct task_struct *p) __must_hold(tasklist_lock)
{
	struct signal_struct *sig = p->signal;
	struct sighand_struct *sighand = p->sighand;
	bool group_dead = thread_group_leader(p);
	struct tty_struct *tty = nullptr;

	spin_lock(&sighand->siglock);
	// PENDING(signal): posix_cpu_timers_exit, and posix_cpu_timers_exit_group for the group.
	if (group_dead) {
		tty = sig->tty;
		sig->tty = nullptr;
	} else {
		// An exec waiting for the other threads to go hears of the last.
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (p == sig->curr_target)
			sig->curr_target = next_thread(p);
	}
	add_device_randomness(&p->se.sum_exec_runtime, sizeof(unsigned long long));

	u64 utime, stime;
	task_cputime(p, &utime, &stime);
	write_seqlock(&sig->stats_lock);
	sig->utime += utime;
	sig->stime += stime;
	sig->gtime += task_gtime(p);
	sig->min_flt += p->min_flt;
	sig->maj_flt += p->maj_flt;
	sig->nvcsw += p->nvcsw;
	sig->nivcsw += p->nivcsw;
	sig->inblock += p->ioac.read_bytes / 512;
	sig->oublock += p->ioac.write_bytes / 512;
	sig->ioac.rchar += p->ioac.rchar;
	sig->ioac.wchar += p->ioac.wchar;
	sig->ioac.syscr += p->ioac.syscr;
	sig->ioac.syscw += p->ioac.syscw;
	sig->ioac.read_bytes += p->ioac.read_bytes;
	sig->ioac.write_bytes += p->ioac.write_bytes;
	sig->ioac.cancelled_write_bytes += p->ioac.cancelled_write_bytes;
	sig->sum_sched_runtime += p->se.sum_exec_runtime;
	sig->nr_threads--;
	__unhash_process(p, group_dead);
	write_sequnlock(&sig->stats_lock);

	init_sigpending(&p->pending);
	p->sighand = nullptr;
	spin_unlock(&sighand->siglock);

	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(p, TF_SIGPENDING);
	if (group_dead) {
		// PENDING(signal): queued records of the group's pending signals freed.
		init_sigpending(&sig->shared_pending);
		tty_kref_put(tty);
	}
}

/* A live thread of p's group, to take over what p leaves. */
struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	for_each_thread(p, t) {
		if (!(t->flags & PF_EXITING))
			return t;
	}
	return nullptr;
}

/* The reaper of the namespace; an exiting reaper hands the role to a live thread of its own. */
struct task_struct *find_child_reaper(struct task_struct *father) __must_hold(tasklist_lock)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(father);
	struct task_struct *reaper = pid_ns->child_reaper;
	if (likely(reaper != father))
		return reaper;
	reaper = find_alive_thread(father);
	if (reaper) {
		pid_ns->child_reaper = reaper;
		return reaper;
	}
	// PENDING(task): zap_pid_ns_processes, once pid namespaces other than
	// the initial one exist; the initial one's reaper never gets here
	// (its end is the system's).
	return father;
}

/*
 * The new parent of father's children: a live thread of its own group,
 * else the nearest child-subreaper ancestor (in father's namespace) with
 * a live thread, else the namespace's reaper.
 */
struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
	__must_hold(tasklist_lock)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = task_pid(father)->level;
		for (struct task_struct *reaper = father->real_parent;
		     task_pid(reaper)->level == ns_level; reaper = reaper->real_parent) {
			if (reaper == &init_task)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

/* A child passed to a parent outside father's group is reported to it afresh. */
void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
	__must_hold(tasklist_lock)
{
	if (unlikely(p->exit_state == TSTATE_EXIT_DEAD))
		return;
	// The new parent knows nothing of the signal the old one asked for.
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == TSTATE_EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = TSTATE_EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

void forget_original_parent(struct task_struct *father, struct list_head *dead) __must_hold(tasklist_lock)
{
	// PENDING(ptrace): exit_ptrace detaches the tracees; none can be attached yet.
	BUG_ON(!list_empty(&father->ptraced));

	struct task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);

	struct task_struct *p, *t;
	list_for_each_entry(p, &father->children, sibling) {
		for_each_thread(p, t) {
			rcu_assign_pointer(t->real_parent, reaper);
			// The tracer is the parent of a traced thread; father of any other.
			BUG_ON((!t->ptrace) != (t->parent == father));
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig(t->pdeath_signal, t);
		}
		// Another thread of father's group takes the children as they are.
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

bool has_stopped_jobs(struct pid *pgrp) __must_hold_shared(tasklist_lock)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p->signal->flags & SGF_STOPPED)
			return true;
	}
	return false;
}

/* Sends sig to every process of the group, as the kernel. */
void kill_pgrp_members(int sig, struct pid *pgrp) __must_hold_shared(tasklist_lock)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID])
		group_send_sig(sig, p);
}

} // namespace

void exit_notify(struct task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;

	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	tsk->exit_state = TSTATE_EXIT_ZOMBIE;
	if (unlikely(tsk->ptrace)) {
		// A leader alone tells its tracer with its own signal when the
		// tracer is of its real parent's group, else with SIGCHLD.
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
					  same_thread_group(tsk->real_parent, tsk->parent) ?
				  tsk->exit_signal :
				  SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		// A leader with threads left stays until the last of them is released.
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = TSTATE_EXIT_DEAD;
		list_add(&tsk->ptrace_entry, &dead);
	}
	// An exec waiting for the old leader to become a zombie.
	if (unlikely(tsk->signal->notify_count < 0))
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);

	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

extern "C" {

void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;
repeat:
	atomic_dec(&p->real_cred->user->processes);
	// PENDING(procfs): proc_flush_task.

	write_lock_irq(&tasklist_lock);
	// PENDING(ptrace): __ptrace_unlink of a traced task; none can be traced yet.
	BUG_ON(!list_empty(&p->ptraced));
	BUG_ON(!list_empty(&p->ptrace_entry));
	__exit_signal(p);

	// The last thread of a zombie leader's group: the leader's parent may reap it now.
	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == TSTATE_EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = TSTATE_EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);
	// PENDING(cgroup): cgroup_release.
	release_thread(p);
	put_task_struct_rcu_user(p);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TSTATE_INTERRUPTIBLE, p);
}

bool thread_group_exited(struct pid *pid)
{
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
	rcu_read_unlock();
	return exited;
}

bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
	if (!pgrp)
		return true;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return false;
	}
	return true;
}

bool is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	bool orphaned = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return orphaned;
}

/*
 * A process group that loses its last parent outside it in the session
 * while a member is stopped would stay stopped for ever: it gets SIGHUP,
 * then SIGCONT.
 */
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;

	if (!parent)
		parent = tsk->real_parent; // the task's own exit
	else
		ignored_task = nullptr; // reparenting: the task stays
	if (pgrp && task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		kill_pgrp_members(SIGHUP, pgrp);
		kill_pgrp_members(SIGCONT, pgrp);
	}
}

int rcuwait_wake_up(struct rcuwait *w)
{
	// Orders the caller's condition store before the read of the waiter:
	// pairs with the waiter's state store before its test.
	smp_mb();
	rcu_read_lock();
	struct task_struct *task = rcu_dereference(w->task);
	int woken = task ? wake_up_process(task) : 0;
	rcu_read_unlock();
	return woken;
}

/* A core dump holds nothing beyond the threads' notes and the mappings. */
struct coredump_params;
int elf_core_extra_phdrs(void)
{
	return 0;
}

int elf_core_write_extra_phdrs(struct coredump_params *, long long)
{
	return 1;
}

int elf_core_write_extra_data(struct coredump_params *)
{
	return 1;
}

size_t elf_core_extra_data_size(void)
{
	return 0;
}

}
