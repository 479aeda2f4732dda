/*
 * The task record's life: its caches, the duplication that starts every
 * new task from its creator's record, the thread limit, and the release
 * once the last reference goes.
 */
#include <tovek/cgroup.h>
#include <tovek/cpuhotplug.h>
#include <tovek/delayacct.h>
#include <tovek/ftrace.h>
#include <tovek/cred.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/kernel.h>
#include <tovek/kthread.h>
#include <tovek/mm.h>
#include <tovek/nsproxy.h>
#include <tovek/percpu.h>
#include <tovek/perf_event.h>
#include <tovek/random.h>
#include <tovek/sched.h>
#include <tovek/sched/autogroup.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/seccomp.h>
#include <tovek/security.h>
#include <tovek/slab.h>
#include <tovek/string.h>
#include <tovek/user_namespace.h>
#include <asm/processor.h>

/* The largest thread count: thread ids must fit the futex word's id mask. */
#define FUTEX_TID_MASK 0x3fffffff
#define MIN_THREADS 20

extern "C" {

// PENDING(sysctl): the "threads-max" handler (1 to FUTEX_TID_MASK) that changes it.
int max_threads;
int nr_threads;
unsigned long total_forks;
DEFINE_RWLOCK(tasklist_lock);
DEFINE_PER_CPU(unsigned long, process_counts);

struct kmem_cache *task_struct_cachep;
struct kmem_cache *signal_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;

extern struct task_struct_qv init_task_qv;

int nr_processes(void)
{
	unsigned long total = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		total += per_cpu(process_counts, cpu);
	return static_cast<int>(total);
}

/* The thread limit for a machine of nr_pages pages of RAM: an eighth of them, within bounds. */
int max_threads_for(u64 nr_pages)
{
	if (fls64(nr_pages) + fls64(PAGE_SIZE) > 64)
		return FUTEX_TID_MASK;
	u64 threads = nr_pages * PAGE_SIZE / (THREAD_SIZE * 8);
	return static_cast<int>(min(max(threads, static_cast<u64>(MIN_THREADS)), static_cast<u64>(FUTEX_TID_MASK)));
}

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create_usercopy(
		"task_struct", sizeof(struct task_struct), 64, SLAB_PANIC_ON_ERROR | SLAB_MEMCG_ACCOUNT,
		__builtin_offsetof(struct task_struct, thread.uw), sizeof(init_task.thread.uw), nullptr);
	arch_task_cache_init();
	max_threads = max_threads_for(totalram_pages());
	const unsigned long half = static_cast<unsigned long>(max_threads) / 2;
	init_task.signal->rlim[RLIMIT_NPROC] = { half, half };
	init_task.signal->rlim[RLIMIT_SIGPENDING] = { half, half };
	for (auto &max : init_user_ns.ucount_max)
		max = static_cast<long>(half);
	// The boot task's extension is static: give it what a copied one has.
	init_task_qv.task_struct = &init_task;
	posix_cputimers_init(&init_task_qv.posix_cputimers);
	INIT_LIST_HEAD(&init_task_qv.trc_holdout_list);
	int ret = cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "fork:vm_stack_cache", nullptr, free_vm_stack_cache);
	WARN_ON(ret < 0);
}

static void sighand_ctor(void *data)
{
	auto *sighand = static_cast<struct sighand_struct *>(data);
	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

void __init proc_caches_init(void)
{
	const slab_flags_t flags = SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_ERROR | SLAB_MEMCG_ACCOUNT;
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   flags | SLAB_DESTROY_BY_RCU, sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0, flags, nullptr);
	// PENDING(vfs): the descriptor tables and file-system contexts these hold.
	files_cachep = kmem_cache_create("files_cache", 64, 0, flags, nullptr);
	fs_cachep = kmem_cache_create("fs_cache", 64, 0, flags, nullptr);
	mm_caches_init();
	// PENDING(vma): mmap_init (the committed-memory counter).
	nsproxy_cache_init();
}

/* The extension is a copy of the parent's, owned by the new record. */
bool dup_qv_task_struct(struct task_struct *tsk, struct task_struct *orig, int node)
{
	auto *qv = static_cast<struct task_struct_qv *>(kmalloc_node(sizeof(struct task_struct_qv), GFP_KERNEL, node));
	if (!qv)
		return false;
	*qv = *orig->task_struct_qv;
	qv->task_struct = tsk;
	tsk->task_struct_qv = qv;
	return true;
}

static void free_qv_task_struct(struct task_struct *tsk)
{
	kfree(tsk->task_struct_qv);
	tsk->task_struct_qv = nullptr;
}

/* A random canary whose low byte is zero, so that a string copy cannot reproduce it. */
static unsigned long new_stack_canary(void)
{
	unsigned long canary;
	get_random_bytes(&canary, sizeof(canary));
	return canary & ~0xffUL;
}

struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	if (node == NUMA_NO_NODE)
		node = tsk_fork_get_node(orig);
	auto *tsk = static_cast<struct task_struct *>(kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node));
	if (!tsk)
		return nullptr;
	int err = arch_dup_task_struct(tsk, orig);
	tsk->task_struct_qv = nullptr;
	// The copy's stack and extension are the parent's until replaced: never free those.
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
	if (err || !dup_qv_task_struct(tsk, orig, node))
		goto free_tsk;
	if (alloc_thread_stack_node(tsk, node))
		goto free_qv;
	refcount_set(&tsk->stack_refcount, 1);
	account_kernel_stack(tsk, 1);
	tsk->seccomp.filter = nullptr;
	clear_tsk_thread_flag(tsk, TF_NEED_RESCHED);
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = new_stack_canary();
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	// One for the task's visibility, one for the scheduler's last switch away.
	refcount_set(&tsk->rcu_users, 2);
	refcount_set(&tsk->usage, 1);
	tsk->btrace_seq = 0;
	tsk->use_memdelay = 0;
	tsk->active_memcg = nullptr;
	tsk->set_child_tid = nullptr;
	tsk->clear_child_tid = nullptr;
	tsk->wake_q.next = nullptr;
	tsk->splice_pipe = nullptr;
	tsk->task_frag.page = nullptr;
	tsk->throttle_queue = nullptr;
	ftrace_graph_init_task(tsk);
	raw_spin_lock_init(&tsk->pi_lock);
	return tsk;

free_qv:
	free_qv_task_struct(tsk);
free_tsk:
	kmem_cache_free(task_struct_cachep, tsk);
	return nullptr;
}

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
	ftrace_graph_exit_task(tsk);
	put_seccomp_filter(tsk);
	arch_release_task_struct(tsk);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	free_qv_task_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

/* The group's record goes with the last thread that points at it. */
void free_signal_struct(struct signal_struct *sig)
{
	// PENDING(task): taskstats_tgid_free (task statistics); no group has a record yet.
	sched_autogroup_exit(sig);
	if (sig->oom_mm)
		mmdrop_async(sig->oom_mm);
	kmem_cache_free(signal_cachep, sig);
}

static void put_signal_struct(struct signal_struct *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);
	cgroup_free(tsk);
	// PENDING(numa): task_numa_free (NUMA balancing).
	security_task_free(tsk);
	exit_creds(tsk);
	delayacct_tsk_free(tsk);
	put_signal_struct(tsk->signal);
	if (!profile_handoff_task(tsk))
		free_task(tsk);
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (refcount_dec_and_test(&sighand->count)) {
		// PENDING(vfs): signalfd_cleanup (signalfd waiters).
		kmem_cache_free(sighand_cachep, sighand);
	}
}

}
