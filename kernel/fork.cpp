/*
 * Creating a task: copy_process builds every new task, user or kernel,
 * from the calling one, sharing or copying each resource as the clone
 * flags say, and links it into the task tree. Waking it is the caller's
 * job. Kernel threads and idle tasks are made here too.
 */
#include <tovek/audit.h>
#include <tovek/capability.h>
#include <tovek/cgroup.h>
#include <tovek/cn_proc.h>
#include <tovek/cred.h>
#include <tovek/delayacct.h>
#include <tovek/fdtable.h>
#include <tovek/fs_struct.h>
#include <tovek/ftrace.h>
#include <tovek/iocontext.h>
#include <tovek/ipc_task.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kernel.h>
#include <tovek/ktime.h>
#include <tovek/mempolicy.h>
#include <tovek/mm_types.h>
#include <tovek/mutex.h>
#include <tovek/nodemask.h>
#include <tovek/nsproxy.h>
#include <tovek/oom.h>
#include <tovek/percpu.h>
#include <tovek/perf_event.h>
#include <tovek/pid.h>
#include <tovek/ptrace.h>
#include <tovek/rculist.h>
#include <tovek/sched.h>
#include <tovek/sched/autogroup.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/seccomp.h>
#include <tovek/security.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/timekeeping.h>
#include <tovek/topology.h>
#include <tovek/tty.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <uapi/tovek/fcntl.h>
#include <uapi/tovek/sched.h>

/* The alternate signal stack's flag word when there is none. */
#define SS_DISABLE 2

extern "C" {
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;
DECLARE_PER_CPU(unsigned long, process_counts);
/* Serialises changes of a group's OOM score with the copy of it at fork. */
DEFINE_MUTEX(oom_adj_mutex);
}

namespace {

/* The flag combinations no caller may ask for; -EINVAL before anything is allocated. */
int check_clone_flags(unsigned long clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	// Threads share signal handlers, and handlers need a shared address space.
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	// A pid namespace's init must not create siblings outside it.
	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SGF_UNKILLABLE))
		return -EINVAL;
	if (clone_flags & CLONE_THREAD) {
		if (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))
			return -EINVAL;
		// After an unshare of the pid namespace no threads may be added.
		// Only the task itself replaces its namespace set: no lock needed.
		if (racy_read(current->nsproxy)->pid_ns_for_children != task_active_pid_ns(current))
			return -EINVAL;
	}
	// The pidfd comes back through the parent-tid pointer, which those flags use too.
	if ((clone_flags & CLONE_PIDFD) && (clone_flags & (CLONE_THREAD | CLONE_PARENT_SETTID | CLONE_DETACHED)))
		return -EINVAL;
	// No pidfd file can be made yet (pidfd_prepare): the flag is refused
	// before anything is allocated rather than after.
	if (clone_flags & CLONE_PIDFD && !pidfd_files_available())
		return -EINVAL;
	return 0;
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
	__no_lock_check("the new task is not yet visible to other CPUs")
{
	struct files_struct *oldf = current->files;
	// A task without a table (a kernel thread) gives its child none.
	if (!oldf)
		return 0;
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		return 0;
	}
	int error;
	struct files_struct *newf = dup_fd(oldf, ~0U, &error);
	if (!newf)
		return error;
	tsk->files = newf;
	return 0;
}

