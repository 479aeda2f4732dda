/*
 * The schedule core: per-CPU runqueues, choosing the next task through
 * the chain of classes, switching to it, and the points where a task
 * gives up the CPU. Kernel code is never preempted involuntarily: a
 * reschedule request takes effect only in schedule, _cond_resched and on
 * the way back to user mode.
 */
#include <asm/smp.h>
#include <asm/uaccess.h>
#include <tovek/pid.h>
#include <tovek/rcutree.h>
#include <tovek/bug.h>
#include <tovek/capability.h>
#include <tovek/cpumask.h>
#include <tovek/jiffies.h>
#include <tovek/jump_label.h>
#include <tovek/module.h>
#include <tovek/panic.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched_clock.h>
#include <tovek/slab.h>
#include <tovek/smp.h>
#include <tovek/string.h>
#include <tovek/timer.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <tovek/init.h>
#include <tovek/sched/cputime.h>
#include <tovek/sched/loadavg.h>
#include <tovek/sched/mm.h>
#include <tovek/sched/signal.h>
#include <tovek/sched/task.h>
#include <tovek/smpboot.h>
#include <tovek/tick.h>
#include "pelt.h"
#include "sched.h"
#include "../workqueue_internal.h"

extern "C" {

struct rq *runqueues;
int scheduler_running;
struct task_group root_task_group;
static LIST_HEAD(task_groups);
static struct kmem_cache *task_group_cache;

/* Weights by nice level (index nice + 20): each step is about a factor 1.25. */
const int sched_prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291,
	29154, 23254, 18705, 14949, 11916,
	9548, 7620, 6100, 4904, 3906,
	3121, 2501, 1991, 1586, 1277,
	1024, 820, 655, 526, 423,
	335, 272, 215, 172, 137,
	110, 87, 70, 56, 45,
	36, 29, 23, 18, 15,
};

/* 2^32 / weight, precomputed so that weighting time needs no division. */
const u32 sched_prio_to_wmult[40] = {
	48388, 59856, 76040, 92818, 118348,
	147320, 184698, 229616, 287308, 360437,
	449829, 563644, 704093, 875809, 1099582,
	1376151, 1717300, 2157191, 2708050, 3363326,
	4194304, 5237765, 6557202, 8165337, 10153587,
	12820798, 15790321, 19976592, 24970740, 31350126,
	39045157, 49367440, 61356676, 76695844, 95443717,
	119304647, 148102320, 186737708, 238609294, 286331153,
};

#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 0x55555555u

/*
 * Time the hypervisor gave to others since the last update, at most delta:
 * the task clock must not charge it to the running task. A steal clock
 * that went back yields nothing.
 */
static u64 steal_in_clock_step(struct rq *rq, u64 delta) __must_hold(rq->lock)
{
	if (!READ_ONCE(paravirt_steal_rq_enabled))
		return 0;
	u64 clock = paravirt_steal_clock(cpu_of(rq));
	if (clock <= rq->prev_steal_time_rq)
		return 0;
	u64 steal = clock - rq->prev_steal_time_rq;
	if (steal > delta)
		steal = delta;
	rq->prev_steal_time_rq += steal;
	return steal;
}

/*
 * PENDING(sched-debug): the double-update warning, with the scheduler feature bits
 * (it is off by default).
 */
void update_rq_clock(struct rq *rq)
{
	if (rq->clock_update_flags & RQCF_ACT_SKIP)
		return;
	rq->clock_update_flags |= RQCF_UPDATED;
	s64 delta = static_cast<s64>(sched_clock_cpu(cpu_of(rq)) - rq->clock);
	if (delta < 0)
		return;
	rq->clock += static_cast<u64>(delta);
	u64 steal = steal_in_clock_step(rq, static_cast<u64>(delta));
	u64 task_delta = static_cast<u64>(delta) - steal;
	rq->clock_task += task_delta;
	// Stolen time is capacity the CPU's tasks did not get: the non-task average carries it.
	if (steal)
		update_irq_load_avg(rq, steal);
	update_rq_clock_pelt(rq, static_cast<s64>(task_delta));
}

void set_load_weight(struct task_struct *p, bool update_load)
{
	int prio = p->static_prio - MAX_RT_PRIO;
	struct load_weight *load = &p->se.load;
	if (task_has_idle_policy(p)) {
		load->weight = scale_load(WEIGHT_IDLEPRIO);
		load->inv_weight = WMULT_IDLEPRIO;
		return;
	}
	// A fair task's load average carries its weight: the class moves both.
	if (update_load && p->sched_class == &fair_sched_class) {
		reweight_task(p, prio);
		return;
	}
	load->weight = scale_load(sched_prio_to_weight[prio]);
	load->inv_weight = sched_prio_to_wmult[prio];
}

