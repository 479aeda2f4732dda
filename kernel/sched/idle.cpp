/*
 * The idle class: the lowest class, whose only task is each CPU's idle
 * task, picked when no other class has anything to run.
 * The idle loop waits for work, polling or in an idle state, with the
 * tick stopped where it may be.
 */
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <tovek/printk.h>
#include <tovek/rcutree.h>
#include <tovek/string.h>
#include <tovek/tick.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpuidle.h>
#include <tovek/errno.h>
#include <tovek/hrtimer.h>
#include <tovek/init.h>
#include <tovek/sched/idle.h>
#include <tovek/sched/mm.h>
#include <tovek/smp.h>
#include <asm/smp.h>
#include "sched.h"

static void dequeue_task_idle(struct rq *rq, struct task_struct *, int) __must_hold(rq->lock)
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
	// PENDING(sched-balance): __update_idle_core (SMT siblings).
	// PENDING(sched-debug): the sched_goidle count (scheduler statistics).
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

/*
 * While non-zero, idle CPUs spin instead of waiting for an interrupt:
 * "nohlt" sets it, "hlt" clears it, cpu_idle_poll_ctrl counts requests
 * under cpu_idle_poll_lock. The idle loop reads it without the lock, on
 * every pass: a change reaches it at the next one.
 */
int cpu_idle_force_poll;
static DEFINE_RAW_SPINLOCK(cpu_idle_poll_lock);

void cpu_idle_poll_ctrl(bool enable)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&cpu_idle_poll_lock, flags);
	if (enable) {
		WRITE_ONCE(cpu_idle_force_poll, cpu_idle_force_poll + 1);
	} else if (!WARN_ON_ONCE(cpu_idle_force_poll <= 0)) {
		// An unbalanced release is refused: a negative count would be
		// non-zero and keep every CPU polling for good.
		WRITE_ONCE(cpu_idle_force_poll, cpu_idle_force_poll - 1);
	}
	raw_spin_unlock_irqrestore(&cpu_idle_poll_lock, flags);
}

static int __init cpu_idle_poll_setup(char *)
{
	cpu_idle_force_poll = 1;
	return 1;
}
__setup("nohlt", cpu_idle_poll_setup);

static int __init cpu_idle_nopoll_setup(char *)
{
	cpu_idle_force_poll = 0;
	return 1;
}
__setup("hlt", cpu_idle_nopoll_setup);

/* Spins until something is to run or polling is no longer wanted; returns with interrupts on. */
int cpu_idle_poll(void)
{
	// PENDING(trace): the cpu_idle trace events (tracing).
	rcu_idle_enter();
	local_irq_enable();
	while (!need_resched() && (READ_ONCE(cpu_idle_force_poll) || tick_check_broadcast_expired()))
		cpu_relax();
	rcu_idle_exit();
	return 1;
}

/* The architecture's wait for an interrupt; it returns with interrupts on. */
void default_idle_call(void)
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	// PENDING(trace): the cpu_idle trace events (tracing).
	// While the CPU waits it holds no RCU reader: grace periods go on
	// without it, and an interrupt taken here leaves the quiet state.
	rcu_idle_enter();
	arch_cpu_idle();
	rcu_idle_exit();
}

int call_cpuidle(struct cpuidle_driver *drv, struct cpuidle_device *dev, int next_state)
{
	// A wake-up that came in since the loop looked is not slept through.
	if (need_resched()) {
		dev->last_residency_ns = 0;
		local_irq_enable();
		return -EBUSY;
	}
	return cpuidle_enter(drv, dev, next_state);
}

void sched_idle_set_state(struct cpuidle_state *idle_state)
{
	WRITE_ONCE(this_rq()->idle_state, idle_state);
}

/* Hooks around each idle entry; this architecture needs nothing there. */
void arch_cpu_idle_enter(void)
{
}

void arch_cpu_idle_exit(void)
{
}

} // extern "C"

/* Enters an idle state with interrupts off on entry; they are on on every way out. */
static void cpuidle_idle_call(void)
{
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (need_resched()) {
		local_irq_enable();
		return;
	}
	if (cpuidle_not_available(drv, dev)) {
		tick_nohz_idle_stop_tick();
		default_idle_call();
	} else if (dev->forced_idle_latency_limit_ns) {
		// PENDING(pm): entering suspend-to-idle (system suspend); only idle
		// injection forces the deepest state.
		tick_nohz_idle_stop_tick();
		int next = cpuidle_find_deepest_state(drv, dev, dev->forced_idle_latency_limit_ns);
		call_cpuidle(drv, dev, next);
	} else {
		bool stop_tick = true;
		int next = cpuidle_select(drv, dev, &stop_tick);
		if (stop_tick || tick_nohz_tick_stopped())
			tick_nohz_idle_stop_tick();
		else
			tick_nohz_idle_retain_tick();
		int entered = call_cpuidle(drv, dev, next);
		cpuidle_reflect(dev, entered);
	}
	// Idle routines return with interrupts on; one that did not is mended.
	if (WARN_ON_ONCE(irqs_disabled()))
		local_irq_enable();
}

