/*
 * Process ids: allocating pids with a number in every namespace level,
 * linking tasks to them per id type, and turning numbers into pids and
 * tasks and back.
 */
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/fdtable.h>
#include <tovek/idr.h>
#include <tovek/init.h>
#include <tovek/pid.h>
#include <tovek/pid_namespace.h>
#include <tovek/printk.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/slab.h>
#include <tovek/spinlock.h>
#include <tovek/workqueue.h>

namespace {

/* Every CPU may want this many tasks: pid_max grows with them, and so does the smallest it may be set to. */
constexpr int PIDS_PER_CPU_DEFAULT = 1024;
constexpr int PIDS_PER_CPU_MIN = 8;

/* Where a task keeps its pid of a type: its own for PIDTYPE_PID, the group's for the others. */
struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

/* The task's own copies of its group's process-group and session pids follow every relink. */
void mirror_group_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	if (type == PIDTYPE_PGID)
		WRITE_ONCE(task->qv_pgid, pid);
	else if (type == PIDTYPE_SID)
		WRITE_ONCE(task->qv_sid, pid);
}

/* Whether a task still links to pid as type: the lists change only under tasklist_lock. */
bool pid_in_use_as(struct pid *pid, enum pid_type type)
{
	return !hlist_empty(&pid->tasks[type]);
}

void delayed_put_pid(struct callback_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

void __change_pid(struct task_struct *task, enum pid_type type, struct pid *nw)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;

	hlist_del_rcu(&task->pid_links[type]);
	WRITE_ONCE(*pid_ptr, nw);
	mirror_group_pid(task, type, nw);

	for (int t = 0; t < PIDTYPE_MAX; t++)
		if (pid_in_use_as(pid, static_cast<enum pid_type>(t)))
			return;
	free_pid(pid);
}

/* Gives the numbers of levels [from, pid->level] back; the slots still hold NULL. */
void release_numbers(struct pid *pid, int from) __must_hold(pidmap_lock)
{
	for (int i = from; i <= static_cast<int>(pid->level); i++)
		idr_remove(&pid->numbers[i].ns->idr, static_cast<unsigned long>(pid->numbers[i].nr));
}

} // namespace

extern "C" {

DEFINE_SPINLOCK(pidmap_lock);

int pid_max = 32768;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = 4 * 1024 * 1024;

struct pid_namespace init_pid_ns = {
	.kref = KREF_INIT(2),
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.proc_work = __WORK_INITIALIZER(init_pid_ns.proc_work, proc_cleanup_work),
};

/* The idle tasks' pid: number 0, in no id map, never freed. */
struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.tasks = {},
	.rcu = {},
	.numbers = { { .nr = 0, .ns = &init_pid_ns } },
};

/*
 * PENDING(procfs): the proc instance of a namespace. Until procfs exists
 * the initial namespace has none to make (procfs will mount its own), and
 * no other namespace can have its instance made, so its first task cannot
 * be given a pid.
 */
int pid_ns_prepare_proc(struct pid_namespace *ns)
{
	return ns == &init_pid_ns ? 0 : -ENODEV;
}

/* PENDING(procfs): unmounting the namespace's proc instance; none is made yet. */
void pid_ns_release_proc(struct pid_namespace *)
{
}

void proc_cleanup_work(struct work_struct *work)
{
	pid_ns_release_proc(container_of(work, struct pid_namespace, proc_work));
}

void put_pid_ns(struct pid_namespace *ns)
{
	while (ns && ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!refcount_dec_and_test(&ns->kref.refcount))
			break;
		// PENDING(task): freeing a namespace of its own (made by clone or
		// unshare). None but the initial namespace can be made yet, so the
		// last reference is never dropped; keep the record rather than
		// free what we did not allocate.
		WARN_ON_ONCE(1);
		ns = parent;
	}
}

