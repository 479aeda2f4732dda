/*
 * Task placement and migration: locking a task's runqueue, changing its
 * CPU, the CPUs it may run on, and pinning it with migrate_disable.
 * Moves of a task that is running go through its CPU's stopper, which
 * preempts it there and moves it while it is queued but not running.
 */
#include <tovek/cpuhotplug.h>
#include <tovek/errno.h>
#include <tovek/init.h>
#include <tovek/rcupdate.h>
#include <tovek/kthread.h>
#include <tovek/printk.h>
#include <tovek/smp.h>
#include <tovek/sched/task.h>
#include <tovek/stop_machine.h>
#include <tovek/topology.h>
#include <tovek/wait_bit.h>
#include "sched.h"

/* A move through the stopper: the task, where to, and the affinity change it serves. */
struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
	struct set_affinity_pending *pending;
};

/*
 * An affinity change in force, on the stack of its first caller. Every
 * caller waits on done; the owner waits until refs reads 0.
 */
struct set_affinity_pending {
	atomic_t refs;
	unsigned int stop_pending;
	struct completion done;
	struct cpu_stop_work stop_work;
	struct migration_arg arg;
};

extern "C" {

/* ----------------------------------------------------------------- locking */

struct rq *__task_rq_lock(struct task_struct *p, struct rq_flags *rf)
	__no_lock_check("returns with the lock of the runqueue it returns, which the analysis cannot name")
{
	for (;;) {
		struct rq *rq = task_rq(p);
		rq_lock(rq, rf);
		if (likely(rq == task_rq(p) && READ_ONCE(p->on_rq) != ONRQ_MIGRATING))
			return rq;
		rq_unlock(rq, rf);
		while (unlikely(READ_ONCE(p->on_rq) == ONRQ_MIGRATING))
			cpu_relax();
	}
}

struct rq *task_rq_lock(struct task_struct *p, struct rq_flags *rf)
	__no_lock_check("returns with the lock of the runqueue it returns, which the analysis cannot name")
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, rf->flags);
		struct rq *rq = task_rq(p);
		rq_lock(rq, rf);
		if (likely(rq == task_rq(p) && READ_ONCE(p->on_rq) != ONRQ_MIGRATING))
			return rq;
		rq_unlock(rq, rf);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
		while (unlikely(READ_ONCE(p->on_rq) == ONRQ_MIGRATING))
			cpu_relax();
	}
}

void task_rq_unlock(struct rq *rq, struct task_struct *p, struct rq_flags *rf)
{
	rq_unlock(rq, rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf->flags);
}

/* --------------------------------------------------------------- placement */

bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	if (cpu < 0 || static_cast<unsigned int>(cpu) >= nr_cpu_ids || !cpumask_test_cpu(cpu, p->cpus_ptr))
		return false;
	if (is_migration_disabled(p))
		return cpu_online(cpu);
	if (!(p->flags & PF_KTHREAD))
		return cpu_active(cpu);
	if (kthread_is_per_cpu(p))
		return cpu_online(cpu);
	// A CPU on its way down takes no kernel thread that may run elsewhere.
	return cpu_online(cpu) && !cpu_dying(static_cast<unsigned int>(cpu));
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	unsigned int state = READ_ONCE(p->__state);
	WARN_ON_ONCE(state != TSTATE_RUNNING && state != TSTATE_WAKING && !p->on_rq);
	WARN_ON_ONCE(state == TSTATE_RUNNING && p->sched_class == &fair_sched_class &&
		     (p->on_rq && p->on_rq != ONRQ_MIGRATING));
	WARN_ON_ONCE(!cpu_online(new_cpu));
	WARN_ON_ONCE(is_migration_disabled(p));
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, static_cast<int>(new_cpu));
		p->se.nr_migrations++;
		// PENDING(task): the restartable-sequence migration mark.
		// PENDING(perf): the software migration event.
	}
	// PENDING(sched-balance): per-CPU group queues (task groups): every task is in the root group.
	p->se.cfs_rq = &cpu_rq(new_cpu)->cfs;
	p->se.parent = nullptr;
	p->se.depth = 0;
	smp_wmb();
	WRITE_ONCE(p->thread_info.cpu, static_cast<int>(new_cpu));
	p->wake_cpu = static_cast<int>(new_cpu);
}

struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
	deactivate_task(rq, p, DEQ_NOCLOCK);
	set_task_cpu(p, static_cast<unsigned int>(new_cpu));
	rq_unlock(rq, rf);
	rq = cpu_rq(new_cpu);
	rq_lock(rq, rf);
	BUG_ON(task_cpu(p) != static_cast<unsigned int>(new_cpu));
	activate_task(rq, p, 0);
	check_preempt_curr(rq, p, 0);
	return rq;
}

struct rq *__migrate_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int dest_cpu)
{
	if (!is_cpu_allowed(p, dest_cpu))
		return rq;
	update_rq_clock(rq);
	return move_queued_task(rq, rf, p, dest_cpu);
}

int select_fallback_rq(int cpu, struct task_struct *p)
{
	int nid = cpu_to_node(cpu);
	int dest_cpu;
	bool widened = false;

	if (nid != NUMA_NO_NODE) {
		for_each_cpu(dest_cpu, cpumask_of_node(nid)) {
			if (is_cpu_allowed(p, dest_cpu))
				return dest_cpu;
		}
	}
	for (int stage = 0;; stage++) {
		for_each_cpu(dest_cpu, p->cpus_ptr) {
			if (!is_cpu_allowed(p, dest_cpu))
				continue;
			// Deferred: the caller may hold a runqueue lock.
			if (widened && p->mm) {
				static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
				if (__ratelimit(&rs))
					printk_deferred(KERN_INFO "process %d (%s) no longer affine to cpu%d\n",
							p->pid, p->comm, cpu);
			}
			return dest_cpu;
		}
		widened = true;
		// PENDING(cgroup): the cpuset fallback (control groups): the first
		// widening already takes every possible CPU.
		BUG_ON(stage > 0);
		do_set_cpus_allowed(p, cpu_possible_mask);
	}
}

int select_task_rq(struct task_struct *p, int cpu, int wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !is_migration_disabled(p))
		cpu = p->sched_class->select_task_rq(p, cpu, wake_flags);
	else
		cpu = static_cast<int>(cpumask_any(p->cpus_ptr));
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq(static_cast<int>(task_cpu(p)), p);
	return cpu;
}

/* ---------------------------------------------------------------- affinity */

void set_cpus_allowed_common(struct task_struct *p, const struct cpumask *new_mask, u32 flags)
{
	if (flags & (AFFCHG_MIGRATE_DISABLE | AFFCHG_MIGRATE_ENABLE)) {
		p->cpus_ptr = new_mask;
		return;
	}
	cpumask_copy(&p->cpus_mask, new_mask);
	p->nr_cpus_allowed = static_cast<int>(cpumask_weight(new_mask));
}

void __do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask, u32 flags)
	__no_lock_check("p's runqueue lock is held only when p is queued or running, a contract it cannot state")
{
	struct rq *rq = task_rq(p);
	if (flags & AFFCHG_MIGRATE_DISABLE)
		WARN_ONCE(!p->on_cpu, "!p->on_cpu");
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);
	if (queued)
		p->sched_class->dequeue_task(rq, p, DEQ_SAVE | DEQ_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	p->sched_class->set_cpus_allowed(p, new_mask, flags);
	if (queued)
		p->sched_class->enqueue_task(rq, p, ENQ_RESTORE | ENQ_NOCLOCK);
	if (running)
		p->sched_class->set_next_task(rq, p, false);
}

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	__do_set_cpus_allowed(p, new_mask, 0);
}

