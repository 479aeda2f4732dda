/*
 * Soft interrupts: the pending mask, the loop that runs it with its time
 * and restart limits, hard-interrupt entry and exit, bottom-half enabling,
 * and the tasklets built on HI_SOFTIRQ and TASKLET_SOFTIRQ.
 *
 * PENDING(trace): the softirq_raise, softirq_entry and softirq_exit events
 * are called at their places.
 */
#define pr_fmt(fmt) "softirq: " fmt

#include <asm/irqflags.h>
#include <tovek/cpuhotplug.h>
#include <tovek/rcutree.h>
#include <tovek/bottom_half.h>
#include <tovek/bug.h>
#include <tovek/cpumask.h>
#include <tovek/hardirq.h>
#include <tovek/init.h>
#include <tovek/jiffies.h>
#include <tovek/kernel_stat.h>
#include <tovek/kernel.h>
#include <tovek/printk.h>
#include <tovek/sched.h>
#include <tovek/smpboot.h>
#include <tovek/softirq.h>
#include <tovek/tick.h>

/*
 * A burst of soft interrupts may hold the interrupted task off for at most
 * this many passes, and starts no new pass once a jiffy boundary (the
 * 2 ms budget rounded up) has passed or a reschedule is due.
 */
#define MAX_SOFTIRQ_RESTART 10
#define MAX_SOFTIRQ_TIME_MS 2

extern "C" {
struct softirq_action softirq_vec[NR_SOFTIRQS];

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};
}

DEFINE_PER_CPU(irq_cpustat_t, irq_stat)
DEFINE_PER_CPU(struct kernel_stat, kstat)
DEFINE_PER_CPU(struct task_struct *, ksoftirqd)
DEFINE_PER_CPU(struct tasklet_head, tasklet_vec)
DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec)

static void preempt_count_set(u32 count)
{
	current_thread_info()->preempt.count = count;
}

extern "C" void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	softirq_vec[nr].action = action;
}

/*
 * Work the restart limit defers goes to this CPU's "ksoftirqd/%u". Before
 * the thread exists it stays pending until the next interrupt exit or
 * bottom-half enable runs it.
 */
extern "C" void wakeup_softirqd(void)
{
	struct task_struct *tsk = __this_cpu_read(ksoftirqd);

	if (tsk)
		wake_up_process(tsk);
}

extern "C" void __raise_softirq_irqoff(unsigned int nr)
{
	or_softirq_pending(1U << nr);
}

extern "C" void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// From a hard interrupt or a soft interrupt the exit path runs it.
	if (!in_interrupt())
		wakeup_softirqd();
}

extern "C" void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

static void run_softirq(unsigned int nr)
{
	struct softirq_action *h = &softirq_vec[nr];
	u32 prev_count = preempt_count();

	// Raised with no handler behind it: calling it would jump to zero.
	if (WARN_ONCE(!h->action, "softirq %u %s raised but never opened\n", nr,
		      softirq_to_name[nr]))
		return;

	this_cpu_ptr(&kstat)->softirqs[nr]++;
	h->action(h);
	if (unlikely(prev_count != preempt_count())) {
		pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
		       nr, softirq_to_name[nr], reinterpret_cast<void *>(h->action), prev_count,
		       preempt_count());
		preempt_count_set(prev_count);
	}
}

extern "C" void __do_softirq(void)
{
	unsigned long end = jiffies + msecs_to_jiffies(MAX_SOFTIRQ_TIME_MS);
	unsigned int old_memalloc = current->flags & PF_MEMALLOC;
	int max_restart = MAX_SOFTIRQ_RESTART;
	u32 pending;

	// The handlers work for nobody in particular: not on this task's reserves.
	current->flags &= ~PF_MEMALLOC;
	pending = local_softirq_pending();
	__preempt_count_add(SOFTIRQ_OFFSET);
	barrier();

restart:
	set_softirq_pending(0);
	local_irq_enable();

	for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
		if (pending & 1)
			run_softirq(nr);
	}

	// The thread passes through no context switch while it works: it
	// reports its quiescent state here.
	if (current == __this_cpu_read(ksoftirqd))
		rcu_softirq_qs();

	local_irq_disable();
	pending = local_softirq_pending();
	if (pending) {
		if (time_before(jiffies, end) && !test_thread_flag(TF_NEED_RESCHED) &&
		    --max_restart)
			goto restart;
		wakeup_softirqd();
	}

	barrier();
	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current->flags = (current->flags & ~PF_MEMALLOC) | old_memalloc;
}

extern "C" void do_softirq(void)
{
	unsigned long flags;

	if (in_interrupt())
		return;

	local_irq_save(flags);
	if (local_softirq_pending())
		__do_softirq();
	local_irq_restore(flags);
}

extern "C" void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	WARN_ON_ONCE(in_hardirq());
	// Keep one count while the handlers run, so that nothing in them can
	// see this as the end of every hold and recurse into the loop.
	__preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	__preempt_count_sub(1);
	barrier();
}

extern "C" void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

/* ------------------------------------------------- hard-interrupt entry */