struct pid *alloc_pid(struct pid_namespace *ns)
{
	auto *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!pid)
		return static_cast<struct pid *>(ERR_PTR(-ENOMEM));

	pid->level = ns->level;
	int retval = -ENOMEM;
	int i = static_cast<int>(ns->level);
	struct pid_namespace *tmp = ns;
	for (; i >= 0; i--) {
		idr_preload(GFP_KERNEL);
		int nr;
		{
			spin_irq_guard g(&pidmap_lock);
			// Numbers below RESERVED_PIDS belong to the first pass only.
			int pid_min = tmp->idr.idr_next > RESERVED_PIDS ? RESERVED_PIDS : 1;
			// NULL until the pid is complete: lookups must not find it half made.
			nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
		}
		idr_preload_end();
		if (nr < 0) {
			retval = nr == -ENOSPC ? -EAGAIN : nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	if (is_child_reaper(pid) && pid_ns_prepare_proc(ns)) {
		retval = -ENOMEM;
		goto out_free;
	}

	get_pid_ns(ns);
	refcount_set(&pid->count, 1);
	for (auto &head : pid->tasks)
		INIT_HLIST_HEAD(&head);

	{
		spin_irq_guard g(&pidmap_lock);
		if (ns->pid_allocated & PIDNS_ADDING) {
			for (int l = static_cast<int>(ns->level); l >= 0; l--) {
				struct upid *upid = &pid->numbers[l];
				idr_replace(&upid->ns->idr, pid, static_cast<unsigned long>(upid->nr));
				upid->ns->pid_allocated++;
			}
			return pid;
		}
	}
	put_pid_ns(ns);
	retval = -ENOMEM;

out_free:
	{
		spin_irq_guard g(&pidmap_lock);
		release_numbers(pid, i + 1);
		// The namespace's first fork failed: the next one must get number 1 again.
		if (ns->pid_allocated == PIDNS_ADDING)
			ns->idr.idr_next = 0;
	}
	kmem_cache_free(ns->pid_cachep, pid);
	return static_cast<struct pid *>(ERR_PTR(retval));
}

void free_pid(struct pid *pid)
{
	if (pid == &init_struct_pid)
		return;

	{
		spin_irqsave_guard g(&pidmap_lock);
		for (unsigned int i = 0; i <= pid->level; i++) {
			struct upid *upid = &pid->numbers[i];
			struct pid_namespace *ns = upid->ns;
			switch (--ns->pid_allocated) {
			case 2:
			case 1:
				// The reaper may wait for the last pids to go.
				wake_up_process(ns->child_reaper);
				break;
			case PIDNS_ADDING:
				// The first process failed to fork: the namespace is dead.
				WARN_ON(ns->child_reaper);
				ns->pid_allocated = 0;
				[[fallthrough]];
			case 0:
				schedule_work(&ns->proc_work);
				break;
			}
			idr_remove(&ns->idr, static_cast<unsigned long>(upid->nr));
		}
	}
	call_rcu(&pid->rcu, delayed_put_pid);
}

void put_pid(struct pid *pid)
{
	if (!pid || !refcount_dec_and_test(&pid->count))
		return;
	if (WARN_ON_ONCE(pid == &init_struct_pid))
		return;
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	// PENDING(vfs): free the pid's pidfd wait-queue shadow. Only a poll on a
	// pidfd file makes one, and no pidfd file can be made yet.
	kmem_cache_free(ns->pid_cachep, pid);
	put_pid_ns(ns);
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	struct pid *pid = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
	rcu_read_unlock();
	return pid;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = rcu_dereference(pid->tasks[type].first);
	if (!first)
		return nullptr;
	// The link is the type's entry of the task's pid_links array.
	return container_of(first - type, struct task_struct, pid_links[0]);
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, type);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (!pid || ns->level > pid->level)
		return 0;
	const struct upid *upid = &pid->numbers[ns->level];
	return upid->ns == ns ? upid->nr : 0;
}

int pid_vnr(struct pid *pid)
{
	return pid_nr_ns(pid, task_active_pid_ns(current));
}

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	int nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

struct pid_namespace *task_active_pid_ns(struct task_struct *task)
{
	return ns_of_pid(READ_ONCE(task->thread_pid));
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	if (nr <= 0)
		return nullptr;
	return static_cast<struct pid *>(idr_find(&ns->idr, static_cast<unsigned long>(nr)));
}

struct pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}

struct pid *find_get_pid(int nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(int nr)
{
	return find_task_by_pid_ns(nr, task_active_pid_ns(current));
}

struct task_struct *find_get_task_by_vpid(int nr)
{
	rcu_read_lock();
	struct task_struct *task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	return static_cast<struct pid *>(idr_get_next(&ns->idr, &nr));
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	hlist_add_head_rcu(&task->pid_links[type], &pid->tasks[type]);
	mirror_group_pid(task, type, pid);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
	__change_pid(task, type, nullptr);
}

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void transfer_pid(struct task_struct *old, struct task_struct *nw, enum pid_type type)
{
	if (type == PIDTYPE_PID)
		nw->thread_pid = old->thread_pid;
	hlist_replace_rcu(&old->pid_links[type], &nw->pid_links[type]);
	mirror_group_pid(nw, type, *task_pid_ptr(nw, type));
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_irq_guard g(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
}

void __init pid_idr_init(void)
{
	int cpus = static_cast<int>(num_possible_cpus());

	pid_max = min(pid_max_max, max(pid_max, PIDS_PER_CPU_DEFAULT * cpus));
	pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * cpus);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	idr_init(&init_pid_ns.idr);
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), alignof(struct pid),
		SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_ERROR | SLAB_MEMCG_ACCOUNT, nullptr);
}

int pidfd_prepare(struct pid *, unsigned int flags, struct file **ret)
{
	// PENDING(vfs): the anonymous-inode file with the pidfd operations.
	// Without descriptor tables no descriptor can be handed out.
	*ret = nullptr;
	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;
	put_unused_fd(static_cast<unsigned int>(fd));
	return -ENODEV;
}

} // extern "C"
