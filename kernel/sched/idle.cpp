/*
 * The idle class: the lowest class, whose only task is each CPU's idle
 * task, picked when no other class has anything to run.
 * One pass of the idle loop stops the tick while the CPU waits.
 * PENDING: idle-time statistics.
 */
#include <asm/processor.h>
#include <tovek/printk.h>
#include <tovek/rcutree.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include <tovek/cpuhotplug.h>
#include <asm/smp.h>
#include "sched.h"

static void dequeue_task_idle(struct rq *rq, struct task_struct *, int)
{
	// The idle task is never queued: it must not sleep. The report may
	// wake log readers, which takes this runqueue's lock.
	raw_spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->lock);
}

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *, int)
{
	resched_curr(rq);
}

static void put_prev_task_idle(struct rq *, struct task_struct *)
{
}

static void set_next_task_idle(struct rq *, struct task_struct *, bool)
{
}

static struct task_struct *pick_next_task_idle(struct rq *rq)
{
	set_next_task_idle(rq, rq->idle, true);
	return rq->idle;
}

static int select_task_rq_idle(struct task_struct *p, int, int)
{
	return static_cast<int>(task_cpu(p));
}

static void task_tick_idle(struct rq *, struct task_struct *, int)
{
}

static void switched_to_idle(struct rq *, struct task_struct *)
{
	BUG();
}

static void prio_changed_idle(struct rq *, struct task_struct *, int)
{
	BUG();
}

static void update_curr_idle(struct rq *)
{
}

static int balance_idle(struct rq *, struct task_struct *, struct rq_flags *)
{
	return WARN_ON_ONCE(1);
}

extern "C" {

const struct sched_class idle_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.migrate_task_rq = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = set_cpus_allowed_common,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_next_task = set_next_task_idle,
	.task_tick = task_tick_idle,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_idle,
	.task_change_group = nullptr,
	.balance = balance_idle,
	.find_lock_rq = nullptr,
};

/* Makes idle the CPU's idle task and its running task. */
void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&idle->pi_lock, flags);
	raw_spin_lock(&rq->lock);
	memset(&idle->se, 0, sizeof(idle->se));
	INIT_LIST_HEAD(&idle->se.group_node);
	idle->se.cfs_rq = &rq->cfs;
	idle->__state = TSTATE_RUNNING;
	idle->flags |= PF_IDLE;
	idle->thread_info.cpu = cpu;
	idle->sched_task_group = &root_task_group;
	cpumask_copy(&idle->cpus_mask, cpumask_of(cpu));
	idle->cpus_ptr = &idle->cpus_mask;
	idle->nr_cpus_allowed = 1;
	idle->wake_cpu = cpu;
	atomic_set(&idle->wake_entry.a_flags, CSD_TYPE_TTWU);
	idle->on_cpu = 1;
	idle->sched_class = &idle_sched_class;
	// Nothing to reschedule yet, and no interrupt nesting.
	idle->thread_info.preempt.count = 0;
	idle->thread_info.preempt.need_resched = 1;
	rq->idle = idle;
	rq->curr = idle;
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
}

/* The architecture's wait for an interrupt; it returns with interrupts on. */
void default_idle_call(void)
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// PENDING: the cpu_idle trace events (tracing).
	// While the CPU waits it holds no RCU reader: grace periods go on
	// without it, and an interrupt taken here leaves the quiet state.
	rcu_idle_enter();
	arch_cpu_idle();
	rcu_idle_exit();
}

/*
 * One pass of the idle loop: wait with the tick stopped until something
 * is to run, then let it run.
 * PENDING: the rest of the loop, with their subsystems: the idle balance
 * kicked while busy, polling for
 * "nohlt" and an expired broadcast (tick broadcast), the idle governor
 * and its states (CPU idle), and the queued cross-CPU calls (SMP). The
 * wait is always the architecture's default one.
 */
void do_idle(void)
{
	int cpu = static_cast<int>(smp_processor_id());

	tick_nohz_idle_enter();
	while (!need_resched()) {
		smp_rmb();
		local_irq_disable();
		// A CPU taken offline leaves from here for good.
		if (cpu_is_offline(cpu)) {
			tick_nohz_idle_stop_tick();
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		tick_nohz_idle_stop_tick();
		default_idle_call();
		// Idle routines return with interrupts on; one that did not is mended.
		if (WARN_ON_ONCE(irqs_disabled()))
			local_irq_enable();
	}
	// A poller may have set the flag without the reschedule IPI that folds it in.
	WRITE_ONCE(current_thread_info()->preempt.need_resched, 0u);
	tick_nohz_idle_exit();
	smp_mb();
	schedule_idle();
}

/* Where every CPU ends up once started: the idle loop, for good. */
__noreturn void cpu_startup_entry(enum cpuhp_state state)
{
	cpuhp_online_idle(state);
	for (;;)
		do_idle();
}

} // extern "C"
