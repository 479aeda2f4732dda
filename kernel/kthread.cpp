/*
 * Kernel threads: the creation protocol with kthreadd, the first code of
 * every new thread, and the stop, park and bind operations on its
 * control block.
 *
 * A kernel thread finds its control block through its task's
 * set_child_tid slot. A user task keeps a user-supplied address there, so
 * the slot is read only for tasks flagged PF_KTHREAD: an operation asked
 * of any other task warns and refuses instead.
 *
 * PENDING(vma): kthread_use_mm and kthread_unuse_mm (address spaces:
 * use_mm and unuse_mm).
 * PENDING(block): kthread_associate_blkcg and kthread_blkcg (block
 * cgroups).
 * The control block keeps their fields.
 */
#include <tovek/atomic.h>
#include <tovek/completion.h>
#include <tovek/kthread.h>
#include <tovek/errno.h>
#include <tovek/printk.h>
#include <tovek/signal.h>
#include <tovek/slab.h>
#include <tovek/sprintf.h>
#include <tovek/string.h>
#include <tovek/topology.h>
#include <tovek/sched/isolation.h>
#include <tovek/sched/task.h>
#include <uapi/tovek/signal.h>
#include "sched/sched.h"

enum kthread_bits {
	KTHREAD_IS_PER_CPU = 0,
	KTHREAD_SHOULD_STOP = 1,
	KTHREAD_SHOULD_PARK = 2,
};

/* The control block of one kernel thread. */
struct kthread {
	unsigned long flags;
	unsigned int cpu;
	int (*threadfn)(void *);
	void *data;
	unsigned long oldfs;
	struct completion parked;
	struct completion exited;
	void *blkcg_css;
};

/* One creation request; lives until the requester or the creating side frees it. */
struct kthread_create_info {
	int (*threadfn)(void *data);
	void *data;
	int node;
	struct task_struct *result;
	struct completion *done;
	struct list_head list;
};

static DEFINE_SPINLOCK(kthread_create_lock);
static LIST_HEAD(kthread_create_list);

extern "C" {
struct task_struct *kthreadd_task;
}

/* The block of a task known to be a kernel thread, or NULL when it has none. */
static struct kthread *__to_kthread(struct task_struct *p)
{
	if (!(p->flags & PF_KTHREAD))
		return nullptr;
	return static_cast<struct kthread *>(p->set_child_tid);
}

/* As above, but asking it of another task is a caller's fault. */
static struct kthread *to_kthread(struct task_struct *p)
{
	if (WARN(!(p->flags & PF_KTHREAD), "kthread operation on %s/%d, which is not a kernel thread\n",
		 p->comm, p->pid))
		return nullptr;
	return static_cast<struct kthread *>(p->set_child_tid);
}

static void set_task_comm(struct task_struct *p, const char *name)
{
	strscpy_pad(p->comm, name, sizeof(p->comm));
}

