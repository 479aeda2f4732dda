/*
 * The scheduler's part in CPU hot-plug: a CPU joining and leaving the
 * active set, push mode that empties a dying CPU of every task that may
 * run elsewhere, the checks made on the dying CPU itself, and the
 * scheduler's start-up once the secondary CPUs are up.
 */
#include <tovek/cpuhotplug.h>
#include <tovek/init.h>
#include <tovek/kthread.h>
#include <tovek/printk.h>
#include <tovek/rcupdate.h>
#include <tovek/sched/isolation.h>
#include <tovek/sched/task.h>
#include <tovek/smp.h>
#include <tovek/stop_machine.h>
#include "sched.h"

/* The task sleeping in sched_cpu_wait_empty, by CPU; woken by balance_push. */
DEFINE_PER_CPU(struct task_struct *, hotplug_wait);

/* Each CPU's stopper work that pushes its current task away. */
DEFINE_PER_CPU(struct cpu_stop_work, balance_push_work);

static void balance_push(struct callback_head *head) __must_hold(this_rq()->lock);

/*
 * Installed as a runqueue's balance callback while its CPU is not
 * active: every scheduling pass there runs balance_push, which puts it
 * back.
 */
struct callback_head balance_push_callback = { nullptr, balance_push };

/* Stopper context: moves p, if still queued here, to a CPU it may use. */
static int __balance_push_cpu_stop(void *arg)
{
	auto *p = static_cast<struct task_struct *>(arg);
	struct rq *rq = this_rq();
	struct rq_flags rf;

	local_irq_save(rf.flags);
	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);
	// Moving p dequeues it here, which charges its run time against this clock.
	update_rq_clock(rq);
	if (task_rq(p) == rq && task_on_rq_queued(p)) {
		int cpu = select_fallback_rq(rq->cpu, p);
		rq = __migrate_task(rq, &rf, p, cpu);
	}
	rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	put_task_struct(p);
	return 0;
}

/* At the end of a scheduling pass on rq's own CPU, from run_balance_callbacks. */
static void __balance_push(struct rq *rq) __must_hold(rq->lock)
{
	struct task_struct *push_task = rq->curr;

	rq->balance_callback = &balance_push_callback;
	if (!cpu_dying(static_cast<unsigned int>(rq->cpu)))
		return;
	// Tasks bound here stay until their own hot-plug step deals with them.
	if ((push_task->flags & PF_IDLE) || kthread_is_per_cpu(push_task) ||
	    is_migration_disabled(push_task)) {
		struct task_struct *waiter = READ_ONCE(per_cpu(hotplug_wait, rq->cpu));
		if (!rq->nr_running && !rq->nr_pinned && waiter) {
			raw_spin_unlock(&rq->lock);
			wake_up_process(waiter);
			raw_spin_lock(&rq->lock);
		}
		return;
	}
	get_task_struct(push_task);
	raw_spin_unlock(&rq->lock);
	// The stopper preempts it at once and moves it while it is queued.
	stop_one_cpu_nowait(static_cast<unsigned int>(rq->cpu), __balance_push_cpu_stop, push_task,
			    this_cpu_ptr(&balance_push_work));
	raw_spin_lock(&rq->lock);
}

static void balance_push(struct callback_head *)
{
	__balance_push(this_rq());
}

static void balance_push_set(int cpu, bool on)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (on) {
		WARN_ON_ONCE(rq->balance_callback);
		rq->balance_callback = &balance_push_callback;
	} else if (rq->balance_callback == &balance_push_callback) {
		rq->balance_callback = nullptr;
	}
	rq_unlock_irqrestore(rq, &rf);
}

extern "C" {

/*
 * On the incoming CPU, interrupts masked: it folds its load into the
 * next global sample like every other CPU.
 * PENDING(sched-balance): the balance interval.
 * PENDING(context-tracking): the remote tick of a CPU that is not a tick
 * housekeeper (full dynticks).
 */
int sched_cpu_starting(unsigned int cpu)
{
	cpu_rq(cpu)->calc_load_update = READ_ONCE(calc_load_update);
	return 0;
}

/*
 * A CPU that becomes active takes user tasks and queued wake-ups.
 * PENDING(sched-balance): the SMT key and NUMA masks (scheduling domains).
 * PENDING(cgroup): cpusets.
 */
int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	balance_push_set(static_cast<int>(cpu), false);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	rq_lock_irqsave(rq, &rf);
	set_rq_online(rq);
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}

/* Every wake-up after the grace period sees the CPU inactive. */
int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	balance_push_set(static_cast<int>(cpu), true);
	synchronize_rcu();
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	set_rq_offline(rq);
	rq_unlock_irqrestore(rq, &rf);
	// PENDING(sched-rt): deadline bandwidth.
	// PENDING(cgroup): cpusets.
	// PENDING(sched-balance): NUMA masks.
	return 0;
}

/* In the dying CPU's hot-plug thread: sleeps until push mode has emptied the runqueue. */
int sched_cpu_wait_empty(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	WRITE_ONCE(per_cpu(hotplug_wait, cpu), current);
	for (;;) {
		set_current_state(TSTATE_UNINTERRUPTIBLE);
		// Rechecked after every wake-up from balance_push, which sees the final count.
		if (racy_read(rq->nr_running) == 1 && !READ_ONCE(rq->nr_pinned))
			break;
		schedule();
	}
	__set_current_state(TSTATE_RUNNING);
	WRITE_ONCE(per_cpu(hotplug_wait, cpu), nullptr);
	return 0;
}

/*
 * On the dying CPU, interrupts masked, from the stopper: only the
 * stopper itself may still be queued here.
 * PENDING(context-tracking): the remote tick.
 * PENDING(sched-balance): the balance interval and nohz idle balancing.
 */
int sched_cpu_dying(unsigned int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;

	rq_lock_irqsave(rq, &rf);
	if (rq->nr_running != 1 || rq->nr_pinned) {
		WARN(true, "Dying CPU not properly vacated!");
		printk(KERN_WARNING "%sCPU%d enqueued tasks (%u total):\n", "", rq->cpu, rq->nr_running);
		struct sched_entity *se;
		list_for_each_entry(se, &rq->cfs_tasks, group_node) {
			struct task_struct *p = container_of(se, struct task_struct, se);
			printk(KERN_WARNING "%s\tpid: %d, name: %s\n", "", p->pid, p->comm);
		}
	}
	calc_load_migrate(rq);
	rq_unlock_irqrestore(rq, &rf);
	hrtick_clear(rq);
	return 0;
}

/*
 * Once the secondary CPUs are up: the boot thread may run on every
 * housekeeping CPU, and the fair class scales to the CPUs online.
 * PENDING(sched-balance): NUMA distances and scheduling domains.
 * PENDING(sched-rt): the real-time and deadline classes.
 */
void __init sched_init_smp(void)
{
	BUG_ON(set_cpus_allowed_ptr(current, housekeeping_cpumask(HK_FLAG_DOMAIN)) < 0);
	sched_init_granularity();
}

} // extern "C"

static int __init migration_init(void)
{
	struct rq *rq = this_rq();
	struct rq_flags rf;

	// The boot CPU is active from the start: no push mode there.
	balance_push_set(rq->cpu, false);
	rq_lock_irqsave(rq, &rf);
	set_rq_online(rq);
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}
early_initcall(migration_init);