static void sched_info_enqueue(struct rq *rq, struct task_struct *p) __must_hold(rq->lock)
{
	if (!p->sched_info.last_queued)
		p->sched_info.last_queued = rq_clock(rq);
}

static void sched_info_dequeue(struct rq *rq, struct task_struct *p) __must_hold(rq->lock)
{
	unsigned long long delta = 0;
	if (p->sched_info.last_queued)
		delta = rq_clock(rq) - p->sched_info.last_queued;
	p->sched_info.last_queued = 0;
	p->sched_info.run_delay += delta;
	rq->rq_sched_info.run_delay += delta;
}

static void enqueue_task(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock)
{
	if (!(flags & ENQ_NOCLOCK))
		update_rq_clock(rq);
	// PENDING(psi): pressure-stall accounting of the enqueue.
	if (!(flags & ENQ_RESTORE))
		sched_info_enqueue(rq, p);
	p->sched_class->enqueue_task(rq, p, flags);
}

static void dequeue_task(struct rq *rq, struct task_struct *p, int flags) __must_hold(rq->lock)
{
	if (!(flags & DEQ_NOCLOCK))
		update_rq_clock(rq);
	if (!(flags & DEQ_SAVE))
		sched_info_dequeue(rq, p);
	p->sched_class->dequeue_task(rq, p, flags);
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->on_rq == ONRQ_MIGRATING)
		flags |= ENQ_MIGRATED;
	enqueue_task(rq, p, flags);
	p->on_rq = ONRQ_QUEUED;
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	p->on_rq = (flags & DEQ_SLEEP) ? 0 : ONRQ_MIGRATING;
	dequeue_task(rq, p, flags);
}

/*
 * A new kernel thread may still be on its runqueue, on its way to its
 * first sleep, when its creator sets its nice level: a queued or running
 * task leaves its queue for the change and comes back with its new weight.
 */
void set_user_nice(struct task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	raw_spin_assert_held(&rq->lock);
	update_rq_clock(rq);
	// A real-time or deadline task keeps its weight until it becomes fair again.
	if (!fair_policy(p->policy)) {
		p->static_prio = static_cast<int>(NICE_TO_PRIO(nice));
	} else {
		bool queued = task_on_rq_queued(p);
		bool running = task_current(rq, p);
		if (queued)
			dequeue_task(rq, p, DEQ_SAVE | DEQ_NOCLOCK);
		if (running)
			put_prev_task(rq, p);
		p->static_prio = static_cast<int>(NICE_TO_PRIO(nice));
		set_load_weight(p, true);
		int old_prio = p->prio;
		p->normal_prio = p->static_prio;
		// A boost by priority inheritance stays in force.
		if (p->prio >= MAX_RT_PRIO)
			p->prio = p->normal_prio;
		if (queued)
			enqueue_task(rq, p, ENQ_RESTORE | ENQ_NOCLOCK);
		if (running)
			set_next_task(rq, p);
		if (p->sched_class->prio_changed)
			p->sched_class->prio_changed(rq, p, old_prio);
	}
	task_rq_unlock(rq, p, &rf);
}

bool can_nice(const struct task_struct *p, int nice)
{
	return static_cast<unsigned long>(nice_to_rlimit(nice)) <= task_rlimit(p, RLIMIT_NICE) ||
	       capable(CAP_SYS_NICE);
}

/* The preempt word's need_resched half holds the inverse of the request. */
static inline void set_preempt_need_resched(void)
{
	WRITE_ONCE(current_thread_info()->preempt.need_resched, 0u);
}

static inline void clear_preempt_need_resched(void)
{
	WRITE_ONCE(current_thread_info()->preempt.need_resched, 1u);
}

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	set_tsk_thread_flag(curr, TF_NEED_RESCHED);
	if (rq->cpu == smp_processor_id()) {
		set_preempt_need_resched();
		return;
	}
	arch_smp_send_reschedule(rq->cpu);
}

/* The reschedule IPI's only work: fold the task's flag into this CPU's preempt word. */
void scheduler_ipi(void)
{
	if (test_thread_flag(TF_NEED_RESCHED))
		set_preempt_need_resched();
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	const struct sched_class *cls;
	if (p->sched_class == rq->curr->sched_class) {
		rq->curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		for_each_class(cls) {
			if (cls == rq->curr->sched_class)
				break;
			if (cls == p->sched_class) {
				resched_curr(rq);
				break;
			}
		}
	}
	// The __schedule that follows need not read the clock again.
	if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
		rq->clock_update_flags |= RQCLK_SKIP_REQUESTED;
}

/* --------------------------------------------------------------- wake-ups */