extern "C" {

bool set_kthread_struct(struct task_struct *p)
{
	if (WARN_ON(!(p->flags & PF_KTHREAD)))
		return false;
	if (p->set_child_tid)
		return true;
	auto *kt = static_cast<struct kthread *>(kzalloc(sizeof(struct kthread), GFP_KERNEL));
	if (!kt)
		return false;
	init_completion(&kt->exited);
	init_completion(&kt->parked);
	p->vfork_done = &kt->exited;
	p->set_child_tid = kt;
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread *kt = __to_kthread(k);
	if (!kt)
		return;
	WARN_ONCE(kt->blkcg_css, "kthread freed with a block cgroup attached\n");
	k->set_child_tid = nullptr;
	k->vfork_done = nullptr;
	kfree(kt);
}

void kthread_exit(long code)
{
	do_exit(code);
}

bool kthread_should_stop(void)
{
	struct kthread *kt = to_kthread(current);
	return kt && test_bit(KTHREAD_SHOULD_STOP, &kt->flags);
}

bool __kthread_should_park(struct task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	return kt && test_bit(KTHREAD_SHOULD_PARK, &kt->flags);
}

bool kthread_should_park(void)
{
	return __kthread_should_park(current);
}

bool kthread_should_stop_or_park(void)
{
	struct kthread *kt = __to_kthread(current);
	if (!kt)
		return false;
	return READ_ONCE(kt->flags) & ((1UL << KTHREAD_SHOULD_STOP) | (1UL << KTHREAD_SHOULD_PARK));
}

/* PENDING(pm): the freezer (power management): until it exists the system never freezes. */
bool kthread_freezable_should_stop(bool *was_frozen)
{
	cond_resched();
	if (was_frozen)
		*was_frozen = false;
	return kthread_should_stop();
}

void *kthread_func(struct task_struct *k)
{
	struct kthread *kt = __to_kthread(k);
	return kt ? reinterpret_cast<void *>(kt->threadfn) : nullptr;
}

void *kthread_data(struct task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	return kt ? kt->data : nullptr;
}

/* PENDING(uaccess): a fault-tolerant kernel read (copy_from_kernel_nofault) for tasks being torn down. */
void *kthread_probe_data(struct task_struct *k)
{
	struct kthread *kt = __to_kthread(k);
	return kt ? READ_ONCE(kt->data) : nullptr;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread *kt = __to_kthread(k);
	if (!kt)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kt->flags);
		return;
	}
	kt->cpu = static_cast<unsigned int>(cpu);
	set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_is_per_cpu(struct task_struct *k)
{
	struct kthread *kt = __to_kthread(k);
	return kt && test_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

int tsk_fork_get_node(struct task_struct *tsk)
{
	if (tsk == kthreadd_task)
		return tsk->pref_node_fork;
	return NUMA_NO_NODE;
}

} // extern "C"

/* Parks while a park request is pending; the parked state is set under pi_lock against wake-ups. */
static void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		unsigned long flags;
		raw_spin_lock_irqsave(&current->pi_lock, flags);
		WRITE_ONCE(current->__state, TSTATE_PARKED);
		smp_mb();
		raw_spin_unlock_irqrestore(&current->pi_lock, flags);
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		complete_all(&self->parked);
		schedule_preempt_disabled();
	}
	__set_current_state(TSTATE_RUNNING);
}

extern "C" void kthread_parkme(void)
{
	struct kthread *kt = to_kthread(current);
	if (kt)
		__kthread_parkme(kt);
}

/* The first code of every new kernel thread. */
static int kthread(void *_create)
{
	auto *create = static_cast<struct kthread_create_info *>(_create);
	int (*threadfn)(void *) = create->threadfn;
	void *data = create->data;
	struct task_struct *self_task = current;
	bool have_block = set_kthread_struct(self_task);

	// The requester may have been killed while it waited: then the
	// request is ours to free, and nobody wants the thread.
	struct completion *done = xchg(&create->done, static_cast<struct completion *>(nullptr));
	if (!done) {
		kfree(create);
		kthread_exit(-EINTR);
	}
	if (!have_block) {
		create->result = static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
		complete(done);
		kthread_exit(-ENOMEM);
	}
	struct kthread *self = to_kthread(self_task);
	self->threadfn = threadfn;
	self->data = data;
	// PENDING(sched-rt): sched_setscheduler_nocheck (scheduling policies): the
	// thread keeps kthreadd's normal policy.
	set_cpus_allowed_ptr(self_task, housekeeping_cpumask(HK_FLAG_KTHREAD));

	// Asleep until the creator wakes it; bind needs it inactive in this state.
	__set_current_state(TSTATE_UNINTERRUPTIBLE);
	create->result = self_task;
	complete(done);
	schedule_preempt_disabled();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		// PENDING(cgroup): cgroup_kthread_ready (control groups).
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	kthread_exit(ret);
}