int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
	__no_lock_check("the new task is not yet visible to other CPUs")
{
	struct fs_struct *fs = current->fs;
	if (!fs)
		return 0;
	if (clone_flags & CLONE_FS) {
		spin_guard g(&fs->lock);
		// An exec in progress is about to give the context to its program alone.
		if (fs->in_exec)
			return -EAGAIN;
		fs->users++;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	// The lock and wait queue come from the cache's constructor.
	auto *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	if (!sig)
		return -ENOMEM;
	tsk->sighand = sig;
	refcount_set(&sig->count, 1);
	{
		spin_irq_guard g(&current->sighand->siglock);
		memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	}
	return 0;
}

int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
	__no_lock_check("the new group is not yet visible to other CPUs")
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	auto *sig = static_cast<struct signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
	if (!sig)
		return -ENOMEM;
	tsk->signal = sig;
	refcount_set(&sig->sigcnt, 1);
	atomic_set(&sig->live, 1);
	sig->nr_threads = 1;
	INIT_LIST_HEAD(&sig->thread_head);
	list_add(&tsk->thread_node, &sig->thread_head);
	init_waitqueue_head(&sig->wait_chldexit);
	sig->curr_target = tsk;
	init_sigpending(&sig->shared_pending);
	INIT_HLIST_HEAD(&sig->multiprocess);
	INIT_LIST_HEAD(&sig->posix_timers);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	{
		struct task_struct *leader = current->group_leader;
		spin_guard g(&leader->alloc_lock);
		memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	}
	posix_cputimers_group_init(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
	tty_audit_fork(sig);
	sched_autogroup_fork(sig);
	seqlock_init(&sig->stats_lock);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	return 0;
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->last_switch_count = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	struct mm_struct *oldmm = current->mm;
	// A kernel thread has none to share or copy.
	if (!oldmm)
		return 0;
	memset(tsk->vmacache.vmas, 0, sizeof(tsk->vmacache.vmas));
	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

/* The state copy_process starts every child with, before any resource is shared or copied. */
void reset_child_state(struct task_struct *p)
	__no_lock_check("the new task is not yet visible to other CPUs")
{
	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	struct task_struct_qv *qv = p->task_struct_qv;
	qv->trc_reader_nesting = 0;
	qv->trc_reader_special.s = 0;
	INIT_LIST_HEAD(&qv->trc_holdout_list);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	init_sigpending(&p->pending);
	p->utime = p->stime = p->gtime = 0;
	p->prev_cputime.utime = p->prev_cputime.stime = 0;
	raw_spin_lock_init(&p->prev_cputime.lock);
	memset(&p->rss_stat, 0, sizeof(p->rss_stat));
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->psi_flags = 0;
	memset(&p->ioac, 0, sizeof(p->ioac));
	p->acct_rss_mem1 = p->acct_vm_mem1 = p->acct_timexpd = 0;
	posix_cputimers_init(&qv->posix_cputimers);
	p->audit_context = nullptr;
	p->io_context = nullptr;
}

/* The group's record of a failed fork, before anyone else saw it. */
void free_new_signal_struct(struct task_struct *p, unsigned long clone_flags)
{
	if (!(clone_flags & CLONE_THREAD))
		free_signal_struct(p->signal);
}


/* Links a new task into the task tree: the last step, under the task-list and signal locks. */
void link_new_task(struct task_struct *p, unsigned long clone_flags, int trace, struct pid *pid,
		   struct multiprocess_signals *delayed)
	__must_hold(tasklist_lock) __must_hold(current->sighand->siglock)
	__no_lock_check("the new task's own members are not yet visible to other CPUs")
{
	ptrace_init_task(p, ((clone_flags & CLONE_PTRACE) || trace) && current->ptrace);
	p->thread_pid = pid;
	if (thread_group_leader(p)) {
		struct signal_struct *sig = p->signal;
		sig->pids[PIDTYPE_TGID] = pid;
		sig->pids[PIDTYPE_PGID] = current->signal->pids[PIDTYPE_PGID];
		sig->pids[PIDTYPE_SID] = current->signal->pids[PIDTYPE_SID];
		struct pid_namespace *ns = pid->numbers[pid->level].ns;
		if (pid->numbers[pid->level].nr == 1) {
			ns->child_reaper = p;
			sig->flags |= SGF_UNKILLABLE;
		}
		sig->shared_pending.signal = delayed->signal;
		sig->tty = tty_kref_get(current->signal->tty);
		sig->has_child_subreaper =
			p->real_parent->signal->has_child_subreaper || p->real_parent->signal->is_child_subreaper;
		list_add_tail(&p->sibling, &p->real_parent->children);
		list_add_tail_rcu(&p->tasks, &init_task.tasks);
		attach_pid(p, PIDTYPE_TGID);
		attach_pid(p, PIDTYPE_PGID);
		attach_pid(p, PIDTYPE_SID);
		(*this_cpu_ptr(&process_counts))++;
	} else {
		current->signal->nr_threads++;
		atomic_inc(&current->signal->live);
		refcount_inc(&current->signal->sigcnt);
		task_join_group_stop(p);
		list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
		list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
	}
	attach_pid(p, PIDTYPE_PID);
	nr_threads++;
}

/* A task that never ran: nobody else can hold it, but RCU readers of the parent's lists never saw it. */
void delayed_free_task(struct rcu_head *rhp)
{
	free_task(container_of(rhp, struct task_struct, rcu));
}

} // namespace

extern "C" {

struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
				 unsigned long stack_size, int *parent_tidptr, int *child_tidptr,
				 struct pid *pid, int trace, unsigned long tls, int node)
	__no_lock_check("the child's guarded members are written before the child is visible")
{
	int retval = check_clone_flags(clone_flags);
	if (retval)
		return static_cast<struct task_struct *>(ERR_PTR(retval));

	// Group signals sent while the fork runs are collected here and given to the child.
	struct multiprocess_signals delayed = {};
	{
		spin_irq_guard g(&current->sighand->siglock);
		if (!(clone_flags & CLONE_THREAD))
			hlist_add_head(&delayed.node, &current->signal->multiprocess);
		recalc_sigpending();
	}
	struct task_struct *p;
	if (signal_pending(current)) {
		retval = -ERESTARTNOINTR;
		goto fork_out;
	}

	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;

	retval = -EAGAIN;
	if (atomic_read(&p->real_cred->user->processes) >= static_cast<int>(min(task_rlimit(p, RLIMIT_NPROC), 0x7fffffffUL))) {
		if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
			goto bad_fork_free;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;
	retval = -EAGAIN;
	// An unlocked look: the limit is a bound, not an exact count.
	if (racy_read(nr_threads) >= max_threads)
		goto bad_fork_cleanup_count;

	p->delays = nullptr;
	delayacct_tsk_init(p);
	reset_child_state(p);
	cgroup_fork(p);
	if (p->mempolicy) {
		p->mempolicy = mpol_dup(p->mempolicy);
		if (IS_ERR(p->mempolicy)) {
			retval = static_cast<int>(PTR_ERR(p->mempolicy));
			p->mempolicy = nullptr;
			goto bad_fork_cleanup_delays;
		}
	}
	p->mems_allowed_seq.sequence = 0;
	p->cpuset_mem_spread_rotor = NUMA_NO_NODE;
	p->cpuset_slab_spread_rotor = NUMA_NO_NODE;
	p->pagefault_disabled = 0;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_policy;
	retval = perf_event_init_task(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_policy;
	retval = audit_alloc(p);
	if (retval)
		goto bad_fork_cleanup_perf;
	INIT_LIST_HEAD(&p->sysvshm.shm_clist);
	retval = security_task_alloc(p, clone_flags);
	if (retval)
		goto bad_fork_cleanup_audit;
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_security;
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = copy_io(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	retval = copy_thread(clone_flags, stack_start, stack_size, p);
	if (retval)
		goto bad_fork_cleanup_thread;

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (IS_ERR(pid)) {
			retval = static_cast<int>(PTR_ERR(pid));
			goto bad_fork_cleanup_thread;
		}
	}
	int pidfd;
	struct file *pidfile;
	pidfd = -1;
	pidfile = nullptr;
	if (clone_flags & CLONE_PIDFD) {
		retval = pidfd_prepare(pid, O_RDWR | O_CLOEXEC, &pidfile);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		if (copy_to_user(parent_tidptr, &pidfd, sizeof(pidfd))) {
			retval = -EFAULT;
			goto bad_fork_put_pidfd;
		}
	}

	p->plug = nullptr;
	p->robust_list = nullptr;
	INIT_LIST_HEAD(&p->pi_state_list);
	p->futex_state = 0;
	p->pi_state_cache = nullptr;
	mutex_init(&p->futex_exit_mutex);
	// A thread sharing the address space must not share the creator's signal stack.
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = SS_DISABLE;
	}
	user_disable_single_step(p);
	clear_tsk_thread_flag(p, TF_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, TF_SYSCALL_EMU);

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 2;
	p->dirty_paused_when = 0;
	p->task_works = nullptr;
	retval = cgroup_can_fork(p);
	if (retval)
		goto bad_fork_put_pidfd;

	p->start_time = ktime_get_ns();
	p->real_start_time = ktime_get_boottime_ns();

	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->task_struct_qv->parent_exec_id = current->task_struct_qv->parent_exec_id;
		p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->task_struct_qv->parent_exec_id = current->task_struct_qv->self_exec_id;
		p->exit_signal = static_cast<int>(clone_flags & CSIGNAL);
	}
	spin_lock(&current->sighand->siglock);
	copy_seccomp(p);
	if (clone_flags & CLONE_THREAD) {
		p->rseq = nullptr;
		p->rseq_len = 0;
		p->rseq_sig = 0;
		p->rseq_event_mask = 0;
	}

	if (!(p->nsproxy->pid_ns_for_children->pid_allocated & PIDNS_ADDING)) {
		retval = -ENOMEM;
		goto bad_fork_cancel_cgroup;
	}
	if (fatal_signal_pending(current)) {
		retval = -EINTR;
		goto bad_fork_cancel_cgroup;
	}
	if (pidfile)
		fd_install(static_cast<unsigned int>(pidfd), pidfile);
	for (auto &link : p->pid_links)
		INIT_HLIST_NODE(&link);
	if (p->pid)
		link_new_task(p, clone_flags, trace, pid, &delayed);
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	if (test_thread_flag(TF_SYSCALL_TRACEPOINT))
		set_tsk_thread_flag(p, TF_SYSCALL_TRACEPOINT);
	else
		clear_tsk_thread_flag(p, TF_SYSCALL_TRACEPOINT);
	write_unlock_irq(&tasklist_lock);

	proc_fork_connector(p);
	cgroup_post_fork(p);
	perf_event_fork(p);
	trace_task_newtask(p, clone_flags);
	uprobe_copy_process(p, clone_flags);

	// A second process on the same address space: the OOM killer must kill both.
	if (p->mm && (clone_flags & (CLONE_VM | CLONE_THREAD | CLONE_VFORK)) == CLONE_VM) {
		mutex_lock(&oom_adj_mutex);
		set_bit(MMF_MULTIPROCESS, &p->mm->flags);
		p->signal->oom_score_adj = current->signal->oom_score_adj;
		p->signal->oom_score_adj_min = current->signal->oom_score_adj_min;
		mutex_unlock(&oom_adj_mutex);
	}
	return p;

bad_fork_cancel_cgroup:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	cgroup_cancel_fork(p);
bad_fork_put_pidfd:
	if (clone_flags & CLONE_PIDFD) {
		fput(pidfile);
		put_unused_fd(static_cast<unsigned int>(pidfd));
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_thread:
	exit_io_context(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm) {
		if (p->mm->owner == p)
			p->mm->owner = nullptr;
		mmput(p->mm);
	}
bad_fork_cleanup_signal:
	free_new_signal_struct(p, clone_flags);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_security:
	security_task_free(p);
bad_fork_cleanup_audit:
	audit_free(p);
bad_fork_cleanup_perf:
	perf_event_free_task(p);
bad_fork_cleanup_policy:
	mpol_put(p->mempolicy);
bad_fork_cleanup_delays:
	delayacct_tsk_free(p);
bad_fork_cleanup_count:
	atomic_dec(&p->real_cred->user->processes);
	exit_creds(p);
bad_fork_free:
	WRITE_ONCE(p->__state, TSTATE_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	call_rcu(&p->rcu, delayed_free_task);
fork_out:
	{
		spin_irq_guard g(&current->sighand->siglock);
		hlist_del_init(&delayed.node);
	}
	return static_cast<struct task_struct *>(ERR_PTR(retval));
}

struct task_struct *create_kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	return copy_process(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
			    reinterpret_cast<unsigned long>(arg), nullptr, nullptr, nullptr, 0, 0, NUMA_NO_NODE);
}

/*
 * A CPU's idle task: pid 0, in no list, never queued, made the CPU's
 * running task by the scheduler. It never starts from a frame: the CPU's
 * entry code switches onto its stack.
 */
struct task_struct *fork_idle(int cpu)
{
	struct task_struct *p = copy_process(CLONE_VM, 0, 0, nullptr, nullptr, &init_struct_pid, 0, 0, cpu_to_node(cpu));
	if (IS_ERR(p))
		return p;
	// The idle tasks are in no pid's list, yet each of their ids names
	// the idle pid.
	for (auto &link : p->pid_links)
		INIT_HLIST_NODE(&link);
	p->thread_pid = &init_struct_pid;
	p->signal->pids[PIDTYPE_TGID] = &init_struct_pid;
	p->signal->pids[PIDTYPE_PGID] = &init_struct_pid;
	p->signal->pids[PIDTYPE_SID] = &init_struct_pid;
	p->qv_pgid = p->qv_sid = &init_struct_pid;
	p->active_mm = &init_mm;
	scnprintf(p->comm, sizeof(p->comm), "swapper/%d", cpu);
	init_idle(p, cpu);
	return p;
}

struct mm_struct *copy_init_mm(void)
{
	return dup_mm(nullptr, &init_mm);
}

}