/* The single enqueue path of every wake-up, local or remote. */
void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags)
{
	int en_flags = ENQ_WAKEUP | ENQ_NOCLOCK;
	// The sleep's counts end with it.
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	if (wake_flags & WAKEF_MIGRATED)
		en_flags |= ENQ_MIGRATED;
	else if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);
	activate_task(rq, p, en_flags);
	check_preempt_curr(rq, p, wake_flags);
	WRITE_ONCE(p->__state, TSTATE_RUNNING);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	// PENDING(sched-balance): the idle-time estimate (idle_stamp, load balancing).
}

/* A task still queued (it has not reached __schedule yet) only needs its state back. */
static bool ttwu_runnable(struct task_struct *p, int wake_flags) __must_hold(p->pi_lock)
{
	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	raw_spin_assert_held(&rq->lock);
	bool ret = false;
	if (task_on_rq_queued(p)) {
		if (!task_current(rq, p)) {
			update_rq_clock(rq);
			check_preempt_curr(rq, p, wake_flags);
		}
		WRITE_ONCE(p->__state, TSTATE_RUNNING);
		ret = true;
	}
	rq_unlock(rq, &rf);
	return ret;
}

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	// PENDING(sched-balance): last-level-cache domain ids (scheduling domains): every CPU
	// counts as sharing one cache.
	(void)this_cpu;
	(void)that_cpu;
	return true;
}

/* Runs on this CPU with interrupts masked: enqueues what other CPUs woke for it. */
void sched_ttwu_pending(void *arg)
{
	auto *llist = static_cast<struct llist_node *>(arg);
	struct rq *rq = this_rq();
	struct task_struct *p, *t;
	struct rq_flags rf;

	if (!llist)
		return;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	llist_for_each_entry_safe(p, t, llist, wake_entry.llist) {
		if (WARN_ON_ONCE(p->on_cpu))
			while (smp_load_acquire(&p->on_cpu))
				cpu_relax();
		if (WARN_ON_ONCE(task_cpu(p) != static_cast<unsigned int>(cpu_of(rq))))
			set_task_cpu(p, static_cast<unsigned int>(cpu_of(rq)));
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WAKEF_MIGRATED : 0);
	}
	// Only after the enqueues: idle_cpu never sees an empty queue with nothing pending.
	WRITE_ONCE(rq->ttwu_pending, 0);
	rq_unlock_irqrestore(rq, &rf);
}

/*
 * Hands p to cpu through its call queue when that saves the waker the
 * remote lock: the target is idle or does not share our cache.
 */
static bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags)
{
	int this_cpu = smp_processor_id();
	if (!cpu_active(cpu) || !cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if (cpu == this_cpu)
		return false;
	if (cpus_share_cache(this_cpu, cpu) && racy_read(cpu_rq(cpu)->nr_running))
		return false;
	p->sched_remote_wakeup = !!(wake_flags & WAKEF_MIGRATED);
	WRITE_ONCE(cpu_rq(cpu)->ttwu_pending, 1);
	__smp_call_single_queue(cpu, &p->wake_entry.llist);
	return true;
}

static void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	if (ttwu_queue_wakelist(p, cpu, wake_flags))
		return;
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags);
	rq_unlock(rq, &rf);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int success = 0;
	int cpu;

	if (p == current) {
		// Waking oneself between setting the state and sleeping: no queue to touch.
		if (!(READ_ONCE(p->__state) & state))
			return 0;
		WRITE_ONCE(p->__state, TSTATE_RUNNING);
		return 1;
	}

	raw_spin_lock_irqsave(&p->pi_lock, flags);
	smp_mb();
	if (!(READ_ONCE(p->__state) & state))
		goto unlock;
	success = 1;
	// Seen after the state: a sleeper's dequeue is ordered before it.
	smp_rmb();
	if (READ_ONCE(p->on_rq) && ttwu_runnable(p, wake_flags))
		goto unlock;
	WRITE_ONCE(p->__state, TSTATE_WAKING);
	// Still switching out elsewhere: let its CPU enqueue it once it is off.
	if (smp_load_acquire(&p->on_cpu) &&
	    ttwu_queue_wakelist(p, static_cast<int>(task_cpu(p)), wake_flags))
		goto unlock;
	// Its registers must be saved before it can run again.
	while (smp_load_acquire(&p->on_cpu))
		cpu_relax();
	cpu = select_task_rq(p, p->wake_cpu, wake_flags | WAKEF_TTWU);
	if (static_cast<unsigned int>(cpu) != task_cpu(p)) {
		if (p->in_iowait)
			atomic_dec(&task_rq(p)->nr_iowait);
		wake_flags |= WAKEF_MIGRATED;
		set_task_cpu(p, static_cast<unsigned int>(cpu));
	}
	ttwu_queue(p, cpu, wake_flags);
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

