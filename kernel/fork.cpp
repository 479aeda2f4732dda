/*
 * Creating kernel threads, and freeing a task when its last reference goes.
 * PENDING(task): copy_process (processes). Until it exists a new task copies
 * nothing from its parent but what a kernel thread needs: a task and a
 * stack of its own, the scheduler's fork set-up and the architecture's
 * first frame; there are no credentials, files, signal handlers, address
 * spaces or task list to share or copy, and pids are handed out in order
 * and never reused.
 */
#include <tovek/err.h>
#include <tovek/kernel.h>
#include <tovek/mm_types.h>
#include <tovek/topology.h>
#include <tovek/errno.h>
#include <tovek/gfp.h>
#include <tovek/kthread.h>
#include <tovek/mm.h>
#include <tovek/nodemask.h>
#include <tovek/slab.h>
#include <tovek/signal.h>
#include <tovek/string.h>
#include <tovek/sched/task.h>
#include <asm/memory.h>
#include <asm/processor.h>

namespace {

/* A task created here carries the function its first frame starts. */
struct kernel_task {
	struct task_struct task;
	int (*fn)(void *);
	void *arg;
};

/* Stacks are THREAD_ALIGN-aligned: an order-1 block of 64 KB pages is. */
constexpr unsigned int stack_order = 1;
static_assert((PAGE_SIZE << stack_order) == THREAD_ALIGN);

/* The idle task is 0; the first thread forked, kernel_init, is 1. */
atomic_t last_pid = ATOMIC_INIT(0);

/* A zeroed kernel task with its stack on node; ERR_PTR(-ENOMEM) without memory. */
struct kernel_task *alloc_kernel_task(int node)
{
	auto *k = static_cast<struct kernel_task *>(kzalloc_node(sizeof(struct kernel_task), GFP_KERNEL, node));
	if (!k)
		return static_cast<struct kernel_task *>(ERR_PTR(-ENOMEM));
	struct page *stack = alloc_pages_node(node, GFP_KERNEL, stack_order);
	if (!stack) {
		kfree(k);
		return static_cast<struct kernel_task *>(ERR_PTR(-ENOMEM));
	}
	k->task.thread_info.addr_limit = KERNEL_DS;
	k->task.stack = page_address(stack);
	k->task.flags = PF_KTHREAD;
	return k;
}

/* The first code of a new kernel thread; a thread function that returns ends the thread. */
void kernel_thread_start(void *data)
{
	auto *k = static_cast<struct kernel_task *>(data);
	do_exit(k->fn(k->arg));
}

} // namespace

extern "C" {

struct task_struct *create_kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct task_struct *parent = current;
	struct kernel_task *k = alloc_kernel_task(tsk_fork_get_node(parent));
	if (IS_ERR(k))
		return reinterpret_cast<struct task_struct *>(k);
	struct task_struct *p = &k->task;
	k->fn = fn;
	k->arg = arg;
	// The child keeps its parent's nice level, as fork does.
	p->static_prio = parent->static_prio;
	p->policy = parent->policy;
	p->active_mm = nullptr;
	p->pid = atomic_inc_return(&last_pid);
	// PENDING(task): the exit signal (flags & CSIGNAL).
	// PENDING(vfs): the shared file-system information and file table.
	(void)flags;
	p->pref_node_fork = NUMA_NO_NODE;
	// One reference for the task's own life, dropped a grace period
	// after its last RCU user: its visibility, which its exit drops, and
	// the scheduler's, which the switch away from it once dead drops.
	refcount_set(&p->usage, 1);
	refcount_set(&p->rcu_users, 2);
	memcpy(p->comm, parent->comm, sizeof(p->comm));
	set_task_stack_end_magic(p);
	sched_fork(0, p);
	copy_thread(0, reinterpret_cast<unsigned long>(kernel_thread_start), reinterpret_cast<unsigned long>(k), p);
	return p;
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct task_struct *p = create_kernel_thread(fn, arg, flags);
	if (IS_ERR(p))
		return static_cast<int>(PTR_ERR(p));
	int pid = p->pid;
	wake_up_new_task(p);
	return pid;
}

void free_task(struct task_struct *tsk)
{
	free_kthread_struct(tsk);
	free_pages(task_stack_page(tsk), stack_order);
	kfree(container_of(tsk, struct kernel_task, task));
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!(tsk->__state & TSTATE_DEAD));
	WARN_ON(tsk == current);
	free_task(tsk);
}

/*
 * A CPU's idle task: a task of its own with a stack, never queued, made
 * the CPU's running task by the scheduler. It never starts from a frame:
 * the CPU's entry code switches onto its stack.
 */
struct task_struct *fork_idle(int cpu)
{
	struct kernel_task *k = alloc_kernel_task(cpu_to_node(cpu));
	if (IS_ERR(k))
		return reinterpret_cast<struct task_struct *>(k);
	struct task_struct *p = &k->task;
	p->static_prio = init_task.static_prio;
	p->policy = init_task.policy;
	p->active_mm = &init_mm;
	p->pid = 0;
	p->pref_node_fork = NUMA_NO_NODE;
	refcount_set(&p->usage, 1);
	refcount_set(&p->rcu_users, 2);
	scnprintf(p->comm, sizeof(p->comm), "swapper/%d", cpu);
	set_task_stack_end_magic(p);
	sched_fork(0, p);
	init_idle(p, cpu);
	return p;
}

}