/* Sleeps until *refs reads 0; the last holder's wake_up_var ends it. */
static void wait_refs_released(atomic_t *refs)
{
	struct wait_bit_queue_entry wbq;
	struct wait_queue_head *wq = __var_waitqueue(refs);
	init_wait_var_entry(&wbq, refs, 0);
	for (;;) {
		prepare_to_wait(wq, &wbq.wq_entry, TSTATE_UNINTERRUPTIBLE);
		if (!atomic_read(refs))
			break;
		schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
}

/*
 * Stopper context on the CPU the work was queued to: moves the task if
 * it is still here, and ends the affinity change once it runs, or will
 * run, on an allowed CPU.
 */
int migration_cpu_stop(void *data)
{
	auto *arg = static_cast<struct migration_arg *>(data);
	struct set_affinity_pending *pending = arg->pending;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	bool complete = false;
	struct rq_flags rf;

	local_irq_save(rf.flags);
	// Wake-ups queued for this CPU first: p may be among them.
	flush_smp_call_function_queue();
	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);

	WARN_ON_ONCE(pending && pending != p->migration_pending);

	if (task_rq(p) == rq) {
		if (is_migration_disabled(p))
			goto out;
		if (pending) {
			p->migration_pending = nullptr;
			complete = true;
			if (cpumask_test_cpu(static_cast<int>(task_cpu(p)), &p->cpus_mask))
				goto out;
		}
		if (task_on_rq_queued(p)) {
			update_rq_clock(rq);
			rq = __migrate_task(rq, &rf, p, arg->dest_cpu);
		} else {
			p->wake_cpu = arg->dest_cpu;
		}
	} else if (pending) {
		if (cpumask_test_cpu(static_cast<int>(task_cpu(p)), p->cpus_ptr)) {
			p->migration_pending = nullptr;
			complete = true;
			goto out;
		}
		// It moved on before we ran: chase it to its CPU.
		WARN_ON_ONCE(!pending->stop_pending);
		int cpu = static_cast<int>(task_cpu(p));
		rq_unlock(rq, &rf);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
		stop_one_cpu_nowait(static_cast<unsigned int>(cpu), migration_cpu_stop, &pending->arg,
				    &pending->stop_work);
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = 0;
	rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	if (complete)
		complete_all(&pending->done);
	return 0;
}

/* Pushes the current task off this CPU, if its class knows a better one. */
static int push_cpu_stop(void *arg)
{
	struct rq *lowest_rq = nullptr, *rq = this_rq();
	auto *p = static_cast<struct task_struct *>(arg);

	raw_spin_lock_irq(&p->pi_lock);
	raw_spin_lock(&rq->lock);
	if (task_rq(p) != rq)
		goto out_unlock;
	if (is_migration_disabled(p)) {
		p->migration_flags |= MIGDIS_PUSH;
		goto out_unlock;
	}
	p->migration_flags &= ~MIGDIS_PUSH;
	if (p->sched_class->find_lock_rq)
		lowest_rq = p->sched_class->find_lock_rq(p, rq);
	if (!lowest_rq)
		goto out_unlock;
	raw_spin_assert_held(&lowest_rq->lock);
	if (task_rq(p) == rq) {
		deactivate_task(rq, p, 0);
		set_task_cpu(p, static_cast<unsigned int>(lowest_rq->cpu));
		activate_task(lowest_rq, p, 0);
		resched_curr(lowest_rq);
	}
	raw_spin_unlock(&lowest_rq->lock);
out_unlock:
	rq->push_busy = 0;
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irq(&p->pi_lock);
	put_task_struct(p);
	return 0;
}

/* Moves p where its new mask allows and returns once it runs there. */
static int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu, u32 flags)
	__releases(rq->lock, p->pi_lock)
{
	struct set_affinity_pending my_pending = {}, *pending = nullptr;
	bool stop_pending, complete = false;

	if (cpumask_test_cpu(static_cast<int>(task_cpu(p)), &p->cpus_mask)) {
		struct task_struct *push_task = nullptr;
		if ((flags & AFFCHG_MIGRATE_ENABLE) && (p->migration_flags & MIGDIS_PUSH) && !rq->push_busy) {
			rq->push_busy = 1;
			push_task = p;
			get_task_struct(p);
		}
		pending = p->migration_pending;
		if (pending && !pending->stop_pending) {
			p->migration_pending = nullptr;
			complete = true;
		}
		task_rq_unlock(rq, p, rf);
		if (push_task)
			stop_one_cpu_nowait(static_cast<unsigned int>(rq->cpu), push_cpu_stop, p, &rq->push_work);
		if (complete)
			complete_all(&pending->done);
		return 0;
	}

	if (!(flags & AFFCHG_MIGRATE_ENABLE)) {
		if (!p->migration_pending) {
			atomic_set(&my_pending.refs, 1);
			init_completion(&my_pending.done);
			my_pending.arg = { .task = p, .dest_cpu = dest_cpu, .pending = &my_pending };
			p->migration_pending = &my_pending;
		} else {
			pending = p->migration_pending;
			atomic_inc(&pending->refs);
			pending->arg.dest_cpu = dest_cpu;
		}
	}
	pending = p->migration_pending;
	if (WARN_ON_ONCE(!pending)) {
		task_rq_unlock(rq, p, rf);
		return -EINVAL;
	}

	if (task_current(rq, p) || READ_ONCE(p->__state) == TSTATE_WAKING) {
		// Running: its CPU's stopper takes it off and moves it.
		stop_pending = pending->stop_pending;
		if (!stop_pending)
			pending->stop_pending = 1;
		if (flags & AFFCHG_MIGRATE_ENABLE)
			p->migration_flags &= ~MIGDIS_PUSH;
		task_rq_unlock(rq, p, rf);
		if (!stop_pending)
			stop_one_cpu_nowait(static_cast<unsigned int>(cpu_of(rq)), migration_cpu_stop, &pending->arg,
					    &pending->stop_work);
		if (flags & AFFCHG_MIGRATE_ENABLE)
			return 0;
	} else {
		if (!is_migration_disabled(p)) {
			if (task_on_rq_queued(p))
				rq = move_queued_task(rq, rf, p, dest_cpu);
			if (!pending->stop_pending) {
				p->migration_pending = nullptr;
				complete = true;
			}
		}
		task_rq_unlock(rq, p, rf);
		if (complete)
			complete_all(&pending->done);
	}

	wait_for_completion(&pending->done);
	if (atomic_dec_and_test(&pending->refs))
		wake_up_var(&pending->refs);
	// Later callers may still be reading our record.
	wait_refs_released(&my_pending.refs);
	WARN_ON_ONCE(my_pending.stop_pending);
	return 0;
}

