/*
 * Process ids for now: numbers in order from the initial namespace.
 * PENDING(task): pids in full; see pid.h.
 */
#include <tovek/errno.h>
#include <tovek/fdtable.h>
#include <tovek/err.h>
#include <tovek/pid.h>
#include <tovek/rculist.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/slab.h>

namespace {

/* The idle tasks are 0; the first thread forked, kernel_init, is 1. */
atomic_t last_pid = ATOMIC_INIT(0);

void delayed_put_pid(struct callback_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

} // namespace

extern "C" {

struct pid_namespace init_pid_ns = {
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.level = 0,
};

/* The idle tasks' pid: 0, never freed. */
struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.tasks = {},
	.rcu = {},
	.numbers = { { .nr = 0, .ns = &init_pid_ns } },
};

struct pid *alloc_pid(struct pid_namespace *ns)
{
	auto *pid = static_cast<struct pid *>(kzalloc(sizeof(struct pid), GFP_KERNEL));
	if (!pid)
		return static_cast<struct pid *>(ERR_PTR(-ENOMEM));
	refcount_set(&pid->count, 1);
	pid->level = ns->level;
	pid->numbers[0].nr = atomic_inc_return(&last_pid);
	pid->numbers[0].ns = ns;
	for (auto &head : pid->tasks)
		INIT_HLIST_HEAD(&head);
	return pid;
}

void put_pid(struct pid *pid)
{
	if (pid && pid != &init_struct_pid && refcount_dec_and_test(&pid->count))
		kfree(pid);
}

/* The id is not used any more; readers under RCU may still hold it. */
void free_pid(struct pid *pid)
{
	if (pid != &init_struct_pid)
		call_rcu(&pid->rcu, delayed_put_pid);
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = type == PIDTYPE_PID ? task->thread_pid : task->signal->pids[type];
	hlist_add_head_rcu(&task->pid_links[type], &pid->tasks[type]);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid **slot = type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
	struct pid *pid = *slot;
	hlist_del_rcu(&task->pid_links[type]);
	WRITE_ONCE(*slot, nullptr);
	for (auto &head : pid->tasks)
		if (!hlist_empty(&head))
			return;
	free_pid(pid);
}

}

extern "C" int pidfd_prepare(struct pid *, unsigned int flags, struct file **ret)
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
