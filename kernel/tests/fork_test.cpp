/*
 * Creating tasks: the clone-flag checks, the thread limit, kernel stacks
 * and their per-CPU cache, and that creating and ending kernel threads
 * leaves nothing behind.
 */
#include <tovek/cpu.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/err.h>
#include <tovek/errno.h>
#include <tovek/kthread.h>
#include <tovek/ktest.h>
#include <tovek/ktest_capture.h>
#include <tovek/ktest_cpus.h>
#include <tovek/ktest_wait.h>
#include <tovek/mm.h>
#include <tovek/mmzone.h>
#include <tovek/rcupdate.h>
#include <tovek/sched.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/slab.h>
#include <tovek/smp.h>
#include <tovek/string.h>
#include <tovek/vmalloc.h>
#include <tovek/vmstat.h>
#include "slab_counts.h"

extern "C" {
extern struct kmem_cache *task_struct_cachep;
extern struct kmem_cache *signal_cachep;
extern struct kmem_cache *sighand_cachep;
}

namespace {

long kernel_stack_kb(void)
{
	return static_cast<long>(global_node_page_state(NR_KERNEL_STACK_KB));
}

bool all_zero(const void *p, size_t len)
{
	const auto *w = static_cast<const unsigned long *>(p);
	for (size_t i = 0; i < len / sizeof(*w); i++)
		if (w[i])
			return false;
	return true;
}

int park_until_stopped(void *)
{
	while (!kthread_should_stop()) {
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TSTATE_RUNNING);
			break;
		}
		schedule();
	}
	return 0;
}

/* What kthread_stop reports: the function's 0, or -EINTR when it was stopped before it ran. */
bool stopped_cleanly(int ret)
{
	return ret == 0 || ret == -EINTR;
}

int never_runs(void *)
{
	return 0;
}

const struct {
	const char *name;
	unsigned long flags;
} bad_flags[] = {
	{ "NEWNS with FS", CLONE_NEWNS | CLONE_FS },
	{ "NEWUSER with FS", CLONE_NEWUSER | CLONE_FS },
	{ "THREAD without SIGHAND", CLONE_THREAD | CLONE_VM },
	{ "SIGHAND without VM", CLONE_SIGHAND },
	{ "THREAD with NEWPID", CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID },
	{ "PIDFD with THREAD", CLONE_PIDFD | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM },
	{ "PIDFD with PARENT_SETTID", CLONE_PIDFD | CLONE_PARENT_SETTID },
	{ "PIDFD with DETACHED", CLONE_PIDFD | CLONE_DETACHED },
};

} // namespace

KTEST_TABLE(fork, conflicting_clone_flags_are_refused_before_any_allocation, bad_flags, c)
{
	// Other CPUs may make or free a task meanwhile: a refusal that
	// allocates shows on every try, a bystander on one at most.
	bool untouched = false;
	for (int tries = 0; tries < 5 && !untouched; tries++) {
		long tasks = objects_in_use(task_struct_cachep);
		long stacks = kernel_stack_kb();
		unsigned long free = global_zone_page_state(NR_FREE_PAGES);
		struct task_struct *p = copy_process(c.flags, reinterpret_cast<unsigned long>(never_runs), 0, nullptr,
						     nullptr, nullptr, 0, 0, NUMA_NO_NODE);
		ASSERT_TRUE(IS_ERR(p));
		EXPECT_EQ(PTR_ERR(p), -EINVAL);
		// Nothing allocated means no page taken either (other CPUs may move a few).
		untouched = objects_in_use(task_struct_cachep) == tasks && kernel_stack_kb() == stacks &&
			    global_zone_page_state(NR_FREE_PAGES) + 8 >= free;
	}
	EXPECT_TRUE(untouched);
}

KTEST(fork, thread_limit_is_an_eighth_of_memory_within_bounds)
{
	EXPECT_EQ(max_threads_for(4096), 512);
	EXPECT_EQ(max_threads_for(100), 20); // the lower bound, not 12
	EXPECT_EQ(max_threads_for(1UL << 50), 0x3fffffff);
	EXPECT_EQ(max_threads, max_threads_for(totalram_pages()));
	const struct rlimit *rlim = init_task.signal->rlim;
	const unsigned long half = static_cast<unsigned long>(max_threads) / 2;
	EXPECT_EQ(rlim[RLIMIT_NPROC].rlim_cur, half);
	EXPECT_EQ(rlim[RLIMIT_NPROC].rlim_max, half);
	EXPECT_EQ(rlim[RLIMIT_SIGPENDING].rlim_cur, half);
	EXPECT_EQ(rlim[RLIMIT_SIGPENDING].rlim_max, half);
}