extern "C" void irq_enter_rcu(void)
{
	__irq_enter();
	// A stopped tick left jiffies behind and the idle time running: the
	// outermost interrupt of the idle task (or any on a full-dynticks CPU)
	// brings them up to date before a handler looks.
	int cpu = static_cast<int>(smp_processor_id());
	if (tick_nohz_full_cpu(cpu) ||
	    (is_idle_task(current) && (preempt_count() & (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK)) == HARDIRQ_OFFSET))
		tick_irq_enter();
}

extern "C" void irq_enter(void)
{
	rcu_irq_enter();
	irq_enter_rcu();
}

extern "C" void irq_exit_rcu(void)
{
	__irq_exit();
	// PENDING(irq-thread): with "threadirqs" (forced interrupt threads),
	// wake this CPU's ksoftirqd instead of running here. Forced threading
	// does not exist, so the work always runs here.
	if (!in_interrupt() && local_softirq_pending())
		__do_softirq();
	// The interrupt may have queued work or a timer: let the tick look again.
	int cpu = static_cast<int>(smp_processor_id());
	if (((idle_cpu(cpu) && !need_resched()) || tick_nohz_full_cpu(cpu)) && !in_hardirq())
		tick_nohz_irq_exit();
}

extern "C" void irq_exit(void)
{
	irq_exit_rcu();
	rcu_irq_exit();
}

/* ----------------------------------------------------------- ksoftirqd */

extern "C" int ksoftirqd_should_run(unsigned int)
{
	return local_softirq_pending() != 0;
}

extern "C" void run_ksoftirqd(unsigned int)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		__do_softirq();
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

/* ------------------------------------------------------------ tasklets */

static void tasklet_append(struct tasklet_head *head, struct tasklet_struct *t)
{
	t->next = nullptr;
	*head->tail = t;
	head->tail = &t->next;
}

static void tasklet_schedule_on(struct tasklet_head *list, struct tasklet_struct *t,
				unsigned int softirq_nr)
{
	unsigned long flags;

	local_irq_save(flags);
	tasklet_append(this_cpu_ptr(list), t);
	raise_softirq_irqoff(softirq_nr);
	local_irq_restore(flags);
}

extern "C" void __tasklet_schedule(struct tasklet_struct *t)
{
	tasklet_schedule_on(&tasklet_vec, t, TASKLET_SOFTIRQ);
}

extern "C" void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	tasklet_schedule_on(&tasklet_hi_vec, t, HI_SOFTIRQ);
}

/* Whether this CPU now runs t: no other CPU is in it and nobody holds it off. */
static bool tasklet_claim_run(struct tasklet_struct *t)
{
	if (test_and_set_bit(TASKLET_STATE_RUN, &t->state))
		return false;
	if (!atomic_read(&t->count))
		return true;
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
	return false;
}

static void tasklet_action_common(struct tasklet_head *list, unsigned int softirq_nr)
{
	struct tasklet_struct *t;

	local_irq_disable();
	struct tasklet_head *head = this_cpu_ptr(list);
	t = head->head;
	head->head = nullptr;
	head->tail = &head->head;
	local_irq_enable();

	while (t) {
		struct tasklet_struct *next = t->next;

		if (tasklet_claim_run(t)) {
			// A queued tasklet is always marked scheduled.
			BUG_ON(!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state));
			t->func(t->data);
			smp_mb__before_atomic();
			clear_bit(TASKLET_STATE_RUN, &t->state);
		} else {
			// Busy elsewhere or disabled: try again on the next pass.
			local_irq_disable();
			tasklet_append(head, t);
			__raise_softirq_irqoff(softirq_nr);
			local_irq_enable();
		}
		t = next;
	}
}

static void tasklet_action(struct softirq_action *)
{
	tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(struct softirq_action *)
{
	tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ);
}

extern "C" void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

/*
 * Instead of yielding until ksoftirqd has run the queued tasklet, this
 * task runs the pending soft interrupts itself: that is the work the
 * yield would wait for, and it needs no ksoftirqd to be woken.
 */
static void tasklet_kill_yield(void)
{
	do_softirq();
	cpu_relax();
}

extern "C" void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("Attempt to kill tasklet from interrupt\n");

	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do {
			tasklet_kill_yield();
		} while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

extern "C" void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));

	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;

	struct tasklet_head *head = &per_cpu(tasklet_vec, cpu);
	for (struct tasklet_struct **i = &head->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (!*i)
				head->tail = i;
			return;
		}
	}
	BUG(); // marked scheduled but on no list of that CPU
}

/* Appends a dead CPU's whole list to this CPU's. */
static void takeover_list(struct tasklet_head *list, unsigned int cpu, unsigned int softirq_nr)
{
	struct tasklet_head *dead = &per_cpu(*list, cpu);
	struct tasklet_head *here = this_cpu_ptr(list);

	// Linking a list to itself would make it circular.
	if (dead != here && dead->tail != &dead->head) {
		*here->tail = dead->head;
		here->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(softirq_nr);
}

extern "C" int takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();
	takeover_list(&tasklet_vec, cpu, TASKLET_SOFTIRQ);
	takeover_list(&tasklet_hi_vec, cpu, HI_SOFTIRQ);
	local_irq_enable();
	return 0;
}

static struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

/* A dead CPU's tasklets move to a live one; CPUs already up have none to hand over. */
static int __init spawn_ksoftirqd(void)
{
	cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);

extern "C" void __init softirq_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}