int wake_up_process(struct task_struct *p)
{
	return try_to_wake_up(p, TSTATE_NORMAL, 0);
}

int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = static_cast<int>(task_cpu(p));
	if (cpu != smp_processor_id() && task_curr(p))
		arch_smp_send_reschedule(cpu);
	preempt_enable();
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	rq_lock_irqsave(rq, &rf);
	if (is_idle_task(rq->curr))
		resched_curr(rq);
	rq_unlock_irqrestore(rq, &rf);
}

/*
 * Scheduler state of a new task.
 * PENDING(sched-rt): the policy reset on fork (sched_reset_on_fork).
 * PENDING(sched-balance): the CPU choice at fork.
 */
int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	(void)clone_flags;
	memset(&p->se, 0, sizeof(p->se));
	INIT_LIST_HEAD(&p->se.group_node);
	p->on_rq = 0;
	p->on_cpu = 0;
	p->nvcsw = p->nivcsw = 0;
	memset(&p->sched_info, 0, sizeof(p->sched_info));
	raw_spin_lock_init(&p->pi_lock);
	p->wake_q.next = nullptr;
	INIT_HLIST_HEAD(&p->preempt_notifiers);
	p->__state = TSTATE_NEW;
	p->prio = p->normal_prio = p->static_prio;
	if (!fair_policy(p->policy))
		p->policy = SCHED_NORMAL;
	set_load_weight(p, false);
	p->sched_class = &fair_sched_class;
	p->sched_task_group = &root_task_group;
	// The child keeps the parent's own mask, not a pin of the parent's.
	cpumask_copy(&p->cpus_mask, &current->cpus_mask);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = current->nr_cpus_allowed;
	p->migration_disabled = 0;
	p->migration_flags = 0;
	p->migration_pending = nullptr;
	atomic_set(&p->wake_entry.a_flags, CSD_TYPE_TTWU);
	p->wake_entry.llist.next = nullptr;
	// A new task starts with nothing to reschedule and no nesting.
	p->thread_info.preempt.count = 0;
	p->thread_info.preempt.need_resched = 1;

	p->thread_info.cpu = smp_processor_id();
	p->wake_cpu = smp_processor_id();
	p->se.cfs_rq = &this_rq()->cfs;
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
	return 0;
}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
	WRITE_ONCE(p->__state, TSTATE_RUNNING);
	set_task_cpu(p, static_cast<unsigned int>(select_task_rq(p, static_cast<int>(task_cpu(p)), WAKEF_FORK)));
	struct rq *rq = task_rq(p);
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	activate_task(rq, p, ENQ_NOCLOCK);
	check_preempt_curr(rq, p, WAKEF_FORK);
	rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
}

/* ------------------------------------------------------------- switching */

static void run_balance_callbacks(struct rq *rq) __must_hold(rq->lock)
{
	struct callback_head *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	while (head) {
		struct callback_head *next = head->next;
		void (*func)(struct callback_head *) = head->func;
		head->next = nullptr;
		func(head);
		head = next;
	}
}

static void schedule_debug(struct task_struct *prev)
{
	u32 count = current_thread_info()->preempt.count;
	if (likely(!count))
		return;
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, count);
	print_modules();
	if (panic_on_warn)
		panic("scheduling while atomic\n");
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	current_thread_info()->preempt.count = 0;
}

/* Notifiers cost one patched branch while nobody uses them. */
static DEFINE_STATIC_KEY_FALSE(preempt_notifier_key);

void preempt_notifier_inc(void)
{
	static_branch_inc(&preempt_notifier_key);
}

void preempt_notifier_dec(void)
{
	static_branch_dec(&preempt_notifier_key);
}

void preempt_notifier_register(struct preempt_notifier *notifier)
{
	if (!static_branch_unlikely(&preempt_notifier_key))
		WARN(1, "registering preempt_notifier while notifiers disabled\n");
	hlist_add_head(&notifier->link, &current->preempt_notifiers);
}

void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	hlist_del(&notifier->link);
}

static void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	struct preempt_notifier *notifier;
	if (!static_branch_unlikely(&preempt_notifier_key))
		return;
	hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
		notifier->ops->sched_in(notifier, smp_processor_id());
}

static void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	struct preempt_notifier *notifier;
	if (!static_branch_unlikely(&preempt_notifier_key))
		return;
	hlist_for_each_entry(notifier, &curr->preempt_notifiers, link)
		notifier->ops->sched_out(notifier, next);
}