KTEST(fork, creation_at_the_thread_limit_fails_even_for_root)
{
	const int saved = max_threads;
	long tasks = objects_in_use(task_struct_cachep);
	{
		read_lock_irq(&tasklist_lock);
		max_threads = nr_threads;
		read_unlock_irq(&tasklist_lock);
	}
	struct task_struct *p = create_kernel_thread(never_runs, nullptr, 0);
	max_threads = saved;
	ASSERT_TRUE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(p), -EAGAIN);
	rcu_barrier(); // the record of a failed fork is freed after a grace period
	EXPECT_TRUE(objects_in_use(task_struct_cachep) <= tasks + 1);
}

KTEST(fork, new_tasks_get_a_marked_stack_and_a_canary_with_a_zero_low_byte)
{
	struct task_struct *tasks[8];
	unsigned long canaries = 0;
	for (auto &p : tasks) {
		p = kthread_create(never_runs, nullptr, "ktest-canary");
		ASSERT_TRUE(!IS_ERR(p));
		EXPECT_EQ(*end_of_stack(p), static_cast<unsigned long>(STACK_END_MAGIC));
		EXPECT_EQ(p->stack_canary & 0xff, 0UL);
		EXPECT_TRUE(is_vmalloc_addr(p->stack));
		EXPECT_EQ(reinterpret_cast<unsigned long>(p->stack) % THREAD_ALIGN, 0UL);
		canaries |= p->stack_canary;
	}
	EXPECT_TRUE(canaries != 0); // random, not a constant zero
	for (auto p : tasks)
		kthread_stop(p);
}

/*
 * The cache on one CPU: with both slots full a third free goes through a
 * grace period and is unmapped; the next two stacks are the cached ones,
 * cleared.
 */
KTEST(fork, a_cpu_reuses_two_freed_stacks_zeroed_and_frees_the_third_later)
{
	static struct task_struct tk[3];
	migrate_disable();
	free_vm_stack_cache(smp_processor_id());
	void *addr[3];
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(alloc_thread_stack_node(&tk[i], NUMA_NO_NODE), 0);
		addr[i] = tk[i].stack;
		memset(tk[i].stack, 0xa5, THREAD_SIZE);
		refcount_set(&tk[i].stack_refcount, 1);
		tk[i].__state = TSTATE_DEAD;
	}
	for (auto &task : tk)
		put_task_stack(&task);
	EXPECT_TRUE(tk[2].stack == nullptr && tk[2].stack_vm_area == nullptr);
	// Still mapped: the RCU head lives in the stack itself.
	EXPECT_TRUE(find_vm_area(addr[2]) != nullptr);
	rcu_barrier();
	EXPECT_TRUE(ktest_wait_until([&] { return find_vm_area(addr[2]) == nullptr; }, 2000));

	ASSERT_EQ(alloc_thread_stack_node(&tk[0], NUMA_NO_NODE), 0);
	ASSERT_EQ(alloc_thread_stack_node(&tk[1], NUMA_NO_NODE), 0);
	EXPECT_TRUE(tk[0].stack == addr[0]);
	EXPECT_TRUE(tk[1].stack == addr[1]);
	EXPECT_TRUE(all_zero(tk[0].stack, THREAD_SIZE));
	EXPECT_TRUE(all_zero(tk[1].stack, THREAD_SIZE));
	for (int i = 0; i < 2; i++)
		vfree(tk[i].stack);
	migrate_enable();
}

KTEST(fork, a_stack_released_while_its_task_lives_is_kept)
{
	static struct task_struct tk;
	ASSERT_EQ(alloc_thread_stack_node(&tk, NUMA_NO_NODE), 0);
	void *stack = tk.stack;
	refcount_set(&tk.stack_refcount, 1);
	tk.__state = TSTATE_INTERRUPTIBLE;
	ktest_capture_start();
	put_task_stack(&tk);
	const char *log = ktest_capture_stop();
	EXPECT_TRUE(strstr(log, "WARNING:") != nullptr); // the stack might still be in use
	EXPECT_TRUE(tk.stack == stack);
	EXPECT_TRUE(find_vm_area(stack) != nullptr);
	vfree(stack);
}

namespace {

struct fill_cache {
	struct task_struct t[2];
	void *addr[2];
	int err;
};

/* On the CPU to be taken down: leaves two freed stacks in its cache. */
void fill_this_cpu_cache(void *arg)
{
	auto *f = static_cast<struct fill_cache *>(arg);
	free_vm_stack_cache(smp_processor_id());
	for (int i = 0; i < 2; i++) {
		f->err |= alloc_thread_stack_node(&f->t[i], NUMA_NO_NODE);
		f->addr[i] = f->t[i].stack;
		refcount_set(&f->t[i].stack_refcount, 1);
		f->t[i].__state = TSTATE_DEAD;
	}
	for (auto &task : f->t)
		put_task_stack(&task);
}

} // namespace

