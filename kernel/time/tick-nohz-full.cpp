/*
 * Full dynticks: CPUs named by "nohz_full=" stop their tick while they
 * run one task that needs none. Dependencies (global, per CPU, per task)
 * forbid it; setting the first one kicks the CPU concerned, whose
 * interrupt exit then re-evaluates the tick.
 */
#include <asm/irq_work.h>
#include <tovek/bug.h>
#include <tovek/cpuhotplug.h>
#include <tovek/cpumask.h>
#include <tovek/errno.h>
#include <tovek/hardirq.h>
#include <tovek/irq_work.h>
#include <tovek/percpu.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/tick.h>
#include <tovek/timekeeping.h>

#include "tick_internal.h"

extern "C" {
bool tick_nohz_full_running;
struct cpumask *tick_nohz_full_mask;
atomic_t tick_dep_mask;
}

/* Set once at boot: a static mask serves, with no boot-memory cpumask variable. */
static struct cpumask nohz_full_cpus;

/* Its only work is the interrupt: the exit path re-evaluates the tick. */
static void nohz_full_kick_func(struct irq_work *)
{
}

/* Set up at build time, so that a kick never finds its work uninitialised. */
DEFINE_PER_CPU_INIT(struct irq_work, nohz_full_kick_work, IRQ_WORK_INIT(nohz_full_kick_func));

static struct irq_work *kick_work(unsigned int cpu)
{
	return per_cpu_ptr(&nohz_full_kick_work, cpu);
}

/* Bits 0-4 keep the tick; the expedited-RCU bit alone only kicks. */
static constexpr int tick_keeping_bits = TICK_DEP_MASK_POSIX_TIMER | TICK_DEP_MASK_PERF_EVENTS |
					 TICK_DEP_MASK_SCHED | TICK_DEP_MASK_CLOCK_UNSTABLE | TICK_DEP_MASK_RCU;

static bool check_tick_dependency(const atomic_t *dep)
{
	int val = atomic_read(dep);
	// PENDING(trace): the tick_stop trace event (success 0, the first bit found), with tracing.
	return !(val & tick_keeping_bits);
}

static bool can_stop_full_tick(int cpu, struct tick_sched *ts)
{
	if (unlikely(!cpu_online(static_cast<unsigned int>(cpu))))
		return false;
	if (!check_tick_dependency(&tick_dep_mask))
		return false;
	if (!check_tick_dependency(&ts->tick_dep_mask))
		return false;
	if (!check_tick_dependency(&current->tick_dep_mask))
		return false;
	// PENDING(task): the thread group's mask, with thread groups (signal structures).
	return true;
}

void tick_nohz_full_update_tick(struct tick_sched *ts)
{
	int cpu = static_cast<int>(smp_processor_id());
	if (!tick_nohz_full_cpu(cpu))
		return;
	if (!ts->tick_stopped && ts->nohz_mode == NOHZ_MODE_INACTIVE)
		return;
	if (can_stop_full_tick(cpu, ts)) {
		if (tick_nohz_next_event(ts, cpu))
			tick_nohz_stop_tick(ts, cpu);
		else
			ts->timer_expires_base = 0;
	} else if (ts->tick_stopped) {
		tick_nohz_restart_sched_tick(ts, ktime_get());
	}
}

/* Kicks this CPU if it runs full dynticks. */
static void tick_nohz_full_kick(void)
{
	unsigned int cpu = smp_processor_id();
	if (tick_nohz_full_cpu(static_cast<int>(cpu)))
		irq_work_queue(kick_work(cpu));
}

static void tick_nohz_full_kick_all(void)
{
	if (!tick_nohz_full_running)
		return;
	preempt_disable();
	unsigned int cpu;
	for_each_cpu(cpu, tick_nohz_full_mask) {
		if (cpu_online(cpu))
			tick_nohz_full_kick_cpu(static_cast<int>(cpu));
	}
	preempt_enable();
}

static void tick_nohz_kick_task(struct task_struct *tsk)
{
	if (READ_ONCE(tsk->on_rq) != ONRQ_QUEUED)
		return;
	unsigned int cpu = task_cpu(tsk);
	preempt_disable();
	if (cpu_online(cpu))
		tick_nohz_full_kick_cpu(static_cast<int>(cpu));
	preempt_enable();
}