static void prepare_task_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
	__must_hold(rq->lock)
{
	u64 now = rq_clock(rq);
	if (prev != rq->idle) {
		rq->rq_cpu_time += now - prev->sched_info.last_arrival;
		if (task_is_running(prev) && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = now;
	}
	if (next != rq->idle) {
		unsigned long long delta = next->sched_info.last_queued ? now - next->sched_info.last_queued : 0;
		next->sched_info.pcount++;
		next->sched_info.run_delay += delta;
		next->sched_info.last_arrival = now;
		next->sched_info.last_queued = 0;
		rq->rq_sched_info.pcount++;
		rq->rq_sched_info.run_delay += delta;
	}
	// PENDING(perf): performance-event switch counts and hooks.
	// PENDING(task): restartable sequences.
	fire_sched_out_preempt_notifiers(prev, next);
	WRITE_ONCE(next->on_cpu, 1);
}

/*
 * Runs on the new task's stack with interrupts off. rq is this CPU's
 * runqueue, whose lock the task switched out took: not the one a resumed
 * task's own frame names, for that task may have moved since it left.
 */
static struct rq *finish_task_switch(struct rq *rq, struct task_struct *prev) __releases(rq->lock)
{
	struct mm_struct *mm = rq->prev_mm;
	struct thread_info *ti = current_thread_info();

	if (WARN_ONCE(ti->preempt.count != 0, "corrupted preempt_count: %s/%d/0x%x\n", current->comm,
		      current->pid, ti->preempt.count))
		ti->preempt.count = 0;
	rq->prev_mm = nullptr;
	unsigned int prev_state = READ_ONCE(prev->__state);
	// From here another CPU may run prev.
	smp_store_release(&prev->on_cpu, 0);
	run_balance_callbacks(rq);
	raw_spin_unlock(&rq->lock);
	local_irq_enable();
	fire_sched_in_preempt_notifiers(current);
	tick_nohz_task_switch();
	// The record reference a kernel thread held on the address space it
	// borrowed, handed over at the switch to a task with its own.
	if (mm)
		mmdrop(mm);
	if (unlikely(prev_state == TSTATE_DEAD)) {
		if (prev->sched_class->task_dead)
			prev->sched_class->task_dead(prev);
		// Nothing runs on its stack any more.
		put_task_stack(prev);
		// Another CPU may still read prev under RCU (its runqueue's curr,
		// an rcuwait it waited on): the record goes after a grace period.
		put_task_struct_rcu_user(prev);
	}
	return rq;
}

/*
 * The switch hands this CPU's runqueue lock from prev, which took it as
 * rq->lock, to next, which releases it as this_rq()->lock: a hand-over
 * between two stacks, which the analysis cannot follow.
 */
static __always_inline struct task_struct *switch_stacks(struct rq *rq, struct task_struct *prev, struct task_struct *next)
	__releases(rq->lock) __acquires(this_rq()->lock) __no_lock_check("the lock changes hands with the stack")
{
	return __switch_to(prev, next);
}

static struct rq *__sched context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next,
				 struct rq_flags *) __releases(rq->lock)
{
	prepare_task_switch(rq, prev, next);
	if (!next->mm) {
		// A kernel thread borrows the address space it finds.
		enter_lazy_mm(prev->active_mm, next);
		next->active_mm = prev->active_mm;
		// A borrower holds a record reference: taken from a task's own
		// address space, handed on from another borrower.
		if (prev->mm)
			mmgrab(prev->active_mm);
		else
			prev->active_mm = nullptr;
	} else {
		membarrier_switch_mm(rq, prev->active_mm, next->mm);
		switch_user_mm(prev->active_mm, next->mm, next);
		if (!prev->mm) {
			rq->prev_mm = prev->active_mm;
			prev->active_mm = nullptr;
		}
	}
	rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCLK_SKIP_REQUESTED);
	prev = switch_stacks(rq, prev, next);
	return finish_task_switch(this_rq(), prev);
}

static struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
	__must_hold(rq->lock)
{
	const struct sched_class *cls;
	struct task_struct *p;

	if (likely((prev->sched_class == &idle_sched_class || prev->sched_class == &fair_sched_class) &&
		   rq->nr_running == rq->cfs.h_nr_running)) {
		p = pick_next_task_fair(rq, prev, rf);
		if (unlikely(p == RETRY_TASK))
			goto restart;
		if (!p) {
			put_prev_task(rq, prev);
			p = idle_sched_class.pick_next_task(rq);
		}
		return p;
	}
restart:
	for_class_range(cls, prev->sched_class, &idle_sched_class) {
		if (cls->balance(rq, prev, rf))
			break;
	}
	put_prev_task(rq, prev);
	for_each_class(cls) {
		p = cls->pick_next_task(rq);
		if (p)
			return p;
	}
	BUG();
}

#define SM_NONE 0x0u
#define SM_PREEMPT 0x1u