extern "C" {

/*
 * A CPU going down stops borrowing: its idle task goes back to init_mm
 * and drops the record reference it held on what it ran on, while the
 * CPU still counts for RCU and before the survivor may look at the task.
 * The dead CPU's idle task holds nothing; the next start takes init_mm
 * again.
 */
void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;

	BUG_ON(cpu_online(smp_processor_id()));
	BUG_ON(current != this_rq()->idle);
	// The idle task's own switch hook: user translations go, and the CPU
	// stops counting as a user of mm.
	enter_lazy_mm(mm, current);
	current->active_mm = &init_mm;
	mmdrop(mm);
}

/*
 * One pass of the idle loop: wait, with the tick stopped where it may be,
 * until something is to run, then let it run.
 */
void do_idle(void)
{
	int cpu = static_cast<int>(smp_processor_id());

	// PENDING(sched-balance): nohz_run_idle_balance (idle load balancing).
	tick_nohz_idle_enter();
	while (!need_resched()) {
		smp_rmb();
		local_irq_disable();
		// A CPU taken offline leaves from here for good.
		if (cpu_is_offline(cpu)) {
			tick_nohz_idle_stop_tick();
			idle_task_exit();
			cpuhp_report_idle_dead();
			arch_cpu_idle_dead();
		}
		arch_cpu_idle_enter();
		// PENDING(rcu-nocb): rcu_nocb_flush_deferred_wakeup (offloaded RCU callbacks).
		// Polling keeps the tick: the loop spins until the flag is set.
		if (READ_ONCE(cpu_idle_force_poll) || tick_check_broadcast_expired()) {
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else {
			cpuidle_idle_call();
		}
		arch_cpu_idle_exit();
	}
	// A poller may have set the flag without the reschedule IPI that folds it in.
	WRITE_ONCE(current_thread_info()->preempt.need_resched, 0u);
	tick_nohz_idle_exit();
	smp_mb();
	// Queued wake-ups and calls run now rather than after the switch.
	flush_smp_call_function_queue();
	schedule_idle();
}

struct idle_timer {
	struct hrtimer timer;
	int done;
};

static enum hrtimer_restart idle_inject_timer_fn(struct hrtimer *timer)
{
	struct idle_timer *it = container_of(timer, struct idle_timer, timer);
	WRITE_ONCE(it->done, 1);
	// The injector is the task this interrupt came in on: end its idle pass.
	set_tsk_thread_flag(current, TF_NEED_RESCHED);
	return HRTIMER_NORESTART;
}

void play_idle_precise(u64 duration_ns, u64 latency_ns)
{
	struct idle_timer it;

	// Only a real-time kernel thread pinned to this CPU may stand in
	// for its idle task; anything else is the caller's mistake.
	WARN_ON_ONCE(current->policy != SCHED_FIFO);
	WARN_ON_ONCE(current->nr_cpus_allowed != 1);
	WARN_ON_ONCE(!(current->flags & PF_KTHREAD));
	WARN_ON_ONCE(!(current->flags & PF_NO_SETAFFINITY));
	WARN_ON_ONCE(!duration_ns);

	current->flags |= PF_IDLE;
	cpuidle_use_deepest_state(latency_ns);

	it.done = 0;
	hrtimer_init(&it.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	it.timer.function = idle_inject_timer_fn;
	hrtimer_start(&it.timer, static_cast<ktime_t>(duration_ns), HRTIMER_MODE_REL_PINNED_HARD);

	// Passes ended by other wake-ups come back here until the timer fired.
	while (!READ_ONCE(it.done))
		do_idle();

	cpuidle_use_deepest_state(0);
	current->flags &= ~PF_IDLE;
	if (need_resched())
		WRITE_ONCE(current_thread_info()->preempt.need_resched, 0u);
}

/* Where every CPU ends up once started: the idle loop, for good. */
__noreturn void cpu_startup_entry(enum cpuhp_state state)
{
	cpuhp_online_idle(state);
	for (;;)
		do_idle();
}

} // extern "C"