int __set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask, u32 flags)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	raw_spin_assert_held(&rq->lock);
	const struct cpumask *cpu_valid_mask = cpu_active_mask;
	int ret = 0;

	update_rq_clock(rq);
	if ((p->flags & PF_KTHREAD) || is_migration_disabled(p))
		cpu_valid_mask = cpu_online_mask;
	if ((flags & AFFCHG_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (!(flags & AFFCHG_MIGRATE_ENABLE)) {
		if (cpumask_equal(&p->cpus_mask, new_mask))
			goto out;
		if (WARN_ON_ONCE(p == current && is_migration_disabled(p) &&
				 !cpumask_test_cpu(static_cast<int>(task_cpu(p)), new_mask))) {
			ret = -EBUSY;
			goto out;
		}
	}
	{
		unsigned int dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, new_mask);
		if (dest_cpu >= nr_cpu_ids) {
			ret = -EINVAL;
			goto out;
		}
		__do_set_cpus_allowed(p, new_mask, flags);
		return affine_move_task(rq, p, &rf, static_cast<int>(dest_cpu), flags);
	}
out:
	task_rq_unlock(rq, p, &rf);
	return ret;
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	return __set_cpus_allowed_ptr(p, new_mask, 0);
}

/* ------------------------------------------------------------------ pinning */

void migrate_disable(void)
{
	struct task_struct *p = current;
	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	preempt_disable();
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	struct task_struct *p = current;
	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	if (WARN_ON_ONCE(!p->migration_disabled))
		return;
	preempt_disable();
	// Pinned while switched out: the own mask comes back, moving it if it must.
	if (p->cpus_ptr != &p->cpus_mask)
		__set_cpus_allowed_ptr(p, &p->cpus_mask, AFFCHG_MIGRATE_ENABLE);
	barrier();
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
}

/* -------------------------------------------------------------- stop tasks */

void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct task_struct *old_stop = cpu_rq(cpu)->stop;

	if (stop) {
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(stop, &rf);
		raw_spin_assert_held(&rq->lock);
		bool queued = task_on_rq_queued(stop);
		if (queued)
			deactivate_task(rq, stop, 0);
		// PENDING(sched-rt): the real-time policy set without permission checks
		// (scheduling policies); the fields are set directly.
		stop->policy = 1;  // SCHED_FIFO
		stop->rt_priority = MAX_RT_PRIO - 1;
		stop->normal_prio = stop->prio = 0;
		stop->sched_class = &stop_sched_class;
		if (queued)
			activate_task(rq, stop, 0);
		task_rq_unlock(rq, stop, &rf);
	}
	cpu_rq(cpu)->stop = stop;
	if (old_stop) {
		// PENDING(sched-rt): the real-time class (it picks nothing yet): the old
		// stopper finishes as a fair task.
		old_stop->sched_class = &fair_sched_class;
	}
}

} // extern "C"