static void __sched noinline __schedule(unsigned int sched_mode)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *prev = rq->curr, *next;
	unsigned long *switch_count;
	struct rq_flags rf;

	schedule_debug(prev);
	local_irq_disable();
	rcu_note_context_switch(!!(sched_mode & SM_PREEMPT));
	rq_lock(rq, &rf);
	smp_mb();
	rq->clock_update_flags <<= 1;
	update_rq_clock(rq);

	switch_count = &prev->nivcsw;
	unsigned int prev_state = READ_ONCE(prev->__state);
	if (!(sched_mode & SM_PREEMPT) && prev_state) {
		if (signal_pending_state(prev_state, prev)) {
			WRITE_ONCE(prev->__state, TSTATE_RUNNING);
		} else {
			// PENDING(pm): a frozen task (TASKF_FROZEN) counts toward no load
			// once the task freezer exists.
			prev->sched_contributes_to_load = (prev_state & (TSTATE_UNINTERRUPTIBLE | TSTATE_NOLOAD)) ==
							  TSTATE_UNINTERRUPTIBLE;
			if (prev->sched_contributes_to_load)
				rq->nr_uninterruptible++;
			deactivate_task(rq, prev, DEQ_SLEEP | DEQ_NOCLOCK);
			// PENDING(task): block-I/O delay accounting starts here for a
			// task that has delay accounting.
			if (prev->in_iowait)
				atomic_inc(&rq->nr_iowait);
		}
		switch_count = &prev->nvcsw;
	}

	next = pick_next_task(rq, prev, &rf);
	clear_tsk_thread_flag(prev, TF_NEED_RESCHED);
	clear_preempt_need_resched();

	if (likely(prev != next)) {
		rq->nr_switches++;
		WRITE_ONCE(rq->curr, next);
		++*switch_count;
		// Off the CPU, a migration-disabled task stays placed here.
		if (is_migration_disabled(prev) && prev->cpus_ptr != cpumask_of(rq->cpu))
			__do_set_cpus_allowed(prev, cpumask_of(rq->cpu), AFFCHG_MIGRATE_DISABLE);
		// PENDING(psi): pressure-stall accounting.
		// PENDING(trace): the sched_switch trace event.
		rq = context_switch(rq, prev, next, &rf);
	} else {
		rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCLK_SKIP_REQUESTED);
		run_balance_callbacks(rq);
		raw_spin_unlock(&rq->lock);
		local_irq_enable();
	}
}

void __sched schedule(void)
{
	struct task_struct *tsk = current;
	// A worker about to block may let another worker of its pool run.
	if (READ_ONCE(tsk->__state) && (tsk->flags & PF_WQ_WORKER))
		wq_worker_sleeping(tsk);
	// PENDING(block): flushing the block plug (block layer).
	WARN_ONCE(READ_ONCE(tsk->__state) & TASK_RTLOCK_WAIT, "current->__state & TASK_RTLOCK_WAIT");
	do {
		__schedule(SM_NONE);
	} while (need_resched());
	if (tsk->flags & PF_WQ_WORKER)
		wq_worker_running(tsk);
}

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	for (;;) {
		struct rq_flags rf;
		raw_spin_lock_irqsave(&p->pi_lock, rf.flags);
		struct rq *rq = task_rq(p);
		rq_lock(rq, &rf);
		bool running = READ_ONCE(p->on_cpu);
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (!match_state || READ_ONCE(p->__state) == match_state)
			ncsw = p->nvcsw | (1UL << 63);  // never 0
		rq_unlock(rq, &rf);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
		if (!ncsw)
			return 0;
		// Still switching out on another CPU: that takes moments.
		if (running) {
			cpu_relax();
			continue;
		}
		// Queued in the state: woken, or preempted before it slept. Let
		// it run to its sleep.
		if (queued) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		return ncsw;
	}
}

void __sched yield(void)
{
	struct rq_flags rf;
	__set_current_state(TSTATE_RUNNING);
	struct rq *rq = this_rq();
	rq_lock_irqsave(rq, &rf);
	if (current->sched_class->yield_task)
		current->sched_class->yield_task(rq);
	rq_unlock_irqrestore(rq, &rf);
	schedule();
}

void __sched schedule_preempt_disabled(void)
{
	schedule();
}

void __sched schedule_idle(void)
{
	WARN_ON_ONCE(current->__state);
	do {
		__schedule(SM_NONE);
	} while (need_resched());
}

void schedule_tail(struct task_struct *prev) __releases(this_rq()->lock)
{
	finish_task_switch(this_rq(), prev);
	// A child made with CLONE_CHILD_SETTID learns its own id before its
	// first instruction; a bad address is its own loss.
	if (current->set_child_tid) {
		pid_t nr = task_pid_vnr(current);
		(void)copy_to_user(current->set_child_tid, &nr, sizeof(nr));
	}
	// PENDING(signal): recomputing the pending-signal flag.
}