extern "C" {

void tick_nohz_full_kick_cpu(int cpu)
{
	if (!tick_nohz_full_cpu(cpu))
		return;
	// An offline CPU has no tick to re-evaluate; it looks when it comes up.
	if (!cpu_online(static_cast<unsigned int>(cpu)))
		return;
	irq_work_queue_on(kick_work(static_cast<unsigned int>(cpu)), cpu);
}

void tick_nohz_dep_set(enum tick_dep_bits bit)
{
	if (!atomic_fetch_or(1 << bit, &tick_dep_mask))
		tick_nohz_full_kick_all();
}

void tick_nohz_dep_clear(enum tick_dep_bits bit)
{
	atomic_andnot(1 << bit, &tick_dep_mask);
}

void tick_nohz_dep_set_cpu(int cpu, enum tick_dep_bits bit)
{
	struct tick_sched *ts = tick_get_tick_sched(cpu);
	if (atomic_fetch_or(1 << bit, &ts->tick_dep_mask))
		return;
	preempt_disable();
	if (cpu == static_cast<int>(smp_processor_id()))
		tick_nohz_full_kick();
	else if (!WARN_ON_ONCE(in_nmi()))	// a remote kick cannot be queued from an NMI
		tick_nohz_full_kick_cpu(cpu);
	preempt_enable();
}

void tick_nohz_dep_clear_cpu(int cpu, enum tick_dep_bits bit)
{
	atomic_andnot(1 << bit, &tick_get_tick_sched(cpu)->tick_dep_mask);
}

void tick_nohz_dep_set_task(struct task_struct *tsk, enum tick_dep_bits bit)
{
	if (!atomic_fetch_or(1 << bit, &tsk->tick_dep_mask))
		tick_nohz_kick_task(tsk);
}

void tick_nohz_dep_clear_task(struct task_struct *tsk, enum tick_dep_bits bit)
{
	atomic_andnot(1 << bit, &tsk->tick_dep_mask);
}

// PENDING(task): tick_nohz_dep_set_signal and _clear_signal, with thread groups.

/* After a context switch: a stopped tick must run for a task that needs it. */
void __tick_nohz_task_switch(void)
{
	if (!tick_nohz_full_cpu(static_cast<int>(smp_processor_id())))
		return;
	struct tick_sched *ts = tick_get_tick_sched(static_cast<int>(smp_processor_id()));
	if (ts->tick_stopped && atomic_read(&current->tick_dep_mask))
		tick_nohz_full_kick();
}

/* The CPU that keeps time for the full-dynticks CPUs may not go away. */
int tick_nohz_cpu_down(unsigned int cpu)
{
	if (tick_nohz_full_running && READ_ONCE(tick_do_timer_cpu) == static_cast<int>(cpu))
		return -EBUSY;
	return 0;
}

void tick_nohz_full_setup(const struct cpumask *cpumask)
{
	cpumask_copy(&nohz_full_cpus, cpumask);
	tick_nohz_full_mask = &nohz_full_cpus;
	tick_nohz_full_running = true;
}

void tick_nohz_init(void)
{
	if (!tick_nohz_full_running)
		return;
	// The kick is an irq_work self-interrupt: without one nothing would re-evaluate the tick.
	if (!arch_irq_work_has_interrupt()) {
		pr_warn("NO_HZ: Can't run full dynticks because arch doesn't support irq work self-IPIs\n");
		cpumask_clear(tick_nohz_full_mask);
		tick_nohz_full_running = false;
		return;
	}
	unsigned int cpu = smp_processor_id();
	if (cpumask_test_cpu(cpu, tick_nohz_full_mask)) {
		pr_warn("NO_HZ: Clearing %d from nohz_full range for timekeeping\n", cpu);
		cpumask_clear_cpu(cpu, tick_nohz_full_mask);
	}
	// Nothing is left to run tickless: say nothing rather than name no CPU.
	if (cpumask_empty(tick_nohz_full_mask)) {
		tick_nohz_full_running = false;
		return;
	}
	// PENDING(context-tracking): context_tracking_cpu_set on each CPU of the mask.
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "kernel/nohz:predown", nullptr, tick_nohz_cpu_down);
	pr_info("NO_HZ: Full dynticks CPUs: %*pbl.\n", static_cast<int>(nr_cpu_ids),
		cpumask_bits(tick_nohz_full_mask));
}

} // extern "C"