static void create_kthread(struct kthread_create_info *create)
{
	current->pref_node_fork = create->node;
	int pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid >= 0)
		return;
	struct completion *done = xchg(&create->done, static_cast<struct completion *>(nullptr));
	if (!done) {
		kfree(create);
		return;
	}
	create->result = static_cast<struct task_struct *>(ERR_PTR(pid));
	complete(done);
}

static struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
						    const char *namefmt, va_list args)
{
	DECLARE_COMPLETION(done);
	auto *create = static_cast<struct kthread_create_info *>(kmalloc(sizeof(struct kthread_create_info), GFP_KERNEL));
	if (!create)
		return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;

	spin_lock(&kthread_create_lock);
	list_add_tail(&create->list, &kthread_create_list);
	spin_unlock(&kthread_create_lock);
	wake_up_process(kthreadd_task);

	// A fatal signal (the out-of-memory killer's) may end the wait.
	if (unlikely(wait_for_completion_killable(&done))) {
		// Whoever takes done first owns the request: if we do, kthreadd
		// or the new thread frees it; if they did, they are about to
		// complete and we must wait for them.
		if (xchg(&create->done, static_cast<struct completion *>(nullptr)))
			return static_cast<struct task_struct *>(ERR_PTR(-EINTR));
		wait_for_completion(&done);
	}
	struct task_struct *task = create->result;
	if (!IS_ERR(task)) {
		char name[TASK_COMM_LEN];
		vsnprintf(name, sizeof(name), namefmt, args);
		set_task_comm(task, name);
	}
	kfree(create);
	return task;
}

extern "C" {

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char *namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

} // extern "C"

/* Sets the allowed CPUs of a task that is not running; its next wake-up places it. */
static void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, unsigned int state)
{
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	raw_spin_assert_held(&rq->lock);
	do_set_cpus_allowed(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
	task_rq_unlock(rq, p, &rf);
}

extern "C" {

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask, TSTATE_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu)
{
	__kthread_bind_mask(p, cpumask_of(cpu), TSTATE_UNINTERRUPTIBLE);
}

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node(static_cast<int>(cpu)),
						       namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	// Not yet per-CPU: kthread_set_per_cpu marks it so.
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	if (!kt)
		return;
	// A parked per-CPU thread lost its binding if its CPU went down
	// meanwhile. One that was never asked to park (kthread_stop unparks
	// every thread) is not expected to be parked: leave it alone.
	if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags) && test_bit(KTHREAD_SHOULD_PARK, &kt->flags))
		__kthread_bind_mask(k, cpumask_of(kt->cpu), TSTATE_PARKED);
	reinit_completion(&kt->parked);
	clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	wake_up_state(k, TSTATE_PARKED);
}

int kthread_park(struct task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	if (!kt)
		return -EINVAL;
	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	if (k != current) {
		wake_up_process(k);
		// The thread completes parked before it leaves the CPU.
		wait_for_completion(&kt->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TSTATE_PARKED));
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	if (!kt)
		return -EINVAL;
	// PENDING(trace): the sched_kthread_stop and sched_kthread_stop_ret trace events (tracing).
	get_task_struct(k);
	set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
	kthread_unpark(k);
	wake_up_process(k);
	wait_for_completion(&kt->exited);
	int ret = k->exit_code;
	put_task_struct(k);
	return ret;
}

int kthreadd(void *)
{
	struct task_struct *tsk = current;

	set_task_comm(tsk, "kthreadd");
	set_cpus_allowed_ptr(tsk, housekeeping_cpumask(HK_FLAG_KTHREAD));
	// Nobody waits for kernel threads: their ends are reaped at once.
	ignore_signals(tsk);
	// PENDING(cgroup): set_mems_allowed (cpusets) and cgroup_init_kthreadd.
	tsk->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TSTATE_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TSTATE_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			auto *create = list_first_entry(&kthread_create_list, struct kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

} // extern "C"