KTEST(fork, taking_a_cpu_down_frees_its_cached_stacks)
{
	unsigned int cpus[4];
	if (!ktest_online_cpus(t, 4, cpus))
		return;
	unsigned int victim = cpus[3];
	static struct fill_cache f;
	f = {};
	struct ktest_cpu_thread th;
	ASSERT_EQ(ktest_cpu_thread_start(&th, victim, fill_this_cpu_cache, &f), 0);
	ASSERT_TRUE(ktest_cpu_thread_wait(&th, 5000));
	ASSERT_EQ(f.err, 0);
	ASSERT_TRUE(find_vm_area(f.addr[0]) != nullptr && find_vm_area(f.addr[1]) != nullptr);

	ASSERT_EQ(cpu_down(victim), 0);
	EXPECT_TRUE(find_vm_area(f.addr[0]) == nullptr);
	EXPECT_TRUE(find_vm_area(f.addr[1]) == nullptr);
	struct task_struct *p = kthread_run(park_until_stopped, nullptr, "ktest-after-down");
	EXPECT_FALSE(IS_ERR(p));
	if (!IS_ERR(p))
		EXPECT_TRUE(stopped_cleanly(kthread_stop(p)));
	EXPECT_EQ(cpu_up(victim), 0);
}

/* Creating and ending a thousand kernel threads leaves every count where it was. */
KTEST(fork, a_thousand_kernel_threads_leave_nothing_behind)
{
	rcu_barrier();
	const long tasks = objects_in_use(task_struct_cachep);
	const long signals = objects_in_use(signal_cachep);
	const long sighands = objects_in_use(sighand_cachep);
	const long stacks = kernel_stack_kb();
	int threads;
	{
		read_lock_irq(&tasklist_lock);
		threads = nr_threads;
		read_unlock_irq(&tasklist_lock);
	}
	for (int i = 0; i < 1000; i++) {
		struct task_struct *p = kthread_run(park_until_stopped, nullptr, "ktest-cycle");
		ASSERT_TRUE(!IS_ERR(p));
		ASSERT_TRUE(stopped_cleanly(kthread_stop(p)));
	}
	// The records go a grace period after their last switch away, their stacks then too.
	for (int i = 0; i < 3; i++)
		rcu_barrier();
	EXPECT_TRUE(ktest_wait_until([&] { return kernel_stack_kb() <= stacks; }, 2000));
	EXPECT_EQ(kernel_stack_kb(), stacks);
	{
		read_lock_irq(&tasklist_lock);
		EXPECT_EQ(nr_threads, threads);
		read_unlock_irq(&tasklist_lock);
	}
	// A leak would be a thousand objects; a worker started meanwhile may hold a few.
	EXPECT_LE(objects_in_use(task_struct_cachep), tasks + 4);
	EXPECT_LE(objects_in_use(signal_cachep), signals + 4);
	EXPECT_LE(objects_in_use(sighand_cachep), sighands + 4);
}

/* A kernel thread is a leader of its own group, child of its creator, in the task list. */
KTEST(fork, a_kernel_thread_is_linked_into_the_task_tree)
{
	struct task_struct *p = kthread_create(never_runs, nullptr, "ktest-tree");
	ASSERT_TRUE(!IS_ERR(p));
	EXPECT_TRUE(p->group_leader == p);
	EXPECT_EQ(p->tgid, p->pid);
	EXPECT_TRUE(p->pid > 1);
	EXPECT_TRUE(p->real_parent == kthreadd_task);
	EXPECT_TRUE(p->signal != current->signal && p->sighand != current->sighand);
	EXPECT_EQ(p->signal->nr_threads, 1);
	EXPECT_TRUE(p->mm == nullptr && p->active_mm == nullptr);
	EXPECT_TRUE(p->flags & PF_KTHREAD);
	EXPECT_TRUE(p->flags & PF_FORKNOEXEC);
	bool listed = false, child = false;
	{
		read_lock_irq(&tasklist_lock);
		struct task_struct *q;
		list_for_each_entry(q, &init_task.tasks, tasks)
			listed |= q == p;
		list_for_each_entry(q, &kthreadd_task->children, sibling)
			child |= q == p;
		read_unlock_irq(&tasklist_lock);
	}
	EXPECT_TRUE(listed);
	EXPECT_TRUE(child);
	kthread_stop(p);
}