static void __sched preempt_schedule_common(void)
{
	do {
		__schedule(SM_PREEMPT);
	} while (need_resched());
}

int __sched _cond_resched(void)
{
	// Zero only outside interrupts and with a reschedule due.
	if (READ_ONCE(current_thread_info()->preempt_count) == 0) {
		preempt_schedule_common();
		return 1;
	}
	rcu_all_qs();
	return 0;
}

int __sched __cond_resched_lock(spinlock_t *lock)
{
	if (READ_ONCE(current_thread_info()->preempt_count) != 0)
		return 0;
	spin_unlock(lock);
	if (READ_ONCE(current_thread_info()->preempt_count) == 0)
		preempt_schedule_common();
	else
		cpu_relax();
	spin_lock(lock);
	return 1;
}

int io_schedule_prepare(void)
{
	int old_iowait = current->in_iowait;
	current->in_iowait = 1;
	// PENDING(block): flushing the block plug (block layer).
	return old_iowait;
}

void io_schedule_finish(int token)
{
	current->in_iowait = token ? 1 : 0;
}

void __sched io_schedule(void)
{
	int token = io_schedule_prepare();
	schedule();
	io_schedule_finish(token);
}

long __sched io_schedule_timeout(long timeout)
{
	int token = io_schedule_prepare();
	long ret = schedule_timeout(timeout);
	io_schedule_finish(token);
	return ret;
}

void __sched __noreturn do_task_dead(void)
{
	// No wake-up can slip in between: it takes pi_lock and matches no state.
	local_irq_disable();
	raw_spin_lock(&current->pi_lock);
	WRITE_ONCE(current->__state, TSTATE_DEAD);
	current->flags |= PF_NOFREEZE;
	raw_spin_unlock(&current->pi_lock);
	__schedule(SM_NONE);
	BUG();
	for (;;)
		cpu_relax();
}

/*
 * The tick runs this on every CPU (update_process_times), interrupts off.
 * PENDING(psi): the memory-stall tick.
 * PENDING(perf): the performance-event tick.
 * PENDING(sched-balance): idle_balance with trigger_load_balance and the
 * nohz balancing cross-call, and the "numa_balancing" sysctl handler.
 * PENDING(sched-debug): the "sched_schedstats" sysctl handler and
 * force_schedstat_enabled (the statistics switch).
 */
void scheduler_tick(void)
{
	struct rq *rq = this_rq();
	struct task_struct *curr = rq->curr;
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	calc_global_load_tick(rq);
	rq_unlock_irqrestore(rq, &rf);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (cpu_online(cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	rq_unlock_irqrestore(rq, &rf);
}

/*
 * PENDING(sched-balance): the root domain's online span (scheduling domains); CPU
 * activation calls these once it exists.
 */
void set_rq_online(struct rq *rq)
{
	const struct sched_class *cls;
	if (rq->online)
		return;
	rq->online = 1;
	for_each_class(cls) {
		if (cls->rq_online)
			cls->rq_online(rq);
	}
}

void set_rq_offline(struct rq *rq)
{
	const struct sched_class *cls;
	if (!rq->online)
		return;
	update_rq_clock(rq);
	for_each_class(cls) {
		if (cls->rq_offline)
			cls->rq_offline(rq);
	}
	rq->online = 0;
}

/* ------------------------------------------------------------ diagnostics */

/* A task past its exit reports its exit state (zombie or dead) with its run state. */
char task_state_to_char(const struct task_struct *p)
{
	static constexpr char letters[] = "RSDTtXZPI";
	unsigned int state = READ_ONCE(p->__state) | static_cast<unsigned int>(READ_ONCE(p->exit_state));
	unsigned int report = state == TSTATE_IDLE ? TSTATE_DEAD : state & 0x7f;
	unsigned int index = report ? fls(report) : 0;
	static_assert(sizeof(letters) - 1 == 9);
	return letters[index];
}

void sched_show_task(struct task_struct *p)
{
	// A task that ended meanwhile may have lost its stack.
	if (!try_get_task_stack(p))
		return;
	printk(KERN_INFO "task:%-15.15s state:%c", p->comm, task_state_to_char(p));
	if (task_curr(p))
		pr_cont("  running task    ");
	int ppid = 0;
	rcu_read_lock();
	if (pid_alive(p))
		ppid = rcu_dereference(p->real_parent)->pid;
	rcu_read_unlock();
	// PENDING(uaccess): the workqueue worker's description (print_worker_info,
	// which needs a fault-tolerant kernel read).
	pr_cont(" stack:%-5lu pid:%-5d ppid:%-6d flags:0x%08lx\n", 0UL, p->pid, ppid, p->thread_info.flags);
	show_stack(p, nullptr);
	put_task_stack(p);
}

void dump_cpu_task(int cpu)
{
	printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_rq(cpu)->curr);
}

/* ---------------------------------------------------------------- queries */

int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	// A peek from any CPU: the answer may be stale by the time it is used.
	return rq->curr == rq->idle && !racy_read(rq->nr_running) && !READ_ONCE(rq->ttwu_pending);
}

struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

struct task_struct *curr_task(int cpu)
{
	return cpu_rq(cpu)->curr;
}

int task_curr(const struct task_struct *p)
{
	return cpu_rq(task_cpu(p))->curr == p;
}

bool single_task_running(void)
{
	// Unlocked: a hint that may change at the next wake-up.
	return racy_read(this_rq()->nr_running) == 1;
}

unsigned int nr_running(void)
{
	unsigned int sum = 0;
	int cpu;
	for_each_online_cpu(cpu)
		sum += racy_read(cpu_rq(cpu)->nr_running);  // a snapshot, never exact
	return sum;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += racy_read(cpu_rq(cpu)->nr_switches);  // a snapshot, never exact
	return sum;
}

unsigned int nr_iowait_cpu(int cpu)
{
	return static_cast<unsigned int>(atomic_read(&cpu_rq(cpu)->nr_iowait));
}

unsigned int nr_iowait(void)
{
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += static_cast<unsigned int>(atomic_read(&cpu_rq(cpu)->nr_iowait));
	return sum;
}

extern char __sched_text_start[], __sched_text_end[];

int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
		addr < reinterpret_cast<unsigned long>(__sched_text_end));
}

/* ----------------------------------------------------------------- set-up */

static void __init init_rq(struct rq *rq, unsigned int cpu)
	__no_lock_check("the runqueues are set up before any other CPU or task can see them")
{
	raw_spin_lock_init(&rq->lock);
	rq->nr_running = 0;
	rq->calc_load_active = 0;
	rq->calc_load_update = jiffies + LOAD_FREQ;
	init_cfs_rq(&rq->cfs);
	rq->cfs.rq = rq;
	rq->cfs.tg = &root_task_group;
	root_task_group.cfs_rq[cpu] = &rq->cfs;
	rq->next_balance = jiffies;
	rq->cpu_capacity = rq->cpu_capacity_orig = 1024;
	// Push mode until the CPU becomes active.
	rq->balance_callback = &balance_push_callback;
	rq->cpu = static_cast<int>(cpu);
	rq->online = 0;
	INIT_LIST_HEAD(&rq->cfs_tasks);
	rq->avg_idle = 2 * sysctl_sched_migration_cost;
	rq->max_idle_balance_cost = sysctl_sched_migration_cost;
	hrtick_rq_init(rq);
	atomic_set(&rq->nr_iowait, 0);
}

void __init sched_init(void)
{
	wait_bit_init();

	void **ptr = static_cast<void **>(kcalloc(4 * nr_cpu_ids, sizeof(void *), GFP_NOWAIT));
	runqueues = static_cast<struct rq *>(kcalloc(nr_cpu_ids, sizeof(struct rq), GFP_NOWAIT));
	if (!ptr || !runqueues)
		panic("sched_init: no memory for the runqueues\n");
	root_task_group.se = reinterpret_cast<struct sched_entity **>(ptr);
	root_task_group.cfs_rq = reinterpret_cast<struct cfs_rq **>(ptr + nr_cpu_ids);
	root_task_group.rt_se = ptr + 2 * nr_cpu_ids;
	root_task_group.rt_rq = ptr + 3 * nr_cpu_ids;
	root_task_group.shares = NICE_0_LOAD;
	// PENDING(sched-balance): bandwidth control.
	// PENDING(sched-rt): real-time and deadline bandwidth.
	// PENDING(sched-balance): the default root domain.
	calc_load_update = jiffies + LOAD_FREQ;
	task_group_cache = kmem_cache_create("task_group", sizeof(struct task_group), 64, 0, nullptr);
	list_add(&root_task_group.list, &task_groups);
	INIT_LIST_HEAD(&root_task_group.children);
	INIT_LIST_HEAD(&root_task_group.siblings);

	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		init_rq(cpu_rq(i), i);

	set_load_weight(&init_task, false);
	// The boot task becomes this CPU's idle task, pinned here.
	init_idle(&init_task, smp_processor_id());
	idle_thread_set_boot_cpu();
	init_sched_fair_class();
	// PENDING(sched-debug): the statistics switch ("schedstats=").
	// PENDING(psi): pressure-stall information.
	scheduler_running = 1;
}

} // extern "C"
